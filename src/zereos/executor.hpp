#pragma once
// The ZereOS executor: one task that takes the loop's actions one at a time, holds back those that
// are rate-limited or cooling down, hands the rest to the dispatcher, retries retryable failures
// within one attempt budget and reports every finished action.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/node_clock.hpp"
#include "zereos/events.hpp"
#include "zereos/sinks.hpp"
#include "zereos/snapshot.hpp"

namespace qel::zereos {

struct ExecutorConfig {
    uint64_t pull_replica_spacing_ns = 250 * kNsPerMs;
    uint64_t replica_cooldown_ns = 60 * kNsPerSec;
    size_t queue_high_water = 1000;
    size_t queue_low_water = 200;
    uint32_t max_blob_migrations_per_sec = 10;
    uint32_t max_defer_count = 16;
};

inline constexpr uint64_t kExecutorTickNs = 100 * kNsPerMs;
inline constexpr uint64_t kMigrationDeferNs = 100 * kNsPerMs;

struct ExecutorMetrics {
    std::atomic<uint64_t> actions_succeeded{0};
    std::atomic<uint64_t> actions_failed{0};
    std::atomic<uint64_t> actions_deferred{0};
    std::atomic<uint64_t> actions_gated{0};
    std::atomic<uint64_t> actions_retried{0};
    std::atomic<uint64_t> backpressure_engaged{0};
    std::atomic<uint64_t> backpressure_released{0};
    std::atomic<uint64_t> reports_dropped{0};
};

// The action channel with a count of what waits in it (the executor's queue depth).
struct ActionQueue {
    rt::mpsc::Sender<ActionEnvelope> tx;
    std::shared_ptr<std::atomic<size_t>> pending;
    // Non-waiting; false when the channel is full or closed.
    bool try_push(ActionEnvelope env) const;
};

struct ActionQueueEnd {
    rt::mpsc::Receiver<ActionEnvelope> rx;
    std::shared_ptr<std::atomic<size_t>> pending;
};

std::pair<ActionQueue, ActionQueueEnd> action_queue(size_t capacity);

struct DeferredAction {
    ActionEnvelope envelope;
    Instant due = 0;
    uint32_t attempts = 0;
};

// A min-heap on the due instant alone, as an implicit tree in an array. Removing the root moves the
// last entry down along the child due earlier (the right one on a tie), then up while strictly
// earlier than its parent; equal due instants leave in no defined order.
class DeferredHeap {
public:
    void push(DeferredAction a);
    DeferredAction pop();  // popping an empty heap is a programming fault
    const DeferredAction& top() const { return items_.front(); }
    bool empty() const noexcept { return items_.empty(); }
    size_t size() const noexcept { return items_.size(); }

private:
    void sift_up(size_t i);
    std::vector<DeferredAction> items_;
};

class Executor {
public:
    Executor(ActionQueueEnd queue, ExecutorConfig config, std::shared_ptr<ActionDispatcher> dispatcher,
             std::shared_ptr<FailureRecorder> failures, std::shared_ptr<ExecutorMetrics> metrics,
             std::shared_ptr<ReportSink> reports, std::shared_ptr<rt::NodeClock> clock);

    // The task body: runs until the action channel is closed and drained; deferred actions still
    // waiting then are dropped without reports.
    rt::Task<std::shared_ptr<ExecutorMetrics>> run();

private:
    rt::Task<void> handle(ActionEnvelope env, uint32_t attempts);
    rt::Task<void> dispatch(ActionEnvelope env, uint32_t attempts);
    void defer(ActionEnvelope env, uint32_t attempts, Instant now, uint64_t delay_ns);
    void fail_final(const ActionEnvelope& env, std::string reason);
    void send_report(const ActionEnvelope& env, ActionOutcome outcome);
    void update_backpressure();
    uint64_t next_random();

    ActionQueueEnd queue_;
    ExecutorConfig config_;
    std::shared_ptr<ActionDispatcher> dispatcher_;
    std::shared_ptr<FailureRecorder> failures_;
    std::shared_ptr<ExecutorMetrics> metrics_;
    std::shared_ptr<ReportSink> reports_;
    std::shared_ptr<rt::NodeClock> clock_;

    struct LastPull {
        uint64_t id;
        Instant at;
    };
    std::optional<LastPull> last_pull_;
    std::unordered_map<uint64_t, Instant> chain_cooldowns_;
    std::vector<std::pair<uint64_t, Instant>> migration_window_;
    std::unordered_map<DaemonKey, Instant, DaemonKeyHash> daemon_backoff_;  // never fed (see runtime)
    bool backpressure_ = false;
    DeferredHeap heap_;
    uint64_t rng_;
};

}  // namespace qel::zereos
