#pragma once
// One shard: its ring, counters and timestamp generator; the push under a back-pressure mode; the
// locked shared object that holds a shard; and the immutable ShardTable snapshot of a bus's shards.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "bus/config.hpp"
#include "bus/event.hpp"
#include "bus/shard/batch.hpp"
#include "bus/shard/ring_buffer.hpp"
#include "bus/shard/spin_mutex.hpp"
#include "bus/shard/timestamp.hpp"
#include "runtime/sync.hpp"

namespace qel::bus {

// Producers advance the first two, always under the shard's mutex, so they share one line and are
// advanced with plain stores; the shard's batch task advances the others on lines of their own.
// Statistics readers load them all.
struct ShardCounters {
    alignas(128) std::atomic<uint64_t> events_ingested{0};
    std::atomic<uint64_t> events_dropped{0};
    alignas(128) std::atomic<uint64_t> batches_dispatched{0};
    // Events of hand-offs the batch task has received since the drain task last looked. Until then they
    // still count against the ring's capacity (RingBuffer::handed_off): a stalled adapter holds
    // producers back at the configured capacity instead of letting events pile up behind the ring.
    alignas(128) std::atomic<uint64_t> hand_off_received{0};
    // Accepted events whose fate is settled: delivered to the adapter, or lost and counted dropped
    // (a failed batch, an eviction). A shard settles its events in the order it accepted them, which is
    // what flush waits on.
    alignas(128) std::atomic<uint64_t> events_settled{0};
    // The sequence number of the shard's next batch; the batch task advances it.
    std::atomic<uint64_t> batch_sequence{0};
};

struct IngestResult {
    uint16_t shard_id = 0;
    uint64_t timestamp = 0;
    friend bool operator==(const IngestResult&, const IngestResult&) = default;
};

struct IngestError {
    enum class Kind { RingFull, Sampled, NoRoutableShard, ShuttingDown, Serialization };
    Kind kind;
    std::string detail;  // the JSON writer's text, for Serialization

    static IngestError ring_full() { return {Kind::RingFull, {}}; }
    static IngestError sampled() { return {Kind::Sampled, {}}; }
    static IngestError no_routable_shard() { return {Kind::NoRoutableShard, {}}; }
    static IngestError shutting_down() { return {Kind::ShuttingDown, {}}; }
    static IngestError serialization(std::string text) { return {Kind::Serialization, std::move(text)}; }
    std::string to_string() const;
};

class Shard {
public:
    Shard(uint16_t id, uint64_t capacity);
    // A shard whose ring takes its capacity slots from `slots`, memory kept alive by `owner`, and whose
    // counters are `counters` (a table's shards keep theirs in one block).
    Shard(uint16_t id, uint64_t capacity, Event* slots, std::shared_ptr<void> owner,
          std::shared_ptr<ShardCounters> counters);

    uint16_t id() const noexcept { return id_; }
    uint64_t capacity() const noexcept { return capacity_; }
    const std::shared_ptr<ShardCounters>& counters() const noexcept { return counters_; }
    const RingBuffer& ring() const noexcept { return ring_; }
    TimestampGenerator& timestamps() noexcept { return timestamps_; }

    // Stores the bytes and returns their timestamp, or RingFull (counted in events_dropped).
    Result<uint64_t, IngestError> try_push(Bytes raw) {
        uint64_t ts = 0;
        if (!push_or_refuse(raw, ts)) return std::unexpected(IngestError::ring_full());
        return ts;
    }
    // try_push under a back-pressure mode; shard_id is the id reported in the result. Under DropOldest
    // an event evicted to make room is counted in the shard's events_dropped and, when `evicted` is
    // given, added to *evicted so that the bus can count it too.
    Result<IngestResult, IngestError> push_with_backpressure(BackpressureMode mode, uint16_t shard_id, Bytes raw,
                                                             uint64_t* evicted = nullptr) {
        uint64_t ts = 0;
        if (push_or_refuse(raw, ts)) [[likely]]
            return IngestResult{shard_id, ts};
        return refused(mode, shard_id, std::move(raw), evicted);
    }
    // The push of push_with_backpressure without building its result: true with *ts set when the ring
    // took the bytes. When it refused them, `refused` below says what the mode makes of it.
    bool try_store(Bytes& raw, uint64_t& ts) noexcept { return push_or_refuse(raw, ts); }
    // What a full ring means under each mode, after try_store refused `raw` (and counted the drop).
    Result<IngestResult, IngestError> refused(BackpressureMode mode, uint16_t shard_id, Bytes raw,
                                              uint64_t* evicted);
    // push_with_backpressure for each of a run of events, under one hold of the mutex: the clock is
    // read once for the run (the events arrive together), so each event costs no clock read of its
    // own. Returns how many were stored; the pushes are what single pushes would have done, in order.
    template <class Run>
    uint64_t push_run(BackpressureMode mode, uint16_t shard_id, Run& run, uint64_t* evicted) {
        const uint64_t elapsed = timestamps_.elapsed_now();
        uint64_t stored = 0;
        for (Bytes& raw : run) {
            uint64_t ts = timestamps_.next_serialised_at(elapsed);
            if (store_or_refuse(raw, ts)) [[likely]] {
                ++stored;
                continue;
            }
            if (refused(mode, shard_id, std::move(raw), evicted)) ++stored;
        }
        return stored;
    }
    // Moves up to max of the oldest events to the end of out.
    uint64_t pop_batch(std::vector<Event>& out, uint64_t max) { return ring_.pop_into(out, max); }
    // pop_batch for the drain task: the events stay counted against the capacity until the batch task
    // has received them; what it has received since the last pop is released first. The count lives in
    // the ring, under this shard's mutex, so a push reads nothing more than before.
    uint64_t pop_for_hand_off(std::vector<Event>& out, uint64_t max) {
        ring_.release_handed_off(counters_->hand_off_received.exchange(0, std::memory_order_acquire));
        const uint64_t n = ring_.pop_into(out, max);
        ring_.count_handed_off(n);
        return n;
    }
    bool is_empty() const noexcept { return ring_.empty(); }

