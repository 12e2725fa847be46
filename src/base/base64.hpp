#pragma once
// Base64 with the standard alphabet (A-Z, a-z, 0-9, '+', '/') and '=' padding, no line breaks.
// Decoding is strict: only the canonical text of some byte string is accepted.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace qel {

std::string base64_encode(std::span<const uint8_t> data);
// The same text appended to `out`.
void base64_append(std::string& out, std::span<const uint8_t> data);
// The length of the text for `bytes` bytes, and the text itself written at `out` (which has room for
// it); returns the end of what was written.
constexpr size_t base64_length(size_t bytes) noexcept { return (bytes + 2) / 3 * 4; }
char* base64_write(char* out, std::span<const uint8_t> data) noexcept;
inline std::string base64_encode(std::string_view data) {
    return base64_encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

// Checks, in this order, the first failure deciding the message:
//   1. every character is in the alphabet or '=':   "Invalid symbol B, offset N."
//   2. no symbol follows a '=':                      "Invalid padding"
//   3. a text without padding has a length that some bytes encode to (not 1 mod 4):
//                                                    "Invalid input length: L"
//   4. the padding is exactly what the symbols need (so the length is a multiple of 4; a lone
//      symbol in the last group cannot be padded):   "Invalid padding"
//   5. the unused low bits of the last symbol are 0:
//      "Invalid last symbol B ('c'), offset N, decodes to V." (V = the symbol's 6-bit value)
Result<std::vector<uint8_t>, TextError> base64_decode(std::string_view text);

// Base64 with the URL-safe alphabet (A-Z, a-z, 0-9, '-', '_') and no padding, no line breaks.
std::string base64url_encode(std::span<const uint8_t> data);

// Strict: only the text base64url_encode gives for some byte string is accepted. Refused, with the
// first fault deciding the message: a character outside the alphabet, '=' included ("Invalid symbol B,
// offset N."), a length of 1 mod 4 ("Invalid input length: L"), unused low bits of the last symbol
// that are not 0 ("Invalid last symbol B ('c'), offset N, decodes to V.").
Result<std::vector<uint8_t>, TextError> base64url_decode(std::string_view text);

}  // namespace qel
