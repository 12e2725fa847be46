#pragma once
// Reading an answer body from a server we do not control, up to a byte cap.
//
// An answer that announces an exact length above the cap is refused before any of its body is read; a
// body that grows past the cap while it is read is refused as soon as the chunk that crosses it arrives
// (that chunk is dropped, not appended), so memory stays within the cap plus one chunk. A body of
// exactly the cap is accepted. The response is consumed either way; a refused body is left unread.

#include <cstdint>
#include <string>

#include "base/result.hpp"
#include "payments/http/client.hpp"

namespace qel::payments::http {

struct BodyReadError {
    enum class Kind : uint8_t { Transport, TooLarge };
    Kind kind = Kind::Transport;
    uint64_t cap = 0;     // TooLarge: the caller's cap (not the body's size)
    HttpError transport;  // Transport: the client's failure

    // TooLarge: "response body exceeded the {cap}-byte cap"; Transport: the client's text.
    std::string to_string() const;
};

rt::Task<Result<std::string, BodyReadError>> read_capped_body(HttpResponse response, uint64_t cap);

}  // namespace qel::payments::http