    // Where the shard's tasks stand, all under the mutex. An idle shard has no tasks at all: the push
    // that finds it Idle starts them (a run), the drain task parks when it finds the ring empty and the
    // next push wakes it, and once a parked run has had nothing to do for a while it ends and the shard
    // is Idle again. So an idle bus holds no tasks, however many shards it has.
    enum class RunState : uint8_t { Idle, Running, Parked };
    // What the pusher does after a push: nothing, wake the parked drain task, or start the tasks.
    enum class DrainWake : uint8_t { None, Wake, Start };

    RunState run_state() const noexcept { return run_state_; }
    void park_drain() noexcept { run_state_ = RunState::Parked; }
    // The run ends: the next push starts a new one.
    void end_run() noexcept { run_state_ = RunState::Idle; }
    // A parked drain task is to be woken by someone other than a push (shutdown): true when it was parked.
    bool unpark() noexcept {
        if (run_state_ != RunState::Parked) return false;
        run_state_ = RunState::Running;
        return true;
    }
    // Once after a push into a shard whose drain task is parked (Wake) or that has no tasks (Start).
    DrainWake take_drain_wake() noexcept {
        if (run_state_ == RunState::Running || ring_.empty()) [[likely]]
            return DrainWake::None;
        const bool idle = run_state_ == RunState::Idle;
        run_state_ = RunState::Running;
        return idle ? DrainWake::Start : DrainWake::Wake;
    }

private:
    // The push itself: takes a timestamp (consumed even when the ring refuses, so accepted timestamps
    // may have gaps), then moves the bytes into the ring, or leaves them with the caller (who releases
    // them) and counts a drop.
    bool push_or_refuse(Bytes& raw, uint64_t& ts) noexcept {
        ts = timestamps_.next_serialised();
        return store_or_refuse(raw, ts);
    }
    bool store_or_refuse(Bytes& raw, uint64_t ts) noexcept {
        if (ring_.full_for_push()) [[unlikely]] {
            // Hand-offs the batch task has received since the drain task last looked no longer count
            // (a parked drain task looks only after the next push).
            ring_.release_handed_off(counters_->hand_off_received.exchange(0, std::memory_order_acquire));
            if (ring_.full_for_push()) {
                bump(counters_->events_dropped);
                return false;
            }
        }
        store(raw, ts);
        return true;
    }
    void store(Bytes& raw, uint64_t ts) noexcept {
        ring_.push(Event{std::move(raw), ts, id_});
        bump(counters_->events_ingested);
    }
    // The producers' counters: every writer holds the shard's mutex, so a plain store suffices and
    // readers without the mutex still see whole values.
    static void bump(std::atomic<uint64_t>& counter) noexcept {
        counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }

    RingBuffer ring_;
    uint64_t capacity_;
    std::shared_ptr<ShardCounters> counters_;
    TimestampGenerator timestamps_;
    uint16_t id_;
    RunState run_state_ = RunState::Idle;
};

// A shard with its mutex, each on its own cache lines. Touch the shard, and the run fields below, only
// with the mutex held.
struct alignas(128) LockedShard {
    LockedShard(uint16_t id, uint64_t capacity) : shard(id, capacity) {}
    LockedShard(uint16_t id, uint64_t capacity, Event* slots, std::shared_ptr<void> owner,
                std::shared_ptr<ShardCounters> counters)
        : shard(id, capacity, slots, std::move(owner), std::move(counters)) {}
    alignas(128) SpinMutex mutex;
    alignas(128) Shard shard;
    // The current run of the shard's tasks: its number changes when a run starts and when it ends, so
    // a task of an ended run never touches the ring again. `drain_wake` wakes the run's drain task
    // when a push finds it parked (Shard::take_drain_wake).
    uint64_t run_id = 0;
    std::optional<rt::Notify> drain_wake;
    // The batch sizing of the shard, kept while the shard has no run so that the next run goes on
    // from it (on the heap: most shards of a large bus never have one).
    std::unique_ptr<AdaptiveBatcher> batcher;
};

// From this many shards on, the rings of a table share one mapping for their slots.
inline constexpr uint32_t kSharedSlotsFromShards = 64;

// Immutable snapshot of a bus's shards in table order. The shards of a table live in one block of
// memory and their counters in another (the pointers below share those blocks): a bus of tens of
// thousands of shards is made and released with a handful of allocations instead of several per shard.
struct ShardTable {
    std::vector<std::shared_ptr<LockedShard>> shards;
    std::vector<std::shared_ptr<ShardCounters>> counters;
    std::unordered_map<uint16_t, size_t> index;  // shard id -> position; kept only when ids are not positions
    bool ids_are_positions = false;              // shard i sits at position i: no map lookup needed

    // Shards with ids 0..num_shards-1 in that order, each with the given capacity.
    static std::shared_ptr<const ShardTable> build(uint16_t num_shards, uint64_t capacity);
};

}  // namespace qel::bus
