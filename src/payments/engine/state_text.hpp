#pragma once
// The engine state's readers and writers that its two forms share (state.cpp, state_log.cpp): nothing
// outside the engine's state files includes this.

#include <optional>
#include <string>
#include <string_view>

#include "base/json_record_text.hpp"
#include "payments/engine/state.hpp"

namespace qel::payments::engine::state_text {

using SStatus = Result<void, TextError>;

// What the first line of a record-log file begins with (a whole document never does: its first member
// is `consumed`, or it is spaced or ordered otherwise).
inline constexpr std::string_view kLogHead = "{\"engine_state_log\":";
inline constexpr uint64_t kLogVersion = 1;

SStatus read_quote_record(json_record::TextReader& rd, QuoteRecord& q);
// The whole document's record, nothing after it checked.
SStatus read_state(json_record::TextReader& rd, EngineState& s);
SStatus read_optional_string(json_record::TextReader& rd, std::optional<std::string>& out);
void append_quote_record(std::string& out, const QuoteRecord& q);

}  // namespace qel::payments::engine::state_text
