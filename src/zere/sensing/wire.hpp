#pragma once
// The sensing plane's two payloads, in the compact record encoding of base/record_codec:
//
//   0x0C02 SensingMessage (enum tag first)
//     0 Interest         name, constraints (bytes), constraints_digest (32), first_duration (option
//                        duration), second_duration (option duration), scope, kind, interest_id (32),
//                        period, lease, owner_root (32), subscriber (u64)
//     1 RoutedInterest   target (u64), name, constraints, constraints_digest, first_duration,
//                        second_duration, scope, kind, owner tag (enum, always 0), owner_root,
//                        interest_id, period, lease
//     2 Withdraw         interest_id (32), peer (option u64)
//     3 OrgInterest      the Interest fields, then the owner certificate (bytes, exactly 156)
//     4 OrgRoutedInterest the RoutedInterest fields, then the owner certificate (156)
//   scope: tag 0-4; Single u64; U64Set list of u64; Key 32-byte bytes; Pairs list of (text, text).
//   kind: tag 0-3; tags 1 and 3 followed by a u16.
//   duration: u64 seconds, u32 nanoseconds; a decoder carries nanoseconds >= 10^9 into the seconds and
//   refuses a carry that overflows them.
//
//   0x0C03 SensingRecord (no tag): stream id (32), origin (u64), epoch (u64), stream name (text), sample
//   mark (u64), status (u8, 0-2), kind (tag 0-5, tag 1 followed by a u16), extent (option duration),
//   sequence (u64), declared period (duration), signer (32), signature (64).
//
// Both encoders refuse more than 4096 bytes; decoders refuse trailing bytes and fixed-size byte strings
// of any other length. The attestation digest is BLAKE3 derive-key "qel.sensing.attestation.sig.v1"
// over the record's fields in little-endian fixed form (see attestation_digest).

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "base/keyed_hash.hpp"
#include "base/result.hpp"
#include "zere/sensing/interest.hpp"

namespace qel::zere::sensing {

inline constexpr uint16_t kSensingMessageSubprotocol = 0x0C02;
inline constexpr uint16_t kSensingRecordSubprotocol = 0x0C03;
// The packet stream id of a relayed (not sourced) record: the records subprotocol with bit 16 set.
inline constexpr uint32_t kSensingRelayStreamId = 0x10C03;
inline constexpr size_t kSensingMaxEncoded = 4096;
inline constexpr size_t kOwnerCertLen = 156;

using OwnerCertBytes = std::array<uint8_t, kOwnerCertLen>;
using Sig64 = std::array<uint8_t, 64>;

// The fields shared by the four interest arms; `subscriber` belongs to the plain arms, `target` to the
// routed ones, `owner_cert` to the organisation ones.
struct InterestArm {
    uint64_t target = 0;
    std::string name;
    std::vector<uint8_t> constraints;
    Id32 constraints_digest{};
    std::optional<Duration> first_duration;
    std::optional<Duration> second_duration;
    SensingScope scope;
    InterestKind kind;
    Id32 interest_id{};
    Duration period;
    Duration lease;
    Id32 owner_root{};
    uint64_t subscriber = 0;
    OwnerCertBytes owner_cert{};
    friend bool operator==(const InterestArm&, const InterestArm&) = default;
};

struct WithdrawArm {
    Id32 interest_id{};
    std::optional<uint64_t> peer;
    friend bool operator==(const WithdrawArm&, const WithdrawArm&) = default;
};

struct SensingMessage {
    enum class Tag : uint8_t { Interest = 0, RoutedInterest = 1, Withdraw = 2, OrgInterest = 3, OrgRoutedInterest = 4 };
    Tag tag = Tag::Interest;
    InterestArm interest;  // the four interest arms
    WithdrawArm withdraw;  // Withdraw

    bool is_interest_arm() const noexcept { return tag != Tag::Withdraw; }
    bool is_routed() const noexcept { return tag == Tag::RoutedInterest || tag == Tag::OrgRoutedInterest; }
    bool is_org() const noexcept { return tag == Tag::OrgInterest || tag == Tag::OrgRoutedInterest; }
    friend bool operator==(const SensingMessage&, const SensingMessage&) = default;
};

struct RecordKind {
    uint8_t tag = 0;     // 0-5
    uint16_t value = 0;  // tag 1 only
    friend bool operator==(const RecordKind&, const RecordKind&) = default;
};

struct SensingRecord {
    Id32 stream_id{};
    uint64_t origin = 0;
    uint64_t epoch = 0;
    std::string stream_name;
    uint64_t sample_mark = 0;
    uint8_t status = 0;  // 0-2
    RecordKind kind;
    std::optional<Duration> extent;
    uint64_t sequence = 0;
    Duration declared_period;
    Id32 signer{};
    Sig64 signature{};
    friend bool operator==(const SensingRecord&, const SensingRecord&) = default;
};

struct SensingWireError {
    enum class Kind : uint8_t {
        TooLarge,          // an encoding above 4096 bytes (detail: its length)
        Malformed,         // input ends early, a bad varint, tag, option byte or UTF-8 text
        BadLength,         // a 32-, 64- or 156-byte field of another length
        DurationOverflow,  // the nanosecond carry overflows the seconds
        TrailingBytes,
    };
    Kind kind;
    uint64_t detail = 0;
    friend bool operator==(const SensingWireError&, const SensingWireError&) = default;
};

Result<std::vector<uint8_t>, SensingWireError> encode_message(const SensingMessage& m);
Result<SensingMessage, SensingWireError> decode_message(std::span<const uint8_t> bytes);
Result<std::vector<uint8_t>, SensingWireError> encode_record(const SensingRecord& r);
Result<SensingRecord, SensingWireError> decode_record(std::span<const uint8_t> bytes);

// The digest a record's signature covers (the signature itself is not part of it).
Id32 attestation_digest(const SensingRecord& r);

// Turns a received interest arm into a trusted interest: parses the constraint block strictly,
// recomputes the constraints digest and the interest id, and counts refusals.
Result<SensingInterest, ConstraintCheckError> check_constraints(const SensingMessage& m, ConstraintCounters counters);

// The interest arm that carries `interest` (digests filled in), for the senders and for tests.
InterestArm make_interest_arm(const SensingInterest& interest, Duration period, Duration lease);

// Spaces out routed interests per (target node, stream id): a forward is allowed when the last allowed
// one for the same key is at least the gap old. Memory is bounded: above 4096 entries the ones older
// than 100 ms go; above 8192 (a flood inside 100 ms) the oldest go down to 4096.
class SensingForwardGate {
public:
    static constexpr size_t kPruneAbove = 4096;
    static constexpr size_t kHardCap = 8192;
    static constexpr uint64_t kStaleNs = 100'000'000;

    // `now_ns` is a monotonic reading.
    bool allow(uint64_t target, const Id32& stream_id, uint32_t min_gap_ns, uint64_t now_ns);
    size_t size() const;
    uint64_t pruned() const;

private:
    using Key = std::pair<uint64_t, Id32>;
    mutable std::mutex lock_;
    boost::unordered_flat_map<Key, uint64_t, KeyedHash<Key>> entries_;
    uint64_t pruned_ = 0;
};

// The gap of the gate for a granted lease: half of it, at most 100 ms.
uint32_t forward_gap_ns(Duration granted_lease) noexcept;

}  // namespace qel::zere::sensing
