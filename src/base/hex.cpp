#include "base/hex.hpp"

#include <fmt/format.h>

#include "base/record_codec.hpp"

namespace qel {

namespace {
constexpr char kDigits[] = "0123456789abcdef";

int digit_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Length of the well-formed UTF-8 character starting at text[i], or 0 when none starts there.
size_t utf8_char_len(std::string_view text, size_t i) noexcept {
    const uint8_t c = static_cast<uint8_t>(text[i]);
    const size_t len = c < 0x80 ? 1 : c < 0xc0 ? 0 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : c < 0xf8 ? 4 : 0;
    if (len == 0 || i + len > text.size() || !utf8_valid(text.substr(i, len))) return 0;
    return len;
}

// The offending character as the message shows it: itself when printable, else an escape, so that
// the message stays one readable line.
std::string shown_char(std::string_view text, size_t i) {
    const uint8_t c = static_cast<uint8_t>(text[i]);
    switch (c) {
        case '\\': return "\\\\";
        case '\'': return "\\'";
        case '\t': return "\\t";
        case '\n': return "\\n";
        case '\r': return "\\r";
        case 0: return "\\0";
        default: break;
    }
    if (c < 0x20 || c == 0x7f) return fmt::format("\\u{{{:x}}}", c);
    const size_t len = utf8_char_len(text, i);
    if (len == 0) return fmt::format("\\x{{{:02x}}}", c);
    return std::string(text.substr(i, len));
}
}  // namespace

std::string hex_encode(std::span<const uint8_t> data) {
    std::string out;
    out.resize(data.size() * 2);
    for (size_t i = 0; i < data.size(); ++i) {
        out[2 * i] = kDigits[data[i] >> 4];
        out[2 * i + 1] = kDigits[data[i] & 0x0f];
    }
    return out;
}

Result<std::vector<uint8_t>, TextError> hex_decode(std::string_view text) {
    // The first bad character is reported even in a text of odd length: it is the more precise fault.
    for (size_t i = 0; i < text.size(); ++i) {
        if (digit_value(text[i]) < 0)
            return text_error(fmt::format("Invalid character '{}' at position {}", shown_char(text, i), i));
    }
    if (text.size() % 2 != 0) return text_error("Odd number of digits");
    std::vector<uint8_t> out(text.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<uint8_t>(digit_value(text[2 * i]) << 4 | digit_value(text[2 * i + 1]));
    }
    return out;
}

}  // namespace qel
