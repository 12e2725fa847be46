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

// Per-shard counters. The push line is the producers' (its tail is the count of events the shard
// stored); events_dropped is advanced with the shard's mutex held; the shard's batch task advances the
// others on lines of their own. Statistics readers load them all.
struct ShardCounters {
    PushLine push;
    alignas(128) std::atomic<uint64_t> events_dropped{0};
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

    // Events stored in the shard's ring, ever: its tail. An event counts from the moment its push took
    // its slot, before the push returns.
    uint64_t events_ingested() const noexcept { return push.tail(); }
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

// A shard's pushes run on the producers' threads without its mutex while its ring has clear room
// (store_fast); everything else (a push that finds the ring full, pops, evictions, the run state's
// changes) runs with the mutex of its LockedShard held. Used alone (tests), a shard needs no lock at all.
class Shard {
public:
    Shard(uint16_t id, uint64_t capacity);
    // A shard whose ring takes its capacity slots from `slots` (zero filled), memory kept alive by
    // `owner`, and whose counters are `counters` (a table's shards keep theirs in one block).
    Shard(uint16_t id, uint64_t capacity, RingBuffer::Slot* slots, std::shared_ptr<void> owner,
          std::shared_ptr<ShardCounters> counters);

    uint16_t id() const noexcept { return id_; }
    uint64_t capacity() const noexcept { return capacity_; }
    const std::shared_ptr<ShardCounters>& counters() const noexcept { return counters_; }
    const RingBuffer& ring() const noexcept { return ring_; }
    // The last timestamp handed out (0 before the first).
    uint64_t last_timestamp() const noexcept { return counters_->push.last_ts(); }

    // Stores the bytes and returns their timestamp, or RingFull (counted in events_dropped).
    Result<uint64_t, IngestError> try_push(Bytes raw) {
        uint64_t ts = 0;
        if (store_fast(raw, ts) || store_or_refuse(raw, ts)) return ts;
        return std::unexpected(IngestError::ring_full());
    }
    // try_push under a back-pressure mode; shard_id is the id reported in the result. Under DropOldest
    // an event evicted to make room is counted in the shard's events_dropped and, when `evicted` is
    // given, added to *evicted so that the bus can count it too.
    Result<IngestResult, IngestError> push_with_backpressure(BackpressureMode mode, uint16_t shard_id, Bytes raw,
                                                             uint64_t* evicted = nullptr) {
        uint64_t ts = 0;
        if (store_fast(raw, ts)) [[likely]]
            return IngestResult{shard_id, ts};
        return push_locked(mode, shard_id, std::move(raw), evicted);
    }

