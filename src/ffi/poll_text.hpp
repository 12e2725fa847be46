#pragma once
// The JSON side of qel_poll: reading the request object and rendering the response and the
// buffer-too-small diagnostic.

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "bus/consumer/merge.hpp"

namespace qel::ffi {

inline constexpr uint64_t kDefaultPollLimit = 100;

// The request of a poll text (NULL: every default). Failure is the export's status: -2 (not UTF-8)
// or -3 (not one JSON object of the accepted keys and forms).
Result<bus::ConsumeRequest, int32_t> parse_poll_request(const char* text);

// {"events":[...],"next_id":...,"has_more":...,"count":...,"parse_errors":...}. An event that is one
// JSON value is embedded as its own text (outer whitespace dropped); other UTF-8 becomes a JSON string
// and other bytes are left out, both counted in parse_errors, as are the stored entries the adapter
// could not read back as events.
std::string render_poll_response(const bus::ConsumeResponse& page);

// The short object written when the response does not fit: keys in ascending byte order, "next_id"
// is the request's own cursor so that the caller can poll again from the same place.
std::string render_poll_diagnostic(uint64_t events_in_page, const std::optional<std::string>& request_cursor);

}  // namespace qel::ffi
