#pragma once
// Joins of two row lists on equal key bytes. Every output row is {origin 0, seq 0, JoinedRowPayload}:
// the left part then the right part, each 0x00 when absent, else 0x01, origin, seq and the payload with
// its length (varints).
//
// Strategies: the hash join keeps the build side (left for inner and left outer, right for right and
// full outer) in a table within the join memory budget (key + payload + 64 per keyed row); the
// sort-merge join sorts both sides by key bytes and counts both sides' keyed rows against the same
// budget. Unmatched build rows come out per key in the order of each key's first build row.

#include <optional>

#include "zeredb/limits.hpp"
#include "zeredb/query.hpp"

namespace qel::zeredb {

inline constexpr uint64_t kJoinRowOverheadBytes = 64;
// What one row made by a join or a window costs beyond its payload (the row, its shared payload
// block and the allocator's share), as measured: charged against the join memory limit.
inline constexpr uint64_t kMadeRowOverheadBytes = 160;

struct JoinedRowPayload {
    std::optional<ResultRow> left;
    std::optional<ResultRow> right;

    Bytes encode() const;
    static DbResult<JoinedRowPayload> decode(std::span<const uint8_t> bytes);
};

ResultRow encode_joined_row(const ResultRow* left, const ResultRow* right);

DbResult<Rows> join_rows(Rows left, Rows right, const JoinKeyMode& key, JoinKind kind, JoinStrategy strategy,
                         Budget& budget);

}  // namespace qel::zeredb
