#pragma once
// Data gravity: a per-chain heat table whose heat decays exponentially, and a periodic task that
// publishes noticeable changes of each chain's heat as capability tags, so that other nodes can pull
// hot data towards where it is read.
//
// Each tick (first one at once, overrun ticks skipped) decays every entry, decides what to publish,
// hands the batch to the heat sink without holding a lock, and on success records what was published
// and removes entries that are cold and cleared. A failed publication leaves the entries as they were,
// so the same changes are offered again on the next tick.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "base/keyed_hash.hpp"
#include "base/result.hpp"
#include "redex/greedy_runtime.hpp"
#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"

namespace qel::redex {

struct GravityConfig {
    bool enabled = true;  // false: heat still decays, nothing is published
    std::chrono::seconds decay_half_life{1800};
    float emit_threshold_ratio = 2.0f;
    float normalization_reference_rate = 1000.0f;
};

inline constexpr uint64_t kDefaultGravityTickMs = 500;

struct GravityConfigError {
    enum class Kind { RatioOutOfRange, ZeroHalfLife, GreedyMissing, ReferenceRateTooLow };
    Kind kind = Kind::ZeroHalfLife;
    float value = 0;  // the refused ratio or reference rate

    std::string to_string() const;
    friend bool operator==(const GravityConfigError& a, const GravityConfigError& b) {
        return a.kind == b.kind && a.to_string() == b.to_string();
    }
};

// The checks other than the greedy runtime's presence, in order: ratio, half-life, reference rate.
std::optional<GravityConfigError> validate_gravity_config(const GravityConfig& config);

// The tick interval as given by the callers (milliseconds); 0 takes the default of 500 ms, since a
// periodic timer needs a non-zero period.
std::chrono::nanoseconds gravity_tick_interval(uint64_t tick_interval_ms);

// One chain's heat update: a value in [0, 1], or none to remove the chain's heat tag.
struct HeatUpdate {
    uint64_t chain_key = 0;
    std::optional<double> value;
    friend bool operator==(const HeatUpdate&, const HeatUpdate&) = default;
};

// Where heat is published: the mesh node's chain-heat publication. True on success.
class HeatSink {
public:
    virtual ~HeatSink() = default;
    virtual rt::Task<bool> publish_chain_heat(std::vector<HeatUpdate> batch) = 0;
};

struct HeatEntry {
    double heat = 0;
    uint64_t last_decay_ns = 0;  // monotonic
    std::chrono::nanoseconds half_life{0};
    std::optional<double> last_published;  // 0 after a clear
};

struct GravityState {
    GravityState(GravityConfig config, std::shared_ptr<HeatSink> sink, std::shared_ptr<rt::NodeClock> clock)
        : config(config), sink(std::move(sink)), clock(std::move(clock)) {}

    const GravityConfig config;
    const std::shared_ptr<HeatSink> sink;
    const std::shared_ptr<rt::NodeClock> clock;  // monotonic time of the decay steps
    const uint64_t figure = kGravityFigure;

    std::mutex table_mutex;
    boost::unordered_flat_map<uint64_t, HeatEntry, KeyedHash<uint64_t>> table;
};

// One decision of a tick's decay pass.
struct HeatDecision {
    uint64_t chain_key = 0;
    bool clear = false;
    double heat = 0;
};

// The decay pass of one tick over `state`'s table at monotonic time `now_ns` (the caller holds the
// table mutex); returns what to publish (nothing when publication is disabled).
std::vector<HeatDecision> decay_and_decide(GravityState& state, uint64_t now_ns);
// Adds `amount` heat to the entry of `key` at monotonic time `now_ns`: an existing entry is decayed to
// now first, a new one is made with the configured half-life. The caller holds the table mutex.
void add_heat(GravityState& state, uint64_t key, double amount, uint64_t now_ns);
// The published value of heat `h`: log(1 + h) / log(1 + max(reference, 1.5)), clamped to [0, 1].
double heat_value(double h, float reference_rate);
// The update pass after a successful publication (the caller holds the table mutex).
void record_published(GravityState& state, const std::vector<HeatDecision>& decisions);

// One tick of the gravity task over the state in `greedy`'s gravity slot.
rt::Task<void> gravity_tick(std::shared_ptr<GreedyRuntime> greedy);
// The gravity task: gravity_tick every `interval` on the state's clock, the first at once.
rt::Task<void> gravity_task(std::shared_ptr<GreedyRuntime> greedy, std::shared_ptr<rt::NodeClock> clock,
                            std::chrono::nanoseconds interval);

}  // namespace qel::redex
