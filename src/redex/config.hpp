#pragma once
// Per-file configuration of a RedEX log: retention limits, replication, fsync policy, heap reservation
// and tail capacity. The manager stores the config of a channel's first open inside the file.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qel::redex {

// When a persistent file's `dat`, `idx` and `ts` reach stable storage. Appends never wait for a
// flush under any policy; what each policy can lose on a power or operating-system failure:
// - Never: everything appended since the last `sync` or `close` that returned.
// - EveryN(n): a background flush is asked for every n appends (n = 0 counts as 1); whatever that
//   flush has not completed can be lost.
// - Interval(p): a background flush runs every p plus the time the flush takes; whatever it has not
//   completed can be lost.
// - IntervalOrBytes(bytes, p): as Interval, and a flush is also asked for whenever `bytes` bytes
//   (payload + 28 per entry) have been written since the last; whatever it has not completed can
//   be lost.
// The background flush is not tied to any one append, so no policy bounds the loss per record: code
// that must know a record is durable calls `sync`. A process crash (not a power failure) loses no
// append that returned, under any policy; each entry of a torn append or batch is whole or absent
// (a batch may be cut between entries).
struct FsyncPolicy {
    enum class Kind { Never, EveryN, Interval, IntervalOrBytes };

    Kind kind = Kind::Never;
    uint64_t n = 0;                      // EveryN
    uint64_t bytes = 0;                  // IntervalOrBytes
    std::chrono::nanoseconds period{0};  // Interval, IntervalOrBytes

    static FsyncPolicy never() { return {}; }
    static FsyncPolicy every_n(uint64_t n) { return {Kind::EveryN, n, 0, {}}; }
    static FsyncPolicy interval(std::chrono::nanoseconds period) { return {Kind::Interval, 0, 0, period}; }
    static FsyncPolicy interval_or_bytes(uint64_t bytes, std::chrono::nanoseconds period) {
        return {Kind::IntervalOrBytes, 0, bytes, period};
    }

    // The two counters the disk segment counts appends with (0 = off).
    uint64_t disk_every_n() const { return kind == Kind::EveryN ? (n == 0 ? 1 : n) : 0; }
    uint64_t disk_bytes() const { return kind == Kind::IntervalOrBytes ? bytes : 0; }

    friend bool operator==(const FsyncPolicy&, const FsyncPolicy&) = default;
};

struct PlacementStrategy {
    enum class Kind { Standard, Pinned, ColocationStrict };
    Kind kind = Kind::Standard;
    std::vector<uint64_t> pinned;  // Pinned: node ids in the given order

    friend bool operator==(const PlacementStrategy&, const PlacementStrategy&) = default;
};

enum class UnderCapacityPolicy : uint8_t { Withdraw = 0, EvictOldest = 1 };

using BudgetClass = uint8_t;

struct ReplicationConfigError {
    std::string message;
    const std::string& to_string() const noexcept { return message; }
    friend bool operator==(const ReplicationConfigError&, const ReplicationConfigError&) = default;
};

struct ReplicationConfig {
    std::optional<uint64_t> leader_pinned;
    PlacementStrategy placement;
    uint64_t heartbeat_ms = 500;
    float replication_budget_fraction = 0.5f;
    float background_fraction = 0.3f;
    UnderCapacityPolicy on_under_capacity = UnderCapacityPolicy::Withdraw;
    uint8_t factor = 3;
    BudgetClass budget_class = 0;

    // The checks in their fixed order; the first failure is returned.
    std::optional<ReplicationConfigError> validate() const;

    // Field by field, the fractions as floats (so NaN never equals itself).
    friend bool operator==(const ReplicationConfig&, const ReplicationConfig&) = default;
};

// A float as the shortest decimal digits that read back as the same f32, never with an exponent
// ("NaN", "inf", "-inf" for the special values).
std::string format_f32_shortest(float v);

struct RedexFileConfig {
    std::optional<uint64_t> retention_max_events;
    std::optional<uint64_t> retention_max_bytes;
    std::optional<uint64_t> retention_max_age_ns;
    std::optional<ReplicationConfig> replication;
    std::optional<std::string> blob_adapter_id;
    FsyncPolicy fsync;
    uint64_t heap_capacity_hint = 64ull << 20;
    uint64_t tail_buffer = 1024;
    bool persistent = false;

    friend bool operator==(const RedexFileConfig&, const RedexFileConfig&) = default;
};

// The bindings take milliseconds; the multiplication saturates.
inline uint64_t retention_ms_to_ns(uint64_t ms) { return ms > UINT64_MAX / 1000000 ? UINT64_MAX : ms * 1000000; }

}  // namespace qel::redex
