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
// pushes that need the lock never wait long behind a pass. Gone when the shard has left the table or
// the run `run_id` has ended (a task of an ended run leaves the ring alone). Pending when nothing was
// taken though the ring is not empty: a push has taken the next slot and is still writing it. With
// `park` set, a pass that finds the ring empty parks the drain task under the same lock (Parked: the
// next push wakes it through `self_wake`), unless shutdown has begun: shutdown wakes only the drain
// tasks it finds parked.
constexpr uint64_t kDrainRun = 256;
enum class Pop { Gone, Taken, Parked, Pending };
Pop pop_from_shard(const ShardManager& manager, uint16_t shard_id, uint64_t run_id, HandOff& out, uint64_t max,
                   bool park, const SharedFlag* shutdown_started) {
    const ShardTable& table = manager.table();
    auto pos = manager.lookup(table, shard_id);
    if (!pos) return Pop::Gone;
    LockedShard& s = *table.shards[*pos];
    std::optional<RingBuffer::Span> populate;
    for (uint64_t taken = 0; taken < max;) {
        const uint64_t run = std::min(kDrainRun, max - taken);
        std::lock_guard lock(s.mutex);
        if (s.run_id != run_id) return Pop::Gone;
        const uint64_t n = s.shard.pop_for_hand_off(out, run);
        taken += n;
        if (n == run && taken < max) continue;
        if (taken != 0) {
            populate = s.shard.claim_populate();
            break;
        }
        if (!s.shard.is_empty()) return Pop::Pending;
        if (park && !(shutdown_started && shutdown_started->get())) {
            // A push that arrived meanwhile keeps the task running.
            return s.shard.park_drain() ? Pop::Parked : Pop::Pending;
        }
        break;
    }
    // Faulting in takes a while: done without the lock, on this task's thread, not the producers'.
    if (populate) RingBuffer::populate(*populate);
    return Pop::Taken;
}

// Whether the run `run_id` of the shard is still the current one.
bool run_is_current(const ShardManager& manager, uint16_t shard_id, uint64_t run_id) {
    const ShardTable& table = manager.table();
    auto pos = manager.lookup(table, shard_id);
    if (!pos) return false;
    LockedShard& s = *table.shards[*pos];
    std::lock_guard lock(s.mutex);
    return s.run_id == run_id;
}

rt::Task<void> yield_once() {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

}  // namespace

namespace {

rt::Task<void> drain_loop(DrainTaskArgs args, rt::mpsc::Sender<HandOff> sender, rt::Notify wake, rt::Notify self_wake) {
    const ShardManager& manager = *args.manager;
    auto next_list = [&] { return args.lists ? args.lists->take() : HandOff(); };
    // The pop reserves room for what it moves, so an idle shard's list holds no memory.
    HandOff list = next_list();
    // Regular passes. A pass that finds the ring empty parks the task until a push (or shutdown, or
    // the end of the run) wakes it, so an idle shard costs nothing. While events are in flight the ring
    // is looked at again a pause after a pass that emptied it, at once after a full pass: producers then
    // never pay for a wake-up. The pause doubles while passes find less than a sixteenth of the ring's
    // capacity and halves once they find more than an eighth, so the ring never fills within a pause
    // at the rate seen, and it never exceeds max_pause, which bounds what it adds to an event's way.
    const uint64_t capacity = manager.capacity();
    const std::chrono::nanoseconds min_pause = std::min<std::chrono::nanoseconds>(kDrainPauseMin, args.max_pause);
    const std::chrono::nanoseconds max_pause = std::max(args.max_pause, min_pause);
    std::chrono::nanoseconds pause = min_pause;
    while (!args.shutdown_started->get()) {
        const Pop got =
            pop_from_shard(manager, args.shard_id, args.run_id, list, kDrainPassMax, true, args.shutdown_started.get());
        if (got == Pop::Gone) co_return;  // the run has ended
        if (list.empty()) {
            if (got == Pop::Parked) {
                pause = min_pause;
                co_await self_wake.wait();
            } else if (got == Pop::Pending) {
                co_await yield_once();
            }
            continue;
        }
        const uint64_t n = list.size();
        HandOff full = std::move(list);
        list = next_list();
        if (!co_await sender.send(std::move(full))) co_return;  // the batch task is gone
        wake.notify_one();
        if (n >= kDrainPassMax) continue;
        if (n * 16 < capacity)
            pause = std::min(pause * 2, max_pause);
        else if (n * 8 > capacity)
            pause = std::max(pause / 2, min_pause);
        co_await rt::sleep(pause);
    }

    // Final drain: wait for in-flight ingests to settle (at most 10 s), then empty the ring. A run
    // that has ended has nothing left to drain.
    if (!run_is_current(manager, args.shard_id, args.run_id)) co_return;
    const auto deadline = deadline_after(std::chrono::seconds(10));
    while (!args.ingest_quiesced->get() && std::chrono::steady_clock::now() < deadline)
        co_await rt::sleep(std::chrono::milliseconds(1));
    uint32_t empty_passes = 0;
    list = HandOff();
    for (;;) {
        const Pop got = pop_from_shard(manager, args.shard_id, args.run_id, list, kFinalDrainPassMax, false, nullptr);
        if (got != Pop::Gone && !list.empty()) {
            empty_passes = 0;
            HandOff full = std::move(list);
            list = HandOff();
            if (!co_await sender.send(std::move(full))) co_return;
            wake.notify_one();
            continue;
        }
        // Once ingest has quiesced nothing can enter the ring any more: one empty pass is the end
        // (every push has finished writing its slot by then). Without that (the wait ran out) a second
        // pass, after a yield, catches a late push.
        if (got == Pop::Gone) co_return;
        if (got != Pop::Pending && (args.ingest_quiesced->get() || ++empty_passes > 1)) co_return;
        co_await yield_once();
    }
}

}  // namespace

