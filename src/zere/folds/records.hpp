#pragma once
// Signed fold records: the body of one event on subprotocol 0x1000, in the compact record encoding
// (base/record_codec.hpp), fields in this order:
//
//   1 kind           varint u16     selects the handler (1 capability, 3 reservation, 4 topology)
//   2 reserved       varint u64     0 from every writer; signed, not interpreted
//   3 node_id        varint u64     the author's node id
//   4 seq            varint u64     author's counter for (kind, record key), from 1
//   5 timestamp_us   varint u64     author's wall clock, microseconds since the Unix epoch
//   6 ttl_secs       option u32     lifetime in the receiver's fold (absent: the fold's default)
//   7 flags          u8             0 from every writer; signed, not interpreted
//   8 payload        per kind       begins with the record key (varint u64)
//   9 signature      byte string    ed25519 by the author's entity key over fields 1-8; 64 bytes
//
// The signed bytes are fields 1-8 in the canonical encoding (shortest varints, map keys ascending and
// unique). A receiver re-encodes what it decoded and verifies over that, never over what it received:
// a record signed over a non-canonical form fails, one signed canonically passes however its integers
// were written on the wire.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/record_codec.hpp"
#include "base/result.hpp"
#include "zere/identity/entity_keypair.hpp"

namespace qel::zere::folds {

inline constexpr uint16_t kCapabilityRecordKind = 1;
inline constexpr uint16_t kReservationRecordKind = 3;
inline constexpr uint16_t kTopologyRecordKind = 4;

// Fields 1-7.
struct FoldEnvelope {
    uint16_t kind = 0;
    uint64_t reserved = 0;
    uint64_t node_id = 0;
    uint64_t seq = 0;
    uint64_t timestamp_us = 0;
    std::optional<uint32_t> ttl_secs;
    uint8_t flags = 0;

    void encode(RecordWriter& w) const;
    static Result<FoldEnvelope, RecordError> decode(RecordReader& r);
    friend bool operator==(const FoldEnvelope&, const FoldEnvelope&) = default;
};

// A socket address in records: variant 0 IPv4 (4 bytes, varint port), 1 IPv6 (16 bytes, varint port).
struct RecordSocketAddr {
    bool v6 = false;
    std::array<uint8_t, 16> ip{};  // IPv4 in the first 4 bytes
    uint16_t port = 0;

    void encode(RecordWriter& w) const;
    static Result<RecordSocketAddr, RecordError> decode(RecordReader& r);
    friend bool operator==(const RecordSocketAddr&, const RecordSocketAddr&) = default;
};

struct HardwareSummary {
    std::optional<std::string> gpu_vendor;
    uint8_t gpu_count = 0;
    std::optional<uint32_t> memory_gb;
    std::optional<uint32_t> vram_gb;
    friend bool operator==(const HardwareSummary&, const HardwareSummary&) = default;
};

// Payload of kind 1: the description of a publisher that the capability index keeps.
struct CapabilityRecord {
    uint64_t key = 0;
    std::vector<std::string> tags;
    std::optional<HardwareSummary> hardware;
    uint8_t capability_class = 0;  // enumeration of four variants: 0..3
    std::optional<std::string> region;
    std::optional<uint64_t> owner_cert_summary;
    std::optional<RecordSocketAddr> reflex_addr;
    std::vector<uint64_t> allowed_nodes;
    std::vector<std::array<uint8_t, 16>> allowed_subnets;
    std::vector<std::array<uint8_t, 32>> allowed_groups;
    std::map<std::string, std::string> metadata;  // encoded in key order; a key appears once

    static constexpr uint16_t kKind = kCapabilityRecordKind;
    void encode(RecordWriter& w) const;
    static Result<CapabilityRecord, RecordError> decode(RecordReader& r);
    friend bool operator==(const CapabilityRecord&, const CapabilityRecord&) = default;
};

// Payload of kind 3.
struct ReservationState {
    // Released: the island is free. Reserved: `holder` holds it; other publishers may take it over
    // once the wall clock reaches `value` (until_unix_us). Pinned: `holder` holds it and no other
    // publisher can take it over; `value` is carried, never read. A variant index above 2 does not decode.
    enum class Kind : uint8_t { Released = 0, Reserved = 1, Pinned = 2 };
    Kind kind = Kind::Released;
    uint64_t holder = 0;
    uint64_t value = 0;  // until_unix_us (Reserved) or the carried extra value (Pinned)

