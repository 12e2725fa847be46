#pragma once
// The two long-lived tasks of every shard: the drain task lifts events out of the ring and hands them
// to the batch task, which forms adaptive batches and delivers them to the adapter with bounded
// retries.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "bus/adapter/adapter.hpp"
#include "bus/config.hpp"
#include "bus/event.hpp"
#include "bus/shard/manager.hpp"
#include "bus/stats.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

namespace qel::bus {

using HandOff = std::vector<Event>;
inline constexpr size_t kBatchChannelCapacity = 1024;
inline constexpr uint64_t kDrainPassMax = 4096;
inline constexpr uint64_t kFinalDrainPassMax = 10000;
// The pause of a drain task after a pass that did not fill up starts at kDrainPauseMin and doubles
// while the passes find little (up to kDrainPauseMax): every wake-up of a drain task is a thread of
// the runtime woken, which takes a core from the producers.
inline constexpr std::chrono::microseconds kDrainPauseMin{100};
inline constexpr std::chrono::microseconds kDrainPauseMax{1000};

struct SharedFlag {
    std::atomic<bool> value{false};
    bool get() const noexcept { return value.load(std::memory_order_seq_cst); }
    void set() noexcept { value.store(true, std::memory_order_seq_cst); }
};

// A run of a shard's tasks that has had nothing to do for this long ends (a new one starts with the
// next push), so that an idle shard holds no task, no timer and no memory of the runtime's.
inline constexpr std::chrono::milliseconds kIdleRunEndsAfter{50};

// Counts a shard task for as long as its frame exists: also a task that the runtime never ran (one
// refused by a runtime going down), whose frame is destroyed unstarted. Shutdown waits for the count.
class TaskToken {
public:
    explicit TaskToken(std::shared_ptr<std::atomic<uint64_t>> live) : live_(std::move(live)) {
        live_->fetch_add(1, std::memory_order_seq_cst);
    }
    TaskToken(TaskToken&&) noexcept = default;
    TaskToken& operator=(TaskToken&&) = delete;
    TaskToken(const TaskToken&) = delete;
    ~TaskToken() {
        if (live_) live_->fetch_sub(1, std::memory_order_seq_cst);
    }

private:
    std::shared_ptr<std::atomic<uint64_t>> live_;
};

// The lists of one run's hand-offs: the batch task gives each back, emptied, once it has taken its
// events, and the drain task fills it again, so that a shard in steady flow reuses a few allocations
// instead of faulting in fresh memory for every hand-off.
class HandOffLists {
public:
    HandOff take() {
        std::lock_guard lock(mu_);
        if (spare_.empty()) return {};
        HandOff list = std::move(spare_.back());
        spare_.pop_back();
        return list;
    }
    void give(HandOff&& list) {
        list.clear();
        if (list.capacity() == 0) return;
        std::lock_guard lock(mu_);
        if (spare_.size() < kKept) spare_.push_back(std::move(list));
    }

private:
    static constexpr size_t kKept = 4;
    std::mutex mu_;
    std::vector<HandOff> spare_;
};

// Hand-offs travel through the channel; `wake` tells the batch task that something changed (a hand-off
// was queued, or a sending end went away). The batch task only ever takes hand-offs with try_recv, so
// a wait that runs out can never swallow one. `run_id` is the shard's run this task belongs to and
// `self_wake` the notification the shard's pushes wake it with while it is parked.
struct DrainTaskArgs {
    uint16_t shard_id = 0;
    uint64_t run_id = 0;
    // The longest pause between two passes while events flow (a quarter of the batch max_delay, at
    // most kDrainPauseMax).
    std::chrono::nanoseconds max_pause{kDrainPauseMax};
    std::shared_ptr<HandOffLists> lists;
    std::shared_ptr<const ShardManager> manager;
    std::shared_ptr<SharedFlag> shutdown_started;
    std::shared_ptr<SharedFlag> ingest_quiesced;
};
rt::Task<void> drain_task(TaskToken token, DrainTaskArgs args, rt::mpsc::Sender<HandOff> sender, rt::Notify wake,
                          rt::Notify self_wake);

struct BatchTaskArgs {
    uint16_t shard_id = 0;
    BatchConfig batching;
    Duration adapter_timeout;
    uint32_t adapter_max_retries = 0;
    uint64_t producer_nonce = 1;
    std::shared_ptr<Adapter> adapter;
    std::shared_ptr<BusStats> stats;
    std::shared_ptr<const ShardManager> manager;
    std::shared_ptr<std::atomic<uint64_t>> sequence_counter;
    // The shard's counters: the batch task reports the hand-offs it received (hand_off_received) and
    // settles every event it was given, delivered or lost.
    std::shared_ptr<ShardCounters> shard_counters;
    // The shard's run this task belongs to, and what wakes that run's drain task: when the run has
    // been idle for kIdleRunEndsAfter the batch task ends it and wakes the drain task to end too.
    uint64_t run_id = 0;
    rt::Notify drain_wake;
    std::shared_ptr<HandOffLists> lists;
};

rt::Task<void> batch_task(TaskToken token, BatchTaskArgs args, rt::mpsc::Receiver<HandOff> receiver, rt::Notify wake);

// Starts runs of a bus's shard tasks; shared by the bus and the starts it has posted to its runtime,
// which may run after the bus itself is gone. It holds no reference to the runtime: a start still
// queued in a stopped runtime would otherwise keep that runtime, and itself, alive for good.
struct RunStarter {
    // The fields that are the same for every shard (the shard's own are set by start).
    BatchTaskArgs batch;
    std::shared_ptr<SharedFlag> shutdown_started;
    std::shared_ptr<SharedFlag> ingest_quiesced;

    // Starts a run of the drain and batch tasks of the shard at table position `pos`, which a push has
    // just found without tasks (and marked Running), on the runtime whose worker calls it. The tokens
    // were taken by the pusher, so that shutdown waits for this run from the moment the push was made.
    void start(size_t pos, TaskToken batch_token, TaskToken drain_token) const;
};

// Offers the batch to the adapter: up to adapter_max_retries + 1 calls, each bounded by
// adapter_timeout, with the fixed back-off between them after Transient, Backpressure or a time-out.
// The adapter's receipt when it took the batch, nullopt when the batch is lost.
rt::Task<std::optional<BatchReceipt>> deliver_batch(std::shared_ptr<Adapter> adapter,
                                                    std::shared_ptr<const EventBatch> batch, uint16_t shard_id,
                                                    Duration adapter_timeout, uint32_t adapter_max_retries);

// The longest one batch may take from its first delivery attempt to its last outcome: every attempt's
// adapter_timeout and the back-off after every attempt but the last.
std::chrono::nanoseconds delivery_budget(Duration adapter_timeout, uint32_t adapter_max_retries) noexcept;

// Waits for an adapter call until `bound` has passed (a bound whose deadline cannot be represented
// waits 30 years). nullopt when the time ran out; the call is then abandoned (cancelled).
rt::Task<std::optional<AdapterResult>> adapter_call_within(Duration bound, rt::Task<AdapterResult> call);
rt::Task<std::optional<BatchResult>> adapter_call_within(Duration bound, rt::Task<BatchResult> call);

}  // namespace qel::bus
