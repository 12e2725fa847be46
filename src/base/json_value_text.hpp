#pragma once
// Free JSON values inside records read with the text-mode record reader: the value standing at the
// reader's position is checked by the reader (its nesting limit and UTF-8 check, positions in its
// refusals) and built in the same pass as a JSON value: integers stay integers, 1.0 stays a double, a
// key twice keeps the last value, and a number beyond the double range (1e400) is "number out of
// range".

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/json_record_text.hpp"
#include "base/result.hpp"

namespace qel::json_record {

// The value at the reader's position, read and built in one pass.
Result<nlohmann::json, TextError> read_json_value(TextReader& rd);

// One whole JSON value in text mode (nesting at most 128 levels, ill-formed UTF-8 refused where it
// stands, only white space after it).
Result<nlohmann::json, TextError> parse_json_value(std::string_view text);

}  // namespace qel::json_record
