#pragma once
// The load balancer of a replica or fork group: `pick` chooses one member (one daemon) for an event by
// the group's strategy and returns that member's origin.
//
// Strategies, by name: "round-robin", "least-connections", "random", "consistent-hash", "least-load"
// (exact, case-sensitive). A pick draws one value r from the round-robin counter, then makes up to four
// attempts; each reads the published member list, keeps the candidates (not draining, healthy, fewer
// than 10,000 events in flight), chooses one by the strategy, finds it in the members table (gone: next
// attempt) and raises its in-flight count with a compare-and-swap that holds only below 10,000 (at the
// bound: next attempt). No candidate at all ends the pick at once.
//
//   RoundRobin        candidate (r + attempt) mod n
//   LeastConnections  the fewest events in flight, the earliest on a tie
//   Random            a fresh 64-bit value from the operating system's generator, mod n
//   ConsistentHash    the ring (150 points per member, FNV-1a 64 of "[b0, b1, ..., b31]-i" with linear
//                     probing past points held by others): from the first point at or after the FNV-1a
//                     hash of the routing key (else session id, else request id), the first point whose
//                     member is a candidate; without a key or such a point, the next counter value mod
//                     n (so a keyless pick advances the counter twice)
//   LeastLoad         the smallest load score 0.3 cpu + 0.2 memory + 0.2 min(queue/10000, 1)
//                     + 0.15 min(latency_ms/1000, 1) + 0.15 error_rate in IEEE total order with every
//                     NaN above every number, the earliest on a tie
//
// `complete` reports a finished event and lowers the member's in-flight count (never below 0); a group
// that never calls it sees each member chosen at most 10,000 times.
//
// Concurrency: `pick` and `complete` take no lock of the balancer (the published list is an atomic
// snapshot; the members table has per-shard read locks; counters are atomics). Membership changes hold
// the membership lock and publish a new snapshot, members list and sorted ring together, so a pick sees
// the old or the new one whole; a member removed while a pick holds the old snapshot is marked draining
// and skipped.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

#include <boost/unordered/unordered_flat_map.hpp>

#include "base/keyed_hash.hpp"
#include "base/result.hpp"
#include "base/sharded_map.hpp"

namespace qel::compute::balance {

enum class LbStrategy : uint8_t { RoundRobin, LeastConnections, Random, ConsistentHash, LeastLoad };

// The strategy of a name; anything else: "group: invalid-config: unknown lb strategy '<name>'".
Result<LbStrategy, TextError> parse_lb_strategy(std::string_view name);
std::string_view lb_strategy_name(LbStrategy strategy) noexcept;

using MemberId = std::array<uint8_t, 32>;

struct LoadMetrics {
    double cpu = 0;
    double memory = 0;
    double latency_ms = 0;
    double error_rate = 0;
    uint32_t queue_depth = 0;
    friend bool operator==(const LoadMetrics&, const LoadMetrics&) = default;
};

// The load score that LeastLoad minimises.
double load_score(const LoadMetrics& m) noexcept;
// A key that orders scores as IEEE 754 total order does, except that every NaN (whatever its sign)
// ranks above every number.
uint64_t score_order_key(double score) noexcept;

// 64-bit FNV-1a with the standard offset basis and prime.
uint64_t fnv1a64(std::string_view bytes) noexcept;
// The label of ring point `i` of a member: the id bytes in decimal, ", "-separated, in brackets, then
// '-' and i ("[1, 2, ..., 32]-7").
std::string ring_label(const MemberId& id, uint32_t i);

struct LbMember {
    LbMember(const MemberId& member_id, const LoadMetrics& m)
        : id(member_id), metrics(std::make_shared<const LoadMetrics>(m)) {}

    const MemberId id;
    std::atomic<bool> healthy{true};
    std::atomic<bool> draining{false};
    std::atomic<uint32_t> in_flight{0};
    // Replaced as a whole, read without a lock.
    std::atomic<std::shared_ptr<const LoadMetrics>> metrics;
};

struct RoutingRequest {
    std::optional<std::string> routing_key;
    std::optional<std::string> session_id;
    std::optional<std::string> request_id;
};

class LoadBalancer {
public:
    static constexpr uint32_t kMaxInFlight = 10'000;
    static constexpr uint32_t kVirtualNodes = 150;
    static constexpr int kAttempts = 4;

    // One ring point, and the published view of the members that `pick` reads.
    struct RingPoint {
        uint64_t position = 0;
        MemberId member{};
        uint32_t index = 0;  // the member's place in `members` of the same snapshot
    };
    struct Snapshot {
        std::vector<std::shared_ptr<LbMember>> members;
        std::vector<RingPoint> ring;  // by position ascending
    };

    explicit LoadBalancer(LbStrategy strategy);
    LoadBalancer(const LoadBalancer&) = delete;
    LoadBalancer& operator=(const LoadBalancer&) = delete;

    LbStrategy strategy() const noexcept { return strategy_; }

    // Adds the member (healthy, nothing in flight), replacing one with the same id, places its ring
    // points and publishes a new list.
    void add_member(const MemberId& id, const LoadMetrics& metrics = {});
    // Takes the member's ring points and the member out, marks it draining and publishes a new list.
    // False when there was no such member.
    bool remove_member(const MemberId& id);
    // Health as the groups report it on node failure and recovery. False for an unknown member.
    bool set_healthy(const MemberId& id, bool healthy);
    // The group records the origin of each member it adds.
    void set_origin(const MemberId& id, uint64_t origin);

    // The chosen member's origin, or nothing (no candidate, four failed attempts, no origin recorded).
    std::optional<uint64_t> pick(const RoutingRequest& request);
    // An event given to the member has ended: lowers its in-flight count by one, never below 0. False
    // for an unknown member.
    bool complete(const MemberId& id);

    // The member as the members table holds it now.
    std::shared_ptr<LbMember> member(const MemberId& id) const;
    // The published view.
    std::shared_ptr<const Snapshot> snapshot() const { return snapshot_.load(std::memory_order_acquire); }
    uint64_t rr_counter() const noexcept { return rr_counter_.load(std::memory_order_relaxed); }

private:
    struct IdHash {
        KeyedHash<MemberId> h;
        size_t operator()(const MemberId& id) const noexcept { return h(id); }
    };

    void publish_locked();
    std::optional<size_t> choose(const Snapshot& snap, const std::vector<uint32_t>& candidates, uint64_t r, int attempt,
                                 const RoutingRequest& request);

    const LbStrategy strategy_;
    ShardedMap<MemberId, std::shared_ptr<LbMember>, IdHash> members_;
    ShardedMap<MemberId, uint64_t, IdHash> origins_;
    std::atomic<std::shared_ptr<const Snapshot>> snapshot_;
    std::atomic<uint64_t> rr_counter_{0};

    std::mutex membership_mu_;
    // Ring position -> member id, under the membership lock; `pick` reads the sorted copy of the snapshot.
    boost::unordered_flat_map<uint64_t, MemberId> ring_;
};

namespace detail {
// The random strategy's source, with the getrandom(2)-shaped call passed in so that its failure path can
// be exercised: 8 bytes as one value, or, when the generator fails, one "FATAL: ..." line on the
// standard error stream and an abort (picks run under calls from foreign code that must not unwind).
using RandomCall = ssize_t (*)(void* buf, size_t len, unsigned flags);
uint64_t lb_random_u64(RandomCall call) noexcept;
}  // namespace detail

}  // namespace qel::compute::balance