rt::Task<void> drain_task([[maybe_unused]] TaskToken token, DrainTaskArgs args, rt::mpsc::Sender<HandOff> sender,
                          rt::Notify wake, rt::Notify self_wake) {
    // The loop's frame owns the sending end, so it is gone by the time the batch task is woken.
    co_await drain_loop(std::move(args), std::move(sender), wake, std::move(self_wake));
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

namespace {

LockedShard* find_shard(const ShardManager& manager, uint16_t shard_id) {
    const ShardTable& table = manager.table();
    auto pos = manager.lookup(table, shard_id);
    return pos ? table.shards[*pos].get() : nullptr;
}

// The batch sizing the shard's previous run left, or a fresh one.
AdaptiveBatcher take_batcher(const BatchTaskArgs& args) {
    if (LockedShard* s = find_shard(*args.manager, args.shard_id)) {
        std::lock_guard lock(s->mutex);
        if (auto kept = std::move(s->batcher)) return std::move(*kept);
    }
    return AdaptiveBatcher(args.batching, Clock::now());
}

// The batch task of an idle run (nothing pending, nothing received for a while) tries to end the run.
// It ends only when its drain task is parked, which it does only after its hand-offs were sent, and
// the channel is still empty with the shard's lock held, so that no push and no hand-off can slip past
// (a push flips a parked run to Running under that lock). Otherwise what was found is returned.
enum class EndRun { Ended, Received, Closed, Busy };
EndRun try_end_run(const BatchTaskArgs& args, const rt::mpsc::Receiver<HandOff>& receiver,
                   const AdaptiveBatcher& batcher, std::optional<HandOff>& got) {
    LockedShard* s = find_shard(*args.manager, args.shard_id);
    if (!s) return EndRun::Busy;
    // Where the sizing is kept is made before the lock is taken (producers may be spinning on it),
    // and freed after it is released when the run goes on.
    auto kept = std::make_unique<AdaptiveBatcher>(batcher);
    std::lock_guard lock(s->mutex);
    if (s->run_id != args.run_id || s->shard.run_state() != Shard::RunState::Parked) return EndRun::Busy;
    if (auto ready = receiver.try_recv()) {
        got = std::move(*ready);
        return EndRun::Received;
    } else if (ready.error().kind == rt::mpsc::TryRecvError::Kind::Disconnected) {
        return EndRun::Closed;
    }
    s->shard.end_run();
    ++s->run_id;  // the drain task of this run finds itself gone
    s->batcher = std::move(kept);
    return EndRun::Ended;
}

}  // namespace

rt::Task<void> batch_task([[maybe_unused]] TaskToken token, BatchTaskArgs args, rt::mpsc::Receiver<HandOff> receiver,
                          rt::Notify wake) {
    AdaptiveBatcher batcher = take_batcher(args);
    BatchBuilder builder(args.batching, args.producer_nonce, args.shard_id, args.sequence_counter);

    auto deliver = [&](std::shared_ptr<EventBatch> batch) -> rt::Task<void> {
        const uint64_t count = batch->events.size();
        // Named, not a temporary of the co_await expression (see the g++ 12 note in runtime/runtime.hpp).
        std::shared_ptr<const EventBatch> frozen(batch);
        const auto receipt = co_await deliver_batch(args.adapter, std::move(frozen), args.shard_id,
                                                    args.adapter_timeout, args.adapter_max_retries);
        // An adapter that kept no reference leaves the batch's storage to the next batch.
        if (batch.use_count() == 1) builder.recycle(std::move(batch->events));
        batch.reset();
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
            // Nothing to form a batch from: the next hand-off, the close, or, after a while without
            // either, the end of the run. (An idle shard's task that woke every max_delay for nothing
            // kept a bus of many shards busy enough to slow everything else, shutdown included.)
            auto next = wake.wait();
            const auto woken = co_await rt::timeout(kIdleRunEndsAfter, std::move(next));
            if (woken) continue;
            const EndRun end = try_end_run(args, receiver, batcher, got);
            if (end == EndRun::Ended) {
                args.drain_wake.notify_one();
                co_return;
            }
            if (end == EndRun::Busy) continue;
            closed = end == EndRun::Closed;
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
        builder.append(std::move(*got), now, threshold);
        // The list goes back to the drain task unless the builder kept it whole.
        if (args.lists) args.lists->give(std::move(*got));
        std::shared_ptr<EventBatch> batch = builder.pending() >= threshold ? builder.take() : builder.take_if_due(now);
        if (batch) co_await deliver(std::move(batch));
    }
}

void RunStarter::start(size_t pos, TaskToken batch_token, TaskToken drain_token) const {
    const auto runtime = rt::RuntimeHandle::current();
    const ShardTable& table = batch.manager->table();
    if (!runtime || pos >= table.shards.size()) return;
    LockedShard& s = *table.shards[pos];
    const uint16_t shard = s.shard.id();
    rt::Notify drain_wake;
    uint64_t run_id = 0;
    {
        // The push that found the shard Idle made it Running: no other run can start or end before
        // these tasks run, so the run is numbered and its drain task's wake installed here.
        std::lock_guard lock(s.mutex);
        run_id = ++s.run_id;
        s.drain_wake = drain_wake;
    }
    auto [tx, rx] = rt::mpsc::channel<HandOff>(kBatchChannelCapacity);
    rt::Notify wake;

    BatchTaskArgs args = batch;
    args.shard_id = shard;
    args.shard_counters = table.counters[pos];
    args.sequence_counter =
        std::shared_ptr<std::atomic<uint64_t>>(args.shard_counters, &args.shard_counters->batch_sequence);
    args.run_id = run_id;
    args.drain_wake = drain_wake;
    auto lists = std::make_shared<HandOffLists>();
    args.lists = lists;
    const auto max_delay = args.batching.max_delay.to_chrono();
    auto batch_run = batch_task(std::move(batch_token), std::move(args), std::move(rx), wake);
    rt::spawn(*runtime, std::move(batch_run)).detach();

    DrainTaskArgs drain_args;
    drain_args.shard_id = shard;
    drain_args.run_id = run_id;
    drain_args.max_pause = std::min<std::chrono::nanoseconds>(kDrainPauseMax, max_delay / 4);
    drain_args.lists = std::move(lists);
    drain_args.manager = batch.manager;
    drain_args.shutdown_started = shutdown_started;
    drain_args.ingest_quiesced = ingest_quiesced;
    auto drain_run = drain_task(std::move(drain_token), std::move(drain_args), std::move(tx), wake, drain_wake);
    rt::spawn(*runtime, std::move(drain_run)).detach();
}

}  // namespace qel::bus
