#pragma once
// The two long-lived tasks of every shard: the drain task lifts events out of the ring and hands them
// to the batch task, which forms adaptive batches and delivers them to the adapter with bounded
// retries.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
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
inline constexpr uint64_t kDrainPassMax = 1000;
inline constexpr uint64_t kFinalDrainPassMax = 10000;

struct SharedFlag {
    std::atomic<bool> value{false};
    bool get() const noexcept { return value.load(std::memory_order_seq_cst); }
    void set() noexcept { value.store(true, std::memory_order_seq_cst); }
};

// Hand-offs travel through the channel; `wake` tells the batch task that something changed (a hand-off
// was queued, or a sending end went away). The batch task only ever takes hand-offs with try_recv, so
// a wait that runs out can never swallow one.
rt::Task<void> drain_task(uint16_t shard_id, std::shared_ptr<const ShardManager> manager,
                          std::shared_ptr<SharedFlag> shutdown_started, std::shared_ptr<SharedFlag> ingest_quiesced,
                          rt::mpsc::Sender<HandOff> sender, rt::Notify wake);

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
};

rt::Task<void> batch_task(BatchTaskArgs args, rt::mpsc::Receiver<HandOff> receiver, rt::Notify wake);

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
