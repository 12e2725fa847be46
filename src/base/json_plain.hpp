#pragma once
// The plain stretch of a JSON string: the bytes that the writers copy and the scanner passes over as
// they are, found a word at a time.

#include <cstddef>
#include <cstdint>

namespace qel::json {

// How many bytes at the start of [p, p + n) a JSON string holds as they are, escaped by no writer and
// decoded by no reader: printable ASCII other than '"' and '\\'. Eight bytes at a time while a whole
// word qualifies (a word that may not is looked at byte by byte), so long plain texts cost little.
inline std::size_t plain_string_run(const char* p, std::size_t n) noexcept {
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kHigh = 0x8080808080808080ULL;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w = 0;
        __builtin_memcpy(&w, p + i, 8);
        const uint64_t quote = w ^ (kOnes * '"');
        const uint64_t backslash = w ^ (kOnes * '\\');
        // A high bit for a byte below 0x20, a zero byte of `quote` or `backslash`, or a byte at 0x80
        // and above: never missed, and a false alarm only sends the word to the byte loop below.
        const uint64_t flagged =
            ((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | w;
        if (flagged & kHigh) break;
    }
    for (; i < n; ++i) {
        const auto c = static_cast<uint8_t>(p[i]);
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
    }
    return i;
}

}  // namespace qel::json
