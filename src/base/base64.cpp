#include "base/base64.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace qel {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<int8_t, 256> make_values(const char* alphabet) {
    std::array<int8_t, 256> v{};
    for (auto& x : v) x = -1;
    for (int i = 0; i < 64; ++i) v[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
    return v;
}
constexpr std::array<int8_t, 256> kValues = make_values(kAlphabet);
constexpr std::array<int8_t, 256> kUrlValues = make_values(kUrlAlphabet);

// The symbols of `text` (all in `values`, already checked) as bytes.
std::vector<uint8_t> decode_symbols(std::string_view text, const std::array<int8_t, 256>& values) {
    std::vector<uint8_t> out;
    out.reserve(text.size() / 4 * 3 + 2);
    uint32_t acc = 0;
    int bits = 0;
    for (const char ch : text) {
        acc = (acc << 6 | static_cast<uint32_t>(values[static_cast<uint8_t>(ch)])) & 0xffffff;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>(acc >> bits));
        }
    }
    return out;
}

// A final group of 2 or 3 symbols carries 4 or 2 bits that no byte uses; they must be 0, or two texts
// would decode to the same bytes.
Result<void, TextError> check_last_symbol(std::string_view text, size_t symbols,
                                          const std::array<int8_t, 256>& values) {
    if (symbols % 4 == 0) return {};
    const size_t at = symbols - 1;
    const auto c = static_cast<uint8_t>(text[at]);
    const unsigned v = static_cast<uint8_t>(values[c]);  // a symbol of the alphabet: 0..63
    const int unused_mask = symbols % 4 == 2 ? 0x0f : 0x03;
    if ((v & unused_mask) != 0) {
        return text_error(
            fmt::format("Invalid last symbol {} ('{}'), offset {}, decodes to {}.", c, static_cast<char>(c), at, v));
    }
    return {};
}
}  // namespace

void base64_append(std::string& out, std::span<const uint8_t> data) {
    const size_t at = out.size();
    out.resize(at + base64_length(data.size()));
    (void)base64_write(out.data() + at, data);
}

char* base64_write(char* o, std::span<const uint8_t> data) noexcept {
    size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        const uint32_t n = uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8 | data[i + 2];
        o[0] = kAlphabet[n >> 18];
        o[1] = kAlphabet[n >> 12 & 63];
        o[2] = kAlphabet[n >> 6 & 63];
        o[3] = kAlphabet[n & 63];
        o += 4;
    }
    const size_t left = data.size() - i;
    if (left == 1) {
        const uint32_t n = uint32_t{data[i]} << 16;
        o[0] = kAlphabet[n >> 18];
        o[1] = kAlphabet[n >> 12 & 63];
        o[2] = '=';
        o[3] = '=';
    } else if (left == 2) {
        const uint32_t n = uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8;
        o[0] = kAlphabet[n >> 18];
        o[1] = kAlphabet[n >> 12 & 63];
        o[2] = kAlphabet[n >> 6 & 63];
        o[3] = '=';
    }
    return left == 0 ? o : o + 4;
}

std::string base64_encode(std::span<const uint8_t> data) {
    std::string out;
    base64_append(out, data);
    return out;
}

Result<std::vector<uint8_t>, TextError> base64_decode(std::string_view text) {
    const size_t len = text.size();
    for (size_t i = 0; i < len; ++i) {
        const auto c = static_cast<uint8_t>(text[i]);
        if (c != '=' && kValues[c] < 0) return text_error(fmt::format("Invalid symbol {}, offset {}.", c, i));
    }
    const size_t symbols = std::min(text.find('='), len);
    for (size_t i = symbols; i < len; ++i) {
        if (text[i] != '=') return text_error("Invalid padding");  // a symbol after the padding
    }
    // A lone symbol in the last group carries only 6 bits: no byte string encodes to it. Without any
    // padding that is a fault of the length; with padding it is padding that no text can have.
    if (symbols % 4 == 1 && symbols == len) return text_error(fmt::format("Invalid input length: {}", len));
    if (symbols % 4 == 1 || len - symbols != (4 - symbols % 4) % 4) return text_error("Invalid padding");

    if (auto r = check_last_symbol(text, symbols, kValues); !r) return std::unexpected(r.error());
    return decode_symbols(text.substr(0, symbols), kValues);
}

std::string base64url_encode(std::span<const uint8_t> data) {
    std::string out = base64_encode(data);
    while (!out.empty() && out.back() == '=') out.pop_back();
    for (char& c : out) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    return out;
}

Result<std::vector<uint8_t>, TextError> base64url_decode(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<uint8_t>(text[i]);
        if (kUrlValues[c] < 0) return text_error(fmt::format("Invalid symbol {}, offset {}.", c, i));
    }
    if (text.size() % 4 == 1) return text_error(fmt::format("Invalid input length: {}", text.size()));
    if (auto r = check_last_symbol(text, text.size(), kUrlValues); !r) return std::unexpected(r.error());
    return decode_symbols(text, kUrlValues);
}

}  // namespace qel