    // The holder of a Reserved or Pinned state; a Released state has none.
    std::optional<uint64_t> holder_of() const noexcept {
        if (kind == Kind::Released) return std::nullopt;
        return holder;
    }
    friend bool operator==(const ReservationState&, const ReservationState&) = default;
};

struct IslandReservation {
    uint64_t island = 0;
    ReservationState state;

    static constexpr uint16_t kKind = kReservationRecordKind;
    void encode(RecordWriter& w) const;
    static Result<IslandReservation, RecordError> decode(RecordReader& r);
    friend bool operator==(const IslandReservation&, const IslandReservation&) = default;
};

// Payload of kind 4 (the island payload: id, units, host, capabilities, load as a raw f32 LE, p50).
struct IslandTopology {
    uint64_t id = 0;
    std::vector<uint32_t> units;
    uint64_t host = 0;
    std::vector<std::string> capabilities;
    float load = 0;
    uint32_t p50_latency_us = 0;

    static constexpr uint16_t kKind = kTopologyRecordKind;
    void encode(RecordWriter& w) const;
    static Result<IslandTopology, RecordError> decode(RecordReader& r);
    // Whether every text of the body can be written (well-formed UTF-8): what a receiver could read.
    Result<void, RecordError> check_encodable() const;
    friend bool operator==(const IslandTopology&, const IslandTopology&) = default;
};

// A decoded record: envelope, payload and the signature as received (any length).
template <class Payload>
struct FoldRecord {
    FoldEnvelope envelope;
    Payload payload;
    std::vector<uint8_t> signature;
};

// Fields 1-8 in the canonical encoding: what is signed and what a receiver verifies.
template <class Payload>
std::vector<uint8_t> encode_signed_part(const FoldEnvelope& envelope, const Payload& payload) {
    RecordWriter w;
    envelope.encode(w);
    payload.encode(w);
    return w.take();
}

// The signed part as a publisher makes it, refusing a body that no receiver could decode (a text that
// is not well-formed UTF-8) instead of signing it.
template <class Payload>
Result<std::vector<uint8_t>, RecordError> encode_unsigned(const FoldEnvelope& envelope, const Payload& payload) {
    if constexpr (requires { payload.check_encodable(); }) {
        if (auto ok = payload.check_encodable(); !ok) return std::unexpected(ok.error());
    }
    return encode_signed_part(envelope, payload);
}

// The wire form: the signed part followed by the signature as a byte string.
template <class Payload>
std::vector<uint8_t> encode_fold_record(const FoldRecord<Payload>& record) {
    RecordWriter w;
    record.envelope.encode(w);
    record.payload.encode(w);
    w.put_bytes(record.signature);
    return w.take();
}

// Signs fields 1-8 with `author` and returns the wire form.
template <class Payload>
std::vector<uint8_t> sign_fold_record(const FoldEnvelope& envelope, const Payload& payload,
                                      const EntityKeypair& author) {
    std::vector<uint8_t> out = encode_signed_part(envelope, payload);
    const Signature sig = author.sign(out);
    RecordWriter tail;
    tail.put_bytes(sig);
    out.insert(out.end(), tail.data().begin(), tail.data().end());
    return out;
}

// Decodes fields 1-9; bytes after the signature are not examined.
template <class Payload>
Result<FoldRecord<Payload>, RecordError> decode_fold_record(std::span<const uint8_t> bytes) {
    RecordReader r(bytes);
    auto env = FoldEnvelope::decode(r);
    if (!env) return std::unexpected(env.error());
    auto payload = Payload::decode(r);
    if (!payload) return std::unexpected(payload.error());
    auto sig = r.get_bytes_view();
    if (!sig) return std::unexpected(sig.error());
    return FoldRecord<Payload>{*env, std::move(*payload), std::vector<uint8_t>(sig->begin(), sig->end())};
}

}  // namespace qel::zere::folds
