#pragma once
// Strict JSON input and the two compact writers.
//
// Input read from callers is strict: exactly one value, nested at most 127 levels deep (arrays and
// objects count one level each), followed by nothing but space, tab, line feed or carriage return.
// A member name that occurs twice keeps the later value. A leading byte-order mark is refused.
// Errors name the line and column (both 1-based; columns count bytes) where reading stopped, e.g. "syntax error while
// parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 column 1".
//
// Output is compact (no whitespace). Generic maps (nlohmann::json, whose objects are std::map) come
// out with their keys in ascending byte order; records built field by field (nlohmann::ordered_json)
// keep their insertion order. Unsigned, signed and floating-point numbers stay distinct: doubles are
// written in their shortest round-trip form and integral doubles keep ".0" (1.0, not 1); NaN and the
// infinities, which JSON cannot hold, are written as null. A string holding invalid UTF-8 never makes
// the writer fail: each byte that is not part of a well-formed UTF-8 sequence is written as U+FFFD,
// so the output is always valid UTF-8.
//
// Every caller of these functions handles whole nlohmann values (a call returning one by value needs
// the complete type), so this header brings in the full <nlohmann/json.hpp>; headers that only name
// the types should include <nlohmann/json_fwd.hpp> instead of this one.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace qel {

// The deepest nesting the strict reader accepts.
inline constexpr std::size_t kJsonMaxDepth = 127;

Result<nlohmann::json, TextError> json_parse_strict(std::string_view text);
Result<nlohmann::ordered_json, TextError> json_parse_strict_ordered(std::string_view text);
// The strict reader in the mode that reports repeated member names instead of merging them: every
// member stays in the object in text order, a repeated name included (so `find` sees the first one
// and iteration sees them all). Record readers use it to refuse a field given twice while a map-valued
// member can still keep its last value.
Result<nlohmann::ordered_json, TextError> json_parse_strict_members(std::string_view text);

std::string json_write_compact(const nlohmann::json& value);
std::string json_write_record(const nlohmann::ordered_json& value);

// Appends `s` as a JSON string literal, quotes included: '"' and '\' are escaped with a backslash;
// backspace, tab, line feed, form feed and carriage return as \b \t \n \f \r; every other byte below
// 0x20 as \u00XX with lower-case hex digits; every other byte (slash, 0x7F and the bytes of
// non-ASCII characters included) is copied unchanged. This is byte for byte what the compact writers
// produce for valid UTF-8.
void json_append_quoted(std::string& out, std::string_view s);
// As json_append_quoted, with each byte that is not part of a well-formed UTF-8 sequence written as
// U+FFFD: a string value as the writers put it (the output is always valid UTF-8).
void json_append_string(std::string& out, std::string_view s);
std::string json_quote(std::string_view s);

}  // namespace qel
