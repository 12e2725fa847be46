#pragma once
// A RedEX entry as the index holds it, and as reads return it.

#include <array>
#include <cstdint>
#include <span>

#include "base/bytes.hpp"

namespace qel::redex {

inline constexpr uint32_t kChecksumMask = 0x0FFFFFFFu;
inline constexpr uint32_t kInlineFlag = 0x80000000u;

// Low 28 bits of XXH3-64 (seed 0) of the payload.
uint32_t payload_checksum(std::span<const uint8_t> payload) noexcept;

struct RedexIndexEntry {
    uint64_t seq = 0;
    uint32_t offset = 0;         // dat offset of the payload (inline: payload bytes 0-3)
    uint32_t len = 0;            // payload length (inline: payload bytes 4-7)
    uint32_t checksum_word = 0;  // bits 0-27 checksum, bit 31 inline, bits 28-30 ignored

    bool is_inline() const noexcept { return (checksum_word & kInlineFlag) != 0; }
    uint32_t checksum() const noexcept { return checksum_word & kChecksumMask; }
    // The 8 payload bytes of an inline entry: offset LE then len LE.
    std::array<uint8_t, 8> inline_payload() const noexcept;
    // Cost of the entry against a byte retention limit: 20, plus the payload unless inline.
    uint64_t retention_cost() const noexcept { return is_inline() ? 20 : 20ull + len; }

    friend bool operator==(const RedexIndexEntry&, const RedexIndexEntry&) = default;
};

struct RedexEvent {
    RedexIndexEntry entry;
    Bytes payload;

    uint64_t seq() const noexcept { return entry.seq; }
    uint32_t checksum() const noexcept { return entry.checksum(); }
    bool is_inline() const noexcept { return entry.is_inline(); }
};

using ChannelId = std::array<uint8_t, 32>;

}  // namespace qel::redex