    // The push without the mutex: true with *ts set when the ring had clear room and took the bytes.
    // Otherwise nothing happened (no timestamp taken, the bytes still the caller's): the caller takes
    // the mutex and calls push_locked. Safe from any number of threads at once.
    [[gnu::always_inline]] bool store_fast(Bytes& raw, uint64_t& ts) noexcept {
        const auto t = take(1, Room::Clear);
        if (!t) [[unlikely]]
            return false;
        ring_.publish(t->pos, Event{std::move(raw), t->first_ts, id_});
        ts = t->first_ts;
        return true;
    }
    // The push after store_fast found no clear room, with the mutex held: what push_with_backpressure
    // does, deciding room from where the slots truly stand.
    Result<IngestResult, IngestError> push_locked(BackpressureMode mode, uint16_t shard_id, Bytes raw,
                                                  uint64_t* evicted) {
        uint64_t ts = 0;
        if (store_or_refuse(raw, ts)) return IngestResult{shard_id, ts};
        return refused(mode, shard_id, std::move(raw), evicted);
    }
    // store_fast for the events of `run` from `from` on, as one step: as many as the ring has clear
    // room for take consecutive slots and consecutive timestamps (the clock read once for them all),
    // in run order. Returns how many were stored; the rest are left for push_locked.
    template <class Run>
    size_t store_run_fast(Run& run, size_t from) noexcept {
        const size_t want = run.size() - from;
        if (want == 0) return 0;
        const auto t = take(want, Room::Clear);
        if (!t) return 0;
        for (uint64_t k = 0; k < t->count; ++k)
            ring_.publish(t->pos + k, Event{std::move(run[from + k]), t->first_ts + k, id_});
        return t->count;
    }
    // What a full ring means under each mode, after store_or_refuse refused `raw` (and counted the
    // drop), with the mutex held.
    Result<IngestResult, IngestError> refused(BackpressureMode mode, uint16_t shard_id, Bytes raw, uint64_t* evicted);
    // Moves up to max of the oldest events to the end of out.
    uint64_t pop_batch(std::vector<Event>& out, uint64_t max) {
        const uint64_t n = ring_.pop_into(out, max);
        ring_.publish_freed();
        return n;
    }
    // pop_batch for the drain task: the events stay counted against the capacity until the batch task
    // has received them; what it has received since the last pop is released first.
    uint64_t pop_for_hand_off(std::vector<Event>& out, uint64_t max) {
        ring_.release_handed_off(counters_->hand_off_received.exchange(0, std::memory_order_acquire));
        const uint64_t n = ring_.pop_into(out, max);
        ring_.count_handed_off(n);
        ring_.publish_freed();
        return n;
    }
    // The next part of a fresh large ring to fault in ahead of the producers (RingBuffer::claim_populate).
    std::optional<RingBuffer::Span> claim_populate() noexcept { return ring_.claim_populate(); }
    // No event held, none being written.
    bool is_empty() const noexcept { return ring_.empty(); }

    // Where the shard's tasks stand; changed only with the mutex held, read by pushes without it. An
    // idle shard has no tasks at all: the push that finds it Idle starts them (a run), the drain task
    // parks when it finds the ring empty and the next push wakes it, and once a parked run has had
    // nothing to do for a while it ends and the shard is Idle again. So an idle bus holds no tasks,
    // however many shards it has.
    enum class RunState : uint8_t { Idle, Running, Parked };
    // What the pusher does after a push: nothing, wake the parked drain task, or start the tasks.
    enum class DrainWake : uint8_t { None, Wake, Start };

