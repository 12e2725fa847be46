#include "bus/tasks.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "base/clock.hpp"
#include "bus/shard/batch.hpp"
#include "runtime/time.hpp"

namespace qel::bus {

namespace {
template <class T>
rt::Task<std::optional<T>> call_within(Duration bound, rt::Task<T> call) {
    const auto now = std::chrono::steady_clock::now();
    const auto deadline = deadline_after(now, bound.to_chrono());
    auto r = co_await rt::timeout(deadline - now, std::move(call));
    if (!r) co_return std::nullopt;
    co_return std::move(*r);
}
}  // namespace

rt::Task<std::optional<AdapterResult>> adapter_call_within(Duration bound, rt::Task<AdapterResult> call) {
    return call_within(bound, std::move(call));
}

rt::Task<std::optional<BatchResult>> adapter_call_within(Duration bound, rt::Task<BatchResult> call) {
    return call_within(bound, std::move(call));
}

std::chrono::nanoseconds delivery_budget(Duration adapter_timeout, uint32_t adapter_max_retries) noexcept {
    // Saturates far beyond any wait that matters (about 292 years).
    const unsigned __int128 cap = static_cast<unsigned __int128>(INT64_MAX);
    unsigned __int128 total = adapter_timeout.total_nanos() * (static_cast<unsigned __int128>(adapter_max_retries) + 1);
    for (uint32_t k = 0; k < adapter_max_retries && total < cap; ++k) {
        // The longest pause after attempt k: the back-off is at most 1.25 times its base.
        const uint64_t base_ms = 100ull << std::min<uint32_t>(k, 5);
        total += static_cast<unsigned __int128>(base_ms - base_ms / 4 + base_ms / 2) * 1000000;
    }
    return std::chrono::nanoseconds(static_cast<int64_t>(std::min(total, cap)));
}

namespace {

// Pops at most `max` events from the shard, in runs of at most kDrainRun under its lock so that
// producers never wait long behind a pass; false when the shard has left the table. When `park` is
// set and the ring is empty, the shard notes under the same lock that its drain task is parked, and
// `*wake` is what the next push signals.
constexpr uint64_t kDrainRun = 256;
bool pop_from_shard(const ShardManager& manager, uint16_t shard_id, HandOff& out, uint64_t max, bool park,
                    std::optional<rt::Notify>* wake) {
    const ShardTable& table = manager.table();
    auto pos = manager.lookup(table, shard_id);
    if (!pos) return false;
    LockedShard& s = *table.shards[*pos];
    for (uint64_t taken = 0; taken < max;) {
        const uint64_t run = std::min(kDrainRun, max - taken);
        std::lock_guard lock(s.mutex);
        const uint64_t n = s.shard.pop_for_hand_off(out, run);
        taken += n;
        if (n == run) continue;
        if (taken == 0 && park) {
            s.shard.park_drain();
            if (wake) *wake = s.drain_wake;
        }
        break;
    }
    return true;
}

rt::Task<void> yield_once() {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

}  // namespace

namespace {

rt::Task<void> drain_loop(uint16_t shard_id, std::shared_ptr<const ShardManager> manager,
                          std::shared_ptr<SharedFlag> shutdown_started, std::shared_ptr<SharedFlag> ingest_quiesced,
                          rt::mpsc::Sender<HandOff> sender, rt::Notify wake) {
    // The pop reserves room for what it moves, so an idle shard's list holds no memory.
    HandOff list;
    // Regular passes. A pass that finds the ring empty parks the task until a push (or shutdown) wakes
    // it, so an idle shard costs nothing. While events are in flight the ring is looked at again 100 µs
    // after a pass that emptied it, at once after a full pass: producers then never pay for a wake-up.
    while (!shutdown_started->get()) {
        std::optional<rt::Notify> parked;
        if (!pop_from_shard(*manager, shard_id, list, kDrainPassMax, true, &parked)) co_return;
        if (list.empty()) {
            if (parked) co_await parked->wait();
            continue;
        }
        const bool full_pass = list.size() >= kDrainPassMax;
        HandOff full = std::move(list);
        list = HandOff();
        if (!co_await sender.send(std::move(full))) co_return;  // the batch task is gone
        wake.notify_one();
        if (!full_pass) co_await rt::sleep(std::chrono::microseconds(100));
    }

    // Final drain: wait for in-flight ingests to settle (at most 10 s), then empty the ring.
    const auto deadline = deadline_after(std::chrono::seconds(10));
    while (!ingest_quiesced->get() && std::chrono::steady_clock::now() < deadline)
        co_await rt::sleep(std::chrono::milliseconds(1));
    uint32_t empty_passes = 0;
    list = HandOff();
    for (;;) {
        const bool present = pop_from_shard(*manager, shard_id, list, kFinalDrainPassMax, false, nullptr);
        if (present && !list.empty()) {
            empty_passes = 0;
            HandOff full = std::move(list);
            list = HandOff();
            if (!co_await sender.send(std::move(full))) co_return;
            wake.notify_one();
            continue;
        }
        // Once ingest has quiesced nothing can enter the ring any more: one empty pass is the end.
        // Without that (the wait ran out) a second pass, after a yield, catches a late push.
        if (ingest_quiesced->get() || ++empty_passes > 1) co_return;
        co_await yield_once();
    }
}

}  // namespace

rt::Task<void> drain_task(uint16_t shard_id, std::shared_ptr<const ShardManager> manager,
                          std::shared_ptr<SharedFlag> shutdown_started, std::shared_ptr<SharedFlag> ingest_quiesced,
                          rt::mpsc::Sender<HandOff> sender, rt::Notify wake) {
    // The loop's frame owns the sending end, so it is gone by the time the batch task is woken.
    co_await drain_loop(shard_id, std::move(manager), std::move(shutdown_started), std::move(ingest_quiesced),
                        std::move(sender), wake);
    wake.notify_one();
}

rt::Task<std::optional<BatchReceipt>> deliver_batch(std::shared_ptr<Adapter> adapter,
                                                    std::shared_ptr<const EventBatch> batch, uint16_t shard_id,
                                                    Duration adapter_timeout, uint32_t adapter_max_retries) {
    uint32_t attempts = 0;
    while (attempts < adapter_max_retries) {
        const uint32_t k = attempts++;
        auto r = co_await adapter_call_within(adapter_timeout, adapter->on_batch(batch));
        if (r && *r) co_return **r;
        if (r) {
            const auto kind = r->error().kind;
            if (kind != AdapterError::Kind::Transient && kind != AdapterError::Kind::Backpressure)
                co_return std::nullopt;
        }
        co_await rt::sleep(retry_backoff(shard_id, k));
    }
    auto last = co_await adapter_call_within(adapter_timeout, adapter->on_batch(batch));
    if (last && *last) co_return **last;
    co_return std::nullopt;
}

rt::Task<void> batch_task(BatchTaskArgs args, rt::mpsc::Receiver<HandOff> receiver, rt::Notify wake) {
    AdaptiveBatcher batcher(args.batching, Clock::now());
    BatchBuilder builder(args.batching, args.producer_nonce, args.shard_id, args.sequence_counter);

    auto deliver = [&](std::shared_ptr<EventBatch> batch) -> rt::Task<void> {
        const uint64_t count = batch->events.size();
        const auto receipt = co_await deliver_batch(args.adapter, std::shared_ptr<const EventBatch>(std::move(batch)),
                                                    args.shard_id, args.adapter_timeout, args.adapter_max_retries);
        if (receipt) {
            // Events the adapter could not carry went no further: dropped, not delivered.
            const uint64_t lost = std::min(receipt->events_dropped, count);
            args.stats->batches_dispatched.add(1);
            if (count != lost) args.stats->events_delivered.add(count - lost);
            if (lost != 0) args.stats->events_dropped.add(lost);
            args.manager->record_batch_dispatched(args.shard_id);
        } else {
            // A batch given up after its attempts is lost to this bus: count its events as dropped, so
            // that the statistics and flush's accounting see the loss.
            args.stats->events_dropped.add(count);
        }
        if (args.shard_counters) args.shard_counters->events_settled.fetch_add(count, std::memory_order_release);
    };

    for (;;) {
        const auto budget = builder.wait_budget(Clock::now());
        // A hand-off already queued is taken even when the wait has run out.
        std::optional<HandOff> got;
        bool closed = false;
        if (auto ready = receiver.try_recv()) {
            got = std::move(*ready);
        } else if (ready.error().kind == rt::mpsc::TryRecvError::Kind::Disconnected) {
            closed = true;
        } else if (builder.pending() == 0) {
            // Nothing to form a batch from: no timer to watch, just the next hand-off or the close.
            // (An idle shard's task that woke every max_delay for nothing kept a bus of many shards
            // busy enough to slow everything else, shutdown included.)
            co_await wake.wait();
            continue;
        } else if (budget > std::chrono::nanoseconds::zero()) {
            const auto now = Clock::now();
            const auto deadline = deadline_after(now, budget);
            (void)co_await rt::timeout(deadline - now, wake.wait());
            if (auto after = receiver.try_recv()) {
                got = std::move(*after);
            } else if (after.error().kind == rt::mpsc::TryRecvError::Kind::Disconnected) {
                closed = true;
            } else if (Clock::now() < deadline) {
                continue;  // woken without a hand-off (a spare wake-up): wait out the rest
            }
        }

        if (closed) {
            if (auto batch = builder.take()) co_await deliver(std::move(batch));
            co_return;
        }
        if (!got) {
            if (auto batch = builder.take_if_due(Clock::now())) co_await deliver(std::move(batch));
            continue;
        }
        const auto now = Clock::now();
        const uint64_t n = got->size();
        // Received: these events now wait here, no longer against the ring's capacity.
        if (args.shard_counters) args.shard_counters->hand_off_received.fetch_add(n, std::memory_order_release);
        const uint64_t threshold = batcher.on_handoff(n, now);
        builder.append(std::move(*got), now);
        std::shared_ptr<EventBatch> batch =
            builder.pending() >= threshold ? builder.take() : builder.take_if_due(now);
        if (batch) co_await deliver(std::move(batch));
    }
}

}  // namespace qel::bus
