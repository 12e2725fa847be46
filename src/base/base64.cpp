#include "base/base64.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace qel {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> make_values() {
    std::array<int8_t, 256> v{};
    for (auto& x : v) x = -1;
    for (int i = 0; i < 64; ++i) v[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
    return v;
}
constexpr std::array<int8_t, 256> kValues = make_values();
}  // namespace

std::string base64_encode(std::span<const uint8_t> data) {
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        const uint32_t n = uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8 | data[i + 2];
        out.push_back(kAlphabet[n >> 18]);
        out.push_back(kAlphabet[n >> 12 & 63]);
        out.push_back(kAlphabet[n >> 6 & 63]);
        out.push_back(kAlphabet[n & 63]);
    }
    const size_t left = data.size() - i;
    if (left == 1) {
        const uint32_t n = uint32_t{data[i]} << 16;
        out.push_back(kAlphabet[n >> 18]);
        out.push_back(kAlphabet[n >> 12 & 63]);
        out.append("==");
    } else if (left == 2) {
        const uint32_t n = uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8;
        out.push_back(kAlphabet[n >> 18]);
        out.push_back(kAlphabet[n >> 12 & 63]);
        out.push_back(kAlphabet[n >> 6 & 63]);
        out.push_back('=');
    }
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

    // A final group of 2 or 3 symbols carries 4 or 2 bits that no byte uses; they must be 0, or two
    // texts would decode to the same bytes.
    if (symbols % 4 != 0) {
        const size_t at = symbols - 1;
        const auto c = static_cast<uint8_t>(text[at]);
        const int v = kValues[c];
        const int unused_mask = symbols % 4 == 2 ? 0x0f : 0x03;
        if ((v & unused_mask) != 0) {
            return text_error(fmt::format("Invalid last symbol {} ('{}'), offset {}, decodes to {}.", c,
                                          static_cast<char>(c), at, v));
        }
    }

    std::vector<uint8_t> out;
    out.reserve(symbols / 4 * 3 + 2);
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < symbols; ++i) {
        acc = (acc << 6 | static_cast<uint32_t>(kValues[static_cast<uint8_t>(text[i])])) & 0xffffff;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>(acc >> bits));
        }
    }
    return out;
}

}  // namespace qel
