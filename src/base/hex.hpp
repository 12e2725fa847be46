#pragma once
// Hexadecimal text for byte strings: lower-case digits out, either case accepted in.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace qel {

// Two lower-case digits per byte.
std::string hex_encode(std::span<const uint8_t> data);

// The reverse of hex_encode; upper-case digits are accepted too. Errors:
// "Invalid character 'c' at position N" for the first character that is not a digit (N is its
// zero-based byte offset; c is the character itself when printable, else an escape such as \n,
// \u{1} or \x{ff}), then "Odd number of digits".
Result<std::vector<uint8_t>, TextError> hex_decode(std::string_view text);

}  // namespace qel
