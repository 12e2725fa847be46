#pragma once
// Sensing interests: which stream a node wants and under which conditions, the canonical constraint
// block with its digest, the interest id, and the check that turns a received interest arm into a
// trusted interest. Pure computation: no locks, no I/O, no clock.
//
// Constraint block (all integers little-endian): u32 entry count, then per entry in ascending key order
// a u32 key length, the key, a u32 value length, the value. The empty map is 00 00 00 00.
//
// Constraints digest: BLAKE3 derive-key "qel.sensing.constraints.v1" over the block.
// Interest id: BLAKE3 derive-key "qel.sensing.interest.v1" over
//   u64 name length, name; u64 block length, block;
//   2 x (flag byte, u128 nanoseconds) for the two optional durations (absent: 0 and sixteen zero bytes);
//   u64 scope block length, scope block (tag byte; Single u64; U64Set u32 count + sorted, de-duplicated
//   u64s; Key 32 bytes; Pairs u32 count + sorted, de-duplicated (u32 len, text, u32 len, text));
//   kind as 3 bytes (tag, u16 value for tags 1 and 3, else two zero bytes); one zero owner-tag byte;
//   the 32-byte owner root.

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zere/node/config.hpp"

namespace qel::zere::sensing {

using Duration = node::Duration;
using Id32 = std::array<uint8_t, 32>;

// Key/value conditions; std::string orders byte-wise, as the canonical block needs.
using SensingConstraints = std::map<std::string, std::string>;

struct SensingScope {
    enum class Tag : uint8_t { Unscoped = 0, Single = 1, U64Set = 2, Key = 3, Pairs = 4 };
    Tag tag = Tag::Unscoped;
    uint64_t single = 0;                                     // Single
    std::vector<uint64_t> set;                               // U64Set, in the order given
    Id32 key{};                                              // Key
    std::vector<std::pair<std::string, std::string>> pairs;  // Pairs, in the order given

    static SensingScope unscoped() { return {}; }
    static SensingScope single_node(uint64_t id) {
        SensingScope s;
        s.tag = Tag::Single;
        s.single = id;
        return s;
    }
    friend bool operator==(const SensingScope&, const SensingScope&) = default;
};

// How many producers should feed a stream: tags 0 to 3, tags 1 and 3 carry a count.
struct InterestKind {
    uint16_t tag = 0;
    uint16_t value = 0;
    bool has_value() const noexcept { return tag == 1 || tag == 3; }
    friend bool operator==(const InterestKind&, const InterestKind&) = default;
};

struct SensingInterest {
    std::string name;
    SensingConstraints constraints;
    std::optional<Duration> first_duration;
    std::optional<Duration> second_duration;
    SensingScope scope;
    InterestKind kind;
    Id32 owner_root{};

    // The interest id.
    Id32 digest() const;
    friend bool operator==(const SensingInterest&, const SensingInterest&) = default;
};

std::vector<uint8_t> encode_constraints(const SensingConstraints& c);
Id32 constraints_digest(const SensingConstraints& c);
// The scope block hashed into the interest id (sorted, de-duplicated copies of the lists).
std::vector<uint8_t> scope_block(const SensingScope& scope);

enum class ConstraintCheckCode : uint8_t {
    TooLong = 0,
    Truncated = 1,
    TrailingBytes = 2,
    OutOfOrder = 3,
    DuplicateKey = 4,
    InvalidUtf8 = 5,
    ConstraintsDigestMismatch = 6,
    NotAnInterest = 7,
    InterestIdMismatch = 10,
};

struct ConstraintCheckError {
    ConstraintCheckCode code;
    uint64_t detail = 0;  // the block length for TooLong and a short block
    friend bool operator==(const ConstraintCheckError&, const ConstraintCheckError&) = default;
};

// The two counters the check increments (never reads).
struct ConstraintCounters {
    std::atomic<uint64_t>& constraint_rejects;
    std::atomic<uint64_t>& digest_mismatches;
};

}  // namespace qel::zere::sensing
