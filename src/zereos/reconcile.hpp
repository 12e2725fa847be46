#pragma once
// The reconciler: one pass over the cluster state and the desired tables gives the tick's plan.
//
// It is a pure function: it changes nothing, and an action the next pass would plan again is planned
// again unless the state or the tables changed. Each node plans only for itself.

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zereos/events.hpp"
#include "zereos/state.hpp"

namespace qel::zereos {

struct DesiredState {
    std::unordered_map<uint64_t, uint32_t> counts;                      // chain -> desired replicas
    std::unordered_map<uint64_t, uint8_t> chain_flags;                  // chain -> 0 hold, else do not hold
    std::unordered_map<DaemonKey, uint8_t, DaemonKeyHash> intents;      // 0 run, else stop
    std::unordered_map<DaemonKey, uint64_t, DaemonKeyHash> placements;  // daemon -> node
};

struct RttPolicy {
    uint64_t rtt_threshold_ns = 250 * kNsPerMs;
    uint64_t avoid_ttl_ns = 300 * kNsPerSec;
};

struct HeatPolicy {
    uint64_t eviction_cooldown_ns = 300 * kNsPerSec;
    float cold_threshold = 0.5f;
    float min_gain = 0.2f;
    float move_cost_factor = 0.1f;
};

struct MoveCost {
    uint64_t first_ns = 0;
    uint64_t second_ns = 0;
    float weight = 1.0f;
};

// What the runtime may know about how well nodes suit chains. A lower score means a colder replica.
// `version` fingerprints a holder's scoring inputs, so that unchanged holders are not rescored.
class PlacementScorer {
public:
    virtual ~PlacementScorer() = default;
    virtual std::optional<float> score(uint64_t chain, uint64_t node) = 0;
    virtual std::optional<std::pair<uint64_t, float>> best_candidate(uint64_t chain,
                                                                     const std::vector<uint64_t>& holders) = 0;
    virtual std::optional<MoveCost> move_cost(uint64_t chain, uint64_t node) = 0;
    virtual std::optional<uint64_t> version(uint64_t node) = 0;
};

// chain -> node -> sample
using HeatSamples = std::unordered_map<uint64_t, std::unordered_map<uint64_t, float>>;

struct ReconcileInputs {
    const ClusterState& state;
    const DesiredState& desired;
    uint64_t this_node = 0;
    RttPolicy rtt;
    uint64_t recovery_hold_ns = 300 * kNsPerSec;
    HeatPolicy heat;
    const HeatSamples* samples = nullptr;  // with a scorer
    PlacementScorer* scorer = nullptr;
    Instant clock_now = 0;  // the state's now when no tick has happened
};

inline constexpr uint64_t kStopDeadlineNs = 30 * kNsPerSec;

std::vector<ZereOsAction> reconcile(const ReconcileInputs& in);

}  // namespace qel::zereos
