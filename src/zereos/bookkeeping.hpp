#pragma once
// The loop's own bookkeeping on each tick: peer observations pulled from registered sources, the
// poll list, chain scores and trends for the chains this node leads, and the lasting effects of the
// emitted actions. Everything here runs on the loop task and never waits.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "zereos/events.hpp"
#include "zereos/reconcile.hpp"
#include "zereos/state.hpp"

namespace qel::zereos {

class PeerRttSource {
public:
    virtual ~PeerRttSource() = default;
    virtual Result<std::vector<std::pair<uint64_t, uint64_t>>, TextError> observe() = 0;  // (node, rtt ns)
};

class PeerStatusSource {
public:
    virtual ~PeerStatusSource() = default;
    virtual Result<std::vector<std::pair<uint64_t, uint8_t>>, TextError> observe() = 0;  // (node, 0/1/2)
};

class PeerInfoSource {
public:
    virtual ~PeerInfoSource() = default;
    virtual Result<std::vector<std::pair<uint64_t, PeerMetrics>>, TextError> observe() = 0;
};

// The three lists of sources, read once per pass (a registration made during a pass counts from the next).
class SourceRegistry {
public:
    void add_rtt(std::shared_ptr<PeerRttSource> s);
    void add_status(std::shared_ptr<PeerStatusSource> s);
    void add_info(std::shared_ptr<PeerInfoSource> s);

    struct Lists {
        std::vector<std::shared_ptr<PeerRttSource>> rtt;
        std::vector<std::shared_ptr<PeerStatusSource>> status;
        std::vector<std::shared_ptr<PeerInfoSource>> info;
    };
    Lists copy() const;

private:
    mutable std::shared_mutex mutex_;
    Lists lists_;
};

class PollHook {
public:
    virtual ~PollHook() = default;
    // A byte string keeps the hook in the list; an error (or a throw) removes it.
    virtual Result<std::vector<uint8_t>, TextError> poll() = 0;
};

class PollList {
public:
    void add(std::unique_ptr<PollHook> hook);
    // One pass: every hook polled once, failing ones removed, hooks added meanwhile kept after the rest.
    void poll_all();
    size_t size() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<PollHook>> hooks_;
};

struct ScoreTrend {
    std::deque<std::pair<Instant, float>> samples;  // at most 64, oldest first
    float last = 0.0f;
    float ewma = 0.0f;
    uint8_t trend = 0;  // 0 steady, 1 falling, 2 rising
};

// The chain score tables the loop fills for the chains this node leads.
struct ChainScores {
    HeatSamples holder_scores;  // chain -> holder -> score; the reconciler's heat samples
    std::unordered_map<uint64_t, ScoreTrend> trends;
    std::unordered_map<uint64_t, uint64_t> fingerprints;
    std::unordered_map<uint64_t, Instant> computed_at;
};

inline constexpr uint64_t kChainScoreRefreshNs = 30 * kNsPerSec;
inline constexpr size_t kTrendSamples = 64;

// Pass step 2: peer round trips, status and records into the state's peer tables.
void refresh_peer_observations(ClusterState& state, const SourceRegistry& sources);

// Pass step 4, with a scorer installed.
void refresh_chain_scores(ChainScores& scores, const ClusterState& state, uint64_t this_node, PlacementScorer& scorer,
                          Instant now, uint64_t refresh_interval_ns = kChainScoreRefreshNs);

// Pass step 6: the effects of the plan that the loop keeps (eviction times, avoid marks, back-off notices).
void record_action_effects(ClusterState& state, const std::vector<ZereOsAction>& plan, Instant now);

}  // namespace qel::zereos
