#pragma once
// Per-peer strikes against membership requests. Refusals for lack of rights or for unknown channels
// strike the peer; `threshold` strikes closer together than `window` open a penalty of `duration`
// during which every request of that peer is answered RateLimited. A block ends by itself, noticed by
// the next blocked test, which then resets the record; an accepted subscribe deletes it. A threshold of
// 65535 switches strikes and penalties off. One table per node, shared with the sensing control path.
//
// Instants are monotonic nanoseconds of the node clock; now + duration saturates instead of wrapping
// (a wrapped end would lie in the past and open no penalty at all).

#include <cstdint>
#include <memory>
#include <optional>

#include "base/keyed_hash.hpp"
#include "base/sharded_map.hpp"

namespace qel::rt {
class NodeClock;
}

namespace qel::zere::channel {

struct PenaltySettings {
    static constexpr uint16_t kOff = 65535;
    uint16_t threshold = 16;
    uint64_t window_ns = 60'000'000'000ULL;
    uint64_t duration_ns = 30'000'000'000ULL;
};

struct PeerStrikes {
    std::optional<uint64_t> window_start_ns;
    std::optional<uint64_t> penalty_end_ns;
    uint16_t strikes = 0;
};

class PenaltyTable {
public:
    PenaltyTable(PenaltySettings settings, std::shared_ptr<rt::NodeClock> clock);

    // True while the peer's penalty runs; a penalty that has ended resets the record.
    bool is_blocked(uint64_t peer);
    // One strike; opens the penalty when the count reaches the threshold.
    void record_failure(uint64_t peer);
    // Forgets the peer's record.
    void clear(uint64_t peer);

    std::optional<PeerStrikes> get(uint64_t peer) const { return map_.get(peer); }
    const PenaltySettings& settings() const noexcept { return settings_; }
    // The table's own hasher (its keys differ per table and per node).
    const auto& hash_function() const noexcept { return map_.hash_function(); }

private:
    PenaltySettings settings_;
    std::shared_ptr<rt::NodeClock> clock_;
    ShardedMap<uint64_t, PeerStrikes, KeyedHash<uint64_t>> map_;
};

}  // namespace qel::zere::channel
