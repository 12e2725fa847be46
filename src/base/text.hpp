#pragma once
// Small text helpers shared across the tree: UTF-8 repair of outside text shown in messages, and the
// strict reader of a decimal unsigned number.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qel {

// The UTF-8 sequence that starts at s[i] (i < s.size()): `len` is its full length (1 for ASCII, 0 when
// s[i] can start no sequence) and `valid` how many of its bytes, the first included, are present and
// well formed (at least 1; equal to `len` for a whole sequence). The second byte's range refuses
// overlong forms (E0, F0), surrogates (ED) and values above U+10FFFF (F4); later bytes are 80..BF.
struct Utf8Run {
    std::size_t len = 0;
    std::size_t valid = 1;
};
inline Utf8Run utf8_run_at(std::string_view s, std::size_t i) noexcept {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return {1, 1};
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
        len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        len = 3;
        if (c == 0xe0) lo = 0xa0;
        if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        len = 4;
        if (c == 0xf0) lo = 0x90;
        if (c == 0xf4) hi = 0x8f;
    } else {
        return {0, 1};
    }
    std::size_t k = 1;
    while (k < len && i + k < s.size()) {
        const auto d = static_cast<unsigned char>(s[i + k]);
        if (d < (k == 1 ? lo : 0x80) || d > (k == 1 ? hi : 0xbf)) break;
        ++k;
    }
    return {len, k};
}

// `s` decoded as UTF-8 with each maximal ill-formed subsequence replaced by one U+FFFD (the
// replacement the Unicode standard recommends: a truncated sequence is one replacement, a byte that
// can start nothing is one each).
std::string lossy_utf8(std::string_view s);

// The forms of a decimal unsigned number: ASCII digits only, or digits after at most one leading '+'
// (as the integer fields of stored texts and identifiers are read).
enum class DecimalForm : uint8_t { Digits, PlusAllowed };

// A decimal number of `form` in [0, max]: one or more ASCII digits (leading zeros allowed); nothing
// for an empty text, any other byte (white space and '-' included) or a value above `max`.
std::optional<uint64_t> parse_decimal_u64(std::string_view text, DecimalForm form = DecimalForm::Digits,
                                          uint64_t max = UINT64_MAX) noexcept;

}  // namespace qel
