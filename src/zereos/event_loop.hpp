#pragma once
// The ZereOS event loop: the one task that owns a runtime's state. It applies every source event in
// arrival order through the source step, and on every tick refreshes its observations, reconciles,
// hands the plan to the executor and publishes a new snapshot.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/node_clock.hpp"
#include "zereos/bookkeeping.hpp"
#include "zereos/executor.hpp"
#include "zereos/reconcile.hpp"
#include "zereos/sinks.hpp"
#include "zereos/snapshot.hpp"
#include "zereos/source_step.hpp"
#include "zereos/state.hpp"

namespace qel::zereos {

// The latest published snapshot, loaded without locking.
class SnapshotCell {
public:
    explicit SnapshotCell(std::shared_ptr<const ZereOsSnapshot> initial) : cell_(std::move(initial)) {}
    std::shared_ptr<const ZereOsSnapshot> load() const { return cell_.load(std::memory_order_acquire); }
    void store(std::shared_ptr<const ZereOsSnapshot> s) { cell_.store(std::move(s), std::memory_order_release); }

private:
    std::atomic<std::shared_ptr<const ZereOsSnapshot>> cell_;
};

// The replaceable placement-scorer slot.
class ScorerSlot {
public:
    void set(std::shared_ptr<PlacementScorer> s) {
        std::unique_lock lock(mutex_);
        scorer_ = std::move(s);
    }
    std::shared_ptr<PlacementScorer> get() const {
        std::shared_lock lock(mutex_);
        return scorer_;
    }

private:
    mutable std::shared_mutex mutex_;
    std::shared_ptr<PlacementScorer> scorer_;
};

struct LoopPolicy {
    uint64_t this_node = 0;
    uint64_t tick_interval_ns = 500 * kNsPerMs;
    size_t action_queue_capacity = 1024;
    RttPolicy rtt;
    uint64_t recovery_hold_ns = 300 * kNsPerSec;
    HeatPolicy heat;
    uint64_t chain_score_refresh_ns = kChainScoreRefreshNs;
};

inline constexpr size_t kDrainPerPass = 32;

// Everything the loop shares with the runtime handle and the executor.
struct LoopShared {
    std::shared_ptr<SnapshotCell> latest;
    std::shared_ptr<rt::watch::Sender<uint64_t>> changes;
    std::shared_ptr<SourceRegistry> sources;
    std::shared_ptr<PollList> poll_list;
    std::shared_ptr<ScorerSlot> scorer;
    std::shared_ptr<FailureRecorder> failures;
    std::shared_ptr<std::atomic<uint64_t>> dropped_actions;
    std::function<std::vector<MigrationRecordView>()> in_flight;  // empty: no migrations
};

class EventLoop {
public:
    EventLoop(LoopPolicy policy, std::shared_ptr<rt::NodeClock> clock, SourceReceiver events, ActionQueue actions,
              LoopShared shared, uint64_t runtime_epoch_id);

    // Before the task starts: the source step's hooks, the stored history, and so on.
    SourceStep& source_step() noexcept { return step_; }
    ClusterState& state() noexcept { return state_; }
    // Called after each source event was handled (the journal checkpoints from here).
    void set_after_event(std::function<void()> f) { after_event_ = std::move(f); }

    // The task body; returns the tick count when the loop ends.
    rt::Task<uint64_t> run();

    // One tick pass (steps 1-13); true when the drain took a shutdown or found the channel closed.
    bool tick_pass();
    // One event from the channel (not a shutdown).
    void handle_item(SourceItem item);
    std::function<void()> after_event_;

private:
    void publish(Instant now);

    LoopPolicy policy_;
    std::shared_ptr<rt::NodeClock> clock_;
    SourceReceiver events_;
    ActionQueue actions_;
    LoopShared shared_;
    uint64_t epoch_;
    ClusterState state_;
    SourceStep step_;
    ChainScores scores_;
    std::deque<ActionEnvelope> recent_;
    std::optional<ZereOsSnapshot> previous_stable_;
    const Instant stable_instant_;
    uint64_t next_action_id_ = 1;
    uint64_t tick_count_ = 0;
    // The rings as shared arrays, rebuilt only when a ring changed.
    SharedArray<AdminAuditRecord> audit_array_;
    SharedArray<LogRecord> log_array_;
    uint64_t audit_array_version_ = UINT64_MAX;
    uint64_t log_array_version_ = UINT64_MAX;
};

}  // namespace qel::zereos
