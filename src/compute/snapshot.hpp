#pragma once
// Causal links and events, and StateSnapshot: the portable form of one running daemon.
//
// Snapshot encoding ("CDS1", version 2), all integers little-endian, S = state length, B = bindings
// length:
//   0   4  magic "CDS1" (u32 0x31534443)     61  8  head.sequence
//   4   1  version 2                          69  8  head.parent_hash
//   5  32  entity_id                          77  8  created_at_ns
//   37  8  through_seq                        85  4  S, then S bytes of state
//   45  8  head.origin_hash                   89+S 4 B, then B bytes of bindings
//   53  8  head.horizon_encoded               93+S+B 1 envelope tag: 0 none, 1 the 209-byte envelope
// 94 + S + B bytes without an envelope, 303 + S + B with one; nothing follows. The decoder refuses any
// input whose lengths, tag, trailing bytes or identity fields (through_seq = head.sequence, origin hash
// of entity_id = head.origin_hash) disagree.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/identity/envelope.hpp"

namespace qel::compute {

using zere::EntityId;

// One link of a daemon's chain; 32 bytes wherever it is encoded: origin_hash, horizon_encoded, sequence,
// parent_hash, four u64 little-endian.
struct CausalLink {
    static constexpr size_t kSize = 32;

    uint64_t origin_hash = 0;
    uint64_t horizon_encoded = 0;
    uint64_t sequence = 0;
    uint64_t parent_hash = 0;

    std::array<uint8_t, kSize> to_bytes() const noexcept;
    void write(uint8_t* out) const noexcept;  // 32 bytes at `out`
    static CausalLink read(const uint8_t* in) noexcept;
    friend bool operator==(const CausalLink&, const CausalLink&) = default;
};

// The event handed to or produced by a daemon.
struct CausalEvent {
    CausalLink link;
    Bytes payload;
    uint64_t received_at = 0;  // ns since the Unix epoch
};

// The origin hash of an entity id: keyed BLAKE2s-256 under "kbc-dspvqm-t7", first 8 bytes LE.
uint64_t origin_hash_of(const EntityId& id) noexcept;

// "EntityId(" + the first 8 bytes in lower-case hex + "...)".
std::string entity_id_text(const EntityId& id);

// Wall-clock ns since the Unix epoch through a per-thread cache refreshed once at least 1 ms has passed
// on the monotonic clock (events stamped within one millisecond on a thread may share a stamp).
uint64_t cached_wall_ns() noexcept;

struct SnapshotEncodeError {
    uint64_t state_len = 0;
    uint64_t bindings_len = 0;
    std::string to_string() const;
    friend bool operator==(const SnapshotEncodeError&, const SnapshotEncodeError&) = default;
};

// The one refusal of the encoder, on the lengths alone (state or bindings longer than u32::MAX).
std::optional<SnapshotEncodeError> check_wire_lengths(uint64_t state_len, uint64_t bindings_len) noexcept;

struct StateSnapshot {
    static constexpr uint32_t kMagic = 0x31534443;  // "CDS1"
    static constexpr uint8_t kVersion = 2;
    static constexpr size_t kFixedSize = 94;                                    // without state, bindings and envelope
    static constexpr size_t kEnvelopeSize = zere::IdentityEnvelope::kWireSize;  // 209
    static constexpr size_t kIdentityPrefix = 37;                               // magic, version, entity_id

    EntityId entity_id{};
    uint64_t through_seq = 0;
    CausalLink head;
    uint64_t created_at_ns = 0;
    Bytes state;
    Bytes bindings_bytes;
    std::optional<zere::IdentityEnvelope> identity_envelope;

    // Kept in memory beside a snapshot that a daemon host takes, never encoded: the host's horizon (origin
    // -> highest sequence seen), its advance count and the payload of the head link. A decoded snapshot
    // has an empty horizon, 0 and no head payload.
    std::unordered_map<uint64_t, uint64_t> horizon;
    uint64_t horizon_advances = 0;
    std::optional<Bytes> head_payload;

    // 94 + S + B, plus 209 with an envelope.
    uint64_t encoded_len() const noexcept;

    Result<Bytes, SnapshotEncodeError> try_to_bytes() const;
    // try_to_bytes, a refusal being a broken invariant.
    Bytes to_bytes() const;

    // Copies state and bindings out of `bytes`.
    static std::optional<StateSnapshot> from_bytes(std::span<const uint8_t> bytes);
    // The same checks; state and bindings share the storage of `bytes` instead of being copied.
    static std::optional<StateSnapshot> from_bytes(const Bytes& bytes);

    // The identity half that open_from_snapshot needs, with the given binding.
    zere::SnapshotIdentity identity(const std::array<uint8_t, 32>& binding) const;
};

}  // namespace qel::compute
