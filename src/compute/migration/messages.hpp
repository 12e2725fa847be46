#pragma once
// The migration messages: ten kinds, each a tag byte and fixed little-endian fields, every kind
// beginning with `daemon_origin` (u64, the migrating daemon's origin hash).
//
//   tag kind             fields after the tag                                            size
//   0   TakeSnapshot     daemon_origin, target_node                                      17
//   1   SnapshotReady    daemon_origin, seq_through u64, chunk_index u32,
//                        total_chunks u32, chunk length L u32, L chunk bytes             29 + L
//   2   RestoreComplete  daemon_origin, restored_seq                                     17
//   3   ReplayComplete   daemon_origin, replayed_seq, target_head (32-byte CausalLink)   49
//   4   CutoverNotify    daemon_origin, target_node                                      17
//   5   CleanupComplete  daemon_origin                                                   9
//   6   MigrationFailed  daemon_origin, reason code u16, reason payload                  11 + payload
//   7   BufferedEvents   daemon_origin, count N u32, N events                            13 + events
//   8   ActivateTarget   daemon_origin                                                   9
//   9   ActivateAck      daemon_origin, replayed_seq                                     17
//
// A CausalLink is origin_hash, horizon_encoded, sequence, parent_hash (four u64). A buffered event is
// link (32), payload length P (u32), payload, received_at (u64): 44 bytes at least. Reason payloads:
// codes 0, 1, 2, 4 none; 3 and 5 a u16-prefixed UTF-8 text; 6 `attempts` (u8).
//
// The decoder enforces the limits (7000 bytes per chunk, 700000 chunks, 1,000,000 buffered events of
// at most 7000 bytes each) and ignores bytes after the last field; the encoder only the widths of the
// length fields.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "compute/errors.hpp"
#include "compute/migration/reassembly.hpp"
#include "compute/snapshot.hpp"

namespace qel::compute::migration {

inline constexpr uint32_t kMaxBufferedEvents = 1'000'000;
inline constexpr uint32_t kMaxBufferedEventPayload = 7000;
inline constexpr size_t kMinBufferedEventSize = 44;
// 7000 x u32::MAX: the largest encoding chunk_snapshot can split.
inline constexpr uint64_t kMaxChunkableSnapshot = 30'064'771'065'000ULL;

struct TakeSnapshot {
    uint64_t daemon_origin = 0;
    uint64_t target_node = 0;
};
struct SnapshotReady {
    uint64_t daemon_origin = 0;
    Bytes snapshot_bytes;
    uint64_t seq_through = 0;
    uint32_t chunk_index = 0;
    uint32_t total_chunks = 0;
};
struct RestoreComplete {
    uint64_t daemon_origin = 0;
    uint64_t restored_seq = 0;
};
struct ReplayComplete {
    uint64_t daemon_origin = 0;
    uint64_t replayed_seq = 0;
    CausalLink target_head{};
};
struct CutoverNotify {
    uint64_t daemon_origin = 0;
    uint64_t target_node = 0;
};
struct CleanupComplete {
    uint64_t daemon_origin = 0;
};
struct MigrationFailed {
    uint64_t daemon_origin = 0;
    MigrationFailureReason reason;
};
struct BufferedEvents {
    uint64_t daemon_origin = 0;
    std::vector<CausalEvent> events;
};
struct ActivateTarget {
    uint64_t daemon_origin = 0;
};
struct ActivateAck {
    uint64_t daemon_origin = 0;
    uint64_t replayed_seq = 0;
};

// In tag order: the variant index is the wire tag.
using MigrationMessageKind =
    std::variant<TakeSnapshot, SnapshotReady, RestoreComplete, ReplayComplete, CutoverNotify, CleanupComplete,
                 MigrationFailed, BufferedEvents, ActivateTarget, ActivateAck>;

struct MigrationMessage {
    MigrationMessageKind kind;

    template <class T>
    MigrationMessage(T k) : kind(std::move(k)) {}

    uint8_t tag() const noexcept { return static_cast<uint8_t>(kind.index()); }
    uint64_t daemon_origin() const noexcept;
    template <class T>
    const T* as() const noexcept {
        return std::get_if<T>(&kind);
    }

    Result<std::vector<uint8_t>, MigrationError> to_bytes() const;
    static Result<MigrationMessage, MigrationError> from_bytes(std::span<const uint8_t> bytes);
    // "SnapshotReady { daemon_origin: 1, snapshot_bytes: [..], seq_through: 2, ... }"
    std::string debug() const;
};

// Splits an encoded snapshot into its SnapshotReady messages, in chunk order (7000 bytes each, the
// last one the rest). A snapshot of at most 7000 bytes is one message sharing the buffer.
Result<std::vector<SnapshotReady>, MigrationError> chunk_snapshot(uint64_t daemon_origin, Bytes encoded,
                                                                  uint64_t seq_through);

// The orchestrator's check of chunk 0 of a snapshot passing through it; for a one-chunk snapshot also
// the decoded snapshot.
Result<std::optional<StateSnapshot>, MigrationError> check_first_chunk(const SnapshotReady& chunk);

// The text of a u16-prefixed UTF-8 field at `offset` (advanced past it) or its refusal text.
Result<std::string, std::string> read_short_text(std::span<const uint8_t> bytes, size_t& offset,
                                                 std::string_view field);

}  // namespace qel::compute::migration
