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

// The value of a snapshot's `engine_state_log` member: the record log's form.
inline constexpr uint64_t kLogVersion = 1;

SStatus read_quote_record(json_record::TextReader& rd, QuoteRecord& q);
// The whole document's record, nothing after it checked; `log_version` gets the snapshot's mark.
SStatus read_state(json_record::TextReader& rd, EngineState& s, std::optional<uint64_t>& log_version);
SStatus read_optional_string(json_record::TextReader& rd, std::optional<std::string>& out);
void append_quote_record(std::string& out, const QuoteRecord& q);

}  // namespace qel::payments::engine::state_text
