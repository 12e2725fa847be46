#pragma once
// The byte form of a planned query, hashed into the result cache's key. Compact binary record
// encoding: each node as its operator's variant index (varint) and the operator's fields in
// declaration order (children encoded in place), then the node's target_nodes (list of u64) and cost
// (bandwidth_bytes, latency_ms); the query ends with its two reserved u64.
//
//   u64, u32             unsigned LEB128 varint          double     8 bytes IEEE little-endian
//   text                 varint byte count, UTF-8 bytes  optional   0x00, or 0x01 and the value
//   list                 varint count, the items         duration   seconds, then nanoseconds
//   JoinKind, JoinStrategy, LineageDirection, NumericKind   their index
//   ReductionKind        its index (Percentile followed by p)
//   WindowSpec           0 (TumblingSeq), then the size
//   JoinKeyMode          its index (3 Field followed by the name)
//   LineageEntry         origin, depth, optional tip_seq
//   PredicateWire        the nodes (each its kind text, "exists", ..., and its fields: a tag key as
//                        axis index and key text; and/or their child list; not its child), then root_idx
//   MultiRead (12)       origins list, start, end
//
// AtRead{1, 2} encodes as 00 01 02 00 00 00 00 00.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zeredb/query.hpp"

namespace qel::zeredb {

// Nothing for a query without a root or nested deeper than 4096 levels.
std::optional<std::vector<uint8_t>> encode_plan(const ZereQuery& query);
// SipHash-1-3, both keys 0, over the encoding's length (u64 LE) followed by the encoding.
uint64_t digest_of_encoding(std::span<const uint8_t> encoding);
std::optional<uint64_t> plan_digest(const ZereQuery& query);

}  // namespace qel::zeredb
