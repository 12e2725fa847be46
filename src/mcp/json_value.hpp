#pragma once
// Free JSON values inside records read with the text-mode record reader: the value standing at the
// reader's position is checked by the reader (nesting at most 128 levels, positions in its refusals)
// and then taken as a JSON value (numbers as the strict reader keeps them: integers stay integers,
// 1.0 stays a double).

#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_record_text.hpp"
#include "base/result.hpp"

namespace qel::mcp {

// The value at the reader's position, read and built in one pass.
Result<nlohmann::json, TextError> read_json_value(json_record::TextReader& rd);

// One whole JSON value in text mode (nesting at most 128 levels, only white space after it).
Result<nlohmann::json, TextError> parse_json_value(std::string_view text);

}  // namespace qel::mcp
