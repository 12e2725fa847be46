#pragma once
// Positions: the texts by which an adapter names stored events and from which it continues a shard.
// The bus recognises stream ids ("12-3"), plain numbers ("42") and opaque texts, orders two
// positions, and decides whether a new position may replace a stored one.

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qel::bus {

enum class PositionKind { StreamId, Numeric, Opaque };

struct ClassifiedPosition {
    PositionKind kind = PositionKind::Opaque;
    std::pair<uint64_t, uint64_t> stream_id{};  // StreamId
    unsigned __int128 number = 0;               // Numeric
};

// Shard id -> position text; at most one entry per shard.
using PositionsMap = std::map<uint16_t, std::string>;

// An optional single '+' and one or more ASCII digits whose value fits the width.
std::optional<uint64_t> parse_unsigned_u64(std::string_view text) noexcept;
std::optional<unsigned __int128> parse_unsigned_u128(std::string_view text) noexcept;

std::optional<std::pair<uint64_t, uint64_t>> parse_stream_id(std::string_view text) noexcept;
ClassifiedPosition classify_position(std::string_view text) noexcept;
std::strong_ordering compare_positions(std::string_view a, std::string_view b) noexcept;
// Stores `text` for the shard when the map has none, or when it is of the same kind as the stored
// position; returns whether it was stored.
bool advance_position(PositionsMap& map, uint16_t shard_id, std::string_view text);

}  // namespace qel::bus