    RunState run_state() const noexcept { return run_state_.load(std::memory_order_seq_cst); }
    // After a push without the mutex: whether its drain task may need it (not Running). Such a push
    // takes the mutex and calls take_drain_wake. The read follows the push's compare-and-swap, and a
    // drain that parks reads the tail after it marks itself parked, so one of the two sees the other.
    bool drain_may_need_wake() const noexcept { return run_state() != RunState::Running; }
    // The drain task found the ring empty and parks; false (and still Running) when an event arrived
    // meanwhile: a push that saw Running before this is in the tail read here.
    bool park_drain() noexcept {
        run_state_.store(RunState::Parked, std::memory_order_seq_cst);
        // A lease holder's push stores the tail without a barrier before it reads the drain state;
        // taking the lease back (through a barrier on every thread) makes the read below see it.
        if (counters_->push.leased()) [[unlikely]]
            revoke_lease(/*by_pusher=*/false);
        if (ring_.empty()) return true;
        run_state_.store(RunState::Running, std::memory_order_seq_cst);
        return false;
    }
    // The run ends: the next push starts a new one.
    void end_run() noexcept { run_state_.store(RunState::Idle, std::memory_order_seq_cst); }
    // A parked drain task is to be woken by someone other than a push (shutdown): true when it was parked.
    bool unpark() noexcept {
        if (run_state() != RunState::Parked) return false;
        run_state_.store(RunState::Running, std::memory_order_seq_cst);
        return true;
    }
    // Once after a push into a shard whose drain task is parked (Wake) or that has no tasks (Start).
    DrainWake take_drain_wake() noexcept {
        const RunState state = run_state();
        if (state == RunState::Running || ring_.empty()) [[likely]]
            return DrainWake::None;
        run_state_.store(RunState::Running, std::memory_order_seq_cst);
        return state == RunState::Idle ? DrainWake::Start : DrainWake::Wake;
    }

private:
    // The push with the mutex held: takes a timestamp (consumed even when the ring refuses, so accepted
    // timestamps may have gaps), then stores the bytes, or leaves them with the caller (who releases
    // them) and counts a drop. Room is decided from the slots themselves, and producers are told of it.
    bool store_or_refuse(Bytes& raw, uint64_t& ts) noexcept {
        // Hand-offs the batch task has received since the drain task last looked no longer count (a
        // parked drain task looks only after the next push).
        ring_.release_handed_off(counters_->hand_off_received.exchange(0, std::memory_order_acquire));
        ring_.publish_freed();
        if (store_fast(raw, ts)) return true;
        // Full: the timestamp is consumed all the same.
        ts = take(0, Room::Unchecked)->first_ts;
        bump(counters_->events_dropped);
        return false;
    }
    // Stores the bytes in a slot that is free though the capacity counts it (the events filling the
    // capacity are on their way to the adapter), with the mutex held; producers are held off by
    // freed_seen, so the slot is there.
    uint64_t store_past_hand_offs(Bytes& raw) noexcept {
        const auto t = take(1, Room::Unchecked);
        ring_.publish(t->pos, Event{std::move(raw), t->first_ts, id_});
        return t->first_ts;
    }
    // Slots and timestamps taken together from the push word: `count` slots from `pos` on, stamped
    // first_ts, first_ts + 1, ... in slot order (with no slot, one timestamp was taken).
    struct Taken {
        uint64_t pos;
        uint64_t first_ts;
        uint64_t count;
    };
    // Whether a take keeps within the room producers may use (freed_seen), or takes the slots anyway
    // (a lock holder that knows they are free).
    enum class Room : uint8_t { Clear, Unchecked };
    // Takes up to `want` consecutive slots (0: only a timestamp) and as many timestamps in one step,
    // the clock read once for them: with one compare-and-swap of the push word, or, by the thread that
    // holds the shard's lease, with plain stores. With Room::Clear it takes as many as the room allows
    // and nothing when there is none. A run whose last timestamp would come near the end of the
    // timestamp space takes one slot, so that the guard of each single timestamp applies.
    [[gnu::always_inline]] std::optional<Taken> take(uint64_t want, Room room) noexcept {
        PushLine& line = counters_->push;
        // Only the thread the lease names looks further (it named itself, so it sees its own grant).
        if (PushRecord* me = t_push_record; me != nullptr && line.lease_owner.load(std::memory_order_relaxed) == me) {
            // The holder's push: marked as under way before it looks at the lease (a revoker raises
            // `revoke`, forces a barrier on every thread, then waits for the mark to go), `revoke`
            // read before the word.
            me->in_push.store(&line, std::memory_order_relaxed);
            std::atomic_signal_fence(std::memory_order_seq_cst);
            if (!line.revoke.load(std::memory_order_acquire)) {
                const PushWordValue cur = line.load();
                if ((cur.tail & kLeasedBit) != 0 && line.lease_owner.load(std::memory_order_acquire) == me) [[likely]] {
                    const uint64_t tail = cur.tail & ~kLeasedBit;
                    std::optional<Taken> t = next_take(tail, cur.last_ts, want, room);
                    if (t) line.store_leased(tail + t->count, t->count == 0 ? t->first_ts : t->first_ts + t->count - 1);
                    me->in_push.store(nullptr, std::memory_order_release);
                    // The drain-state read that follows a push comes after the word's stores (a
                    // parking drain task takes the lease back first, through the barrier).
                    std::atomic_signal_fence(std::memory_order_seq_cst);
                    return t;
                }
            }
            me->in_push.store(nullptr, std::memory_order_release);
        }
        return take_shared(want, room);
    }
    // The slots and timestamps a take gets from the word's tail and last timestamp (nullopt: no room).
    [[gnu::always_inline]] std::optional<Taken> next_take(uint64_t tail, uint64_t last_ts, uint64_t want,
                                                          Room room) const noexcept {
        const uint64_t elapsed = timestamps_.elapsed_now();
        uint64_t n = want;
        if (room == Room::Clear) {
            const uint64_t used = tail - counters_->push.freed_seen.load(std::memory_order_acquire);
            if (used >= capacity_ - 1) [[unlikely]]
                return std::nullopt;
            n = std::min(want, capacity_ - 1 - used);
        }
        const uint64_t first = TimestampGenerator::next_after(last_ts, elapsed);
        if (n > 1 && first > UINT64_MAX - n) [[unlikely]]
            n = 1;
        return Taken{tail, first, n};
    }
    // The take of a shard that is not leased to the caller: one compare-and-swap, after taking the
    // lease back from its holder when there is one.
    [[gnu::always_inline]] std::optional<Taken> take_shared(uint64_t want, Room room) noexcept {
        PushLine& line = counters_->push;
        PushWordValue cur = line.load();
        for (;;) {
            if ((cur.tail & kLeasedBit) != 0) [[unlikely]] {
                revoke_lease(/*by_pusher=*/true);
                cur = line.load();
                continue;
            }
            const std::optional<Taken> t = next_take(cur.tail, cur.last_ts, want, room);
            if (!t) [[unlikely]]
                return std::nullopt;
            const uint64_t last = t->count == 0 ? t->first_ts : t->first_ts + t->count - 1;
            if (line.compare_exchange(cur, {cur.tail + t->count, last})) [[likely]] {
                note_pusher(line, cur.tail, t->count);
                return t;
            }
            RingBuffer::pause();
        }
    }
    // Counts the caller's pushes in a row; a long enough run earns it the lease.
    // `tail` is where the caller's slots began and `n` how many it took.
    [[gnu::always_inline]] void note_pusher(PushLine& line, uint64_t tail, uint64_t n) noexcept {
        PushRecord* me = t_push_record;
        if (me == nullptr) [[unlikely]]
            me = register_push_record();
        PushRecord::Run& run = me->run_of(&line);
        const bool on = run.line == &line && run.next_tail == tail;
        run.line = &line;
        run.next_tail = tail + n;
        if (!on) {
            run.count = 0;
            return;
        }
        if (++run.count >= line.grant_after.load(std::memory_order_relaxed)) [[unlikely]] {
            run.count = 0;
            try_grant_lease();
        }
    }
    void try_grant_lease() noexcept;

public:
    // Takes the shard's lease back from the thread holding it (if any): after this, until a new grant,
    // every push swaps the word. `by_pusher`: another thread wants to push (the next grant then needs
    // a longer run), else the drain task is parking.
    void revoke_lease(bool by_pusher) noexcept;

private:
    // The counters advanced with the mutex held: a plain store suffices and readers without the mutex
    // still see whole values.
    static void bump(std::atomic<uint64_t>& counter) noexcept {
        counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }

    std::shared_ptr<ShardCounters> counters_;  // before the ring, which reads its push line to the end
    RingBuffer ring_;
    uint64_t capacity_;
    TimestampGenerator timestamps_;
    uint16_t id_;
    alignas(64) std::atomic<RunState> run_state_{RunState::Idle};
};

// A shard with its mutex, each on its own cache lines. Touch the shard, and the run fields below, only
// with the mutex held.
struct alignas(128) LockedShard {
    LockedShard(uint16_t id, uint64_t capacity) : shard(id, capacity) {}
    LockedShard(uint16_t id, uint64_t capacity, RingBuffer::Slot* slots, std::shared_ptr<void> owner,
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
