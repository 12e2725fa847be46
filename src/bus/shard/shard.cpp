#include "bus/shard/shard.hpp"

#include <sched.h>

#include "base/thread_records.hpp"
#include "bus/shard/process_barrier.hpp"

namespace qel::bus {

constinit thread_local PushRecord* t_push_record = nullptr;

namespace {

// A thread's record goes back to the pool at its exit (never freed: a revoker may read the record of a
// lease holder that has just exited), naming no push under way.
void release_push_record(PushRecord& record) noexcept { record.in_push.store(nullptr, std::memory_order_release); }

// Spins briefly, then gives the processor away: what is waited for is a push a few instructions long,
// unless its thread lost its processor.
void backoff(uint32_t& spins) noexcept {
    if (++spins < 64) {
        RingBuffer::pause();
    } else {
        spins = 0;
        sched_yield();
    }
}

class LeaseLock {
public:
    explicit LeaseLock(std::atomic<bool>& mu) : mu_(mu) {
        uint32_t spins = 0;
        while (mu_.exchange(true, std::memory_order_acquire)) backoff(spins);
    }
    ~LeaseLock() { mu_.store(false, std::memory_order_release); }
    LeaseLock(const LeaseLock&) = delete;
    LeaseLock& operator=(const LeaseLock&) = delete;

private:
    std::atomic<bool>& mu_;
};

}  // namespace

PushRecord* register_push_record() { return &ThreadRecords<PushRecord>::acquire(t_push_record, release_push_record); }

void Shard::try_grant_lease() noexcept {
    PushLine& line = counters_->push;
    PushRecord* me = t_push_record;
    if (me == nullptr) return;
    // Without the process-wide barrier no lease is granted: a holder's push has no barrier of its own.
    if (!process_barrier_available()) {
        line.grant_after.store(PushLine::kLeaseAfterMax, std::memory_order_relaxed);
        return;
    }
    // Only when no lease change is under way: a grant may as well wait for the next run.
    if (line.lease_mu.exchange(true, std::memory_order_acquire)) return;
    PushWordValue cur = line.load();
    if ((cur.tail & kLeasedBit) == 0 && !line.revoke.load(std::memory_order_acquire)) {
        // The holder is named before the bit is set, so whoever sees the bit sees the holder.
        line.lease_owner.store(me, std::memory_order_release);
        if (!line.compare_exchange(cur, {cur.tail | kLeasedBit, cur.last_ts}))
            line.lease_owner.store(nullptr, std::memory_order_release);  // a push came between: no lease
    }
    line.lease_mu.store(false, std::memory_order_release);
}

void Shard::revoke_lease(bool by_pusher) noexcept {
    PushLine& line = counters_->push;
    LeaseLock lock(line.lease_mu);
    PushWordValue cur = line.load();
    if ((cur.tail & kLeasedBit) == 0) return;  // taken back already
    const PushRecord* holder = line.lease_owner.load(std::memory_order_acquire);
    // Every push of the holder that begins after the barrier sees `revoke` and leaves the word alone;
    // one that began before it is marked in the holder's record (the barrier makes the mark visible
    // here), and is waited for.
    line.revoke.store(true, std::memory_order_seq_cst);
    process_barrier();
    uint32_t spins = 0;
    while (holder != nullptr && holder->in_push.load(std::memory_order_acquire) == &line) backoff(spins);
    // No one else writes the word now (every other pusher waits for this lock first).
    while (!line.compare_exchange(cur, {cur.tail & ~kLeasedBit, cur.last_ts})) {
    }
    line.lease_owner.store(nullptr, std::memory_order_release);
    if (by_pusher) {
        const uint32_t after = line.grant_after.load(std::memory_order_relaxed);
        line.grant_after.store(after < PushLine::kLeaseAfterMax / 2 ? after * 2 : PushLine::kLeaseAfterMax,
                               std::memory_order_relaxed);
    }
    line.revoke.store(false, std::memory_order_seq_cst);
}

std::string IngestError::to_string() const {
    switch (kind) {
        case Kind::RingFull: return "backpressure: ring buffer full";
        case Kind::Sampled: return "event dropped due to sampling";
        case Kind::NoRoutableShard: return "event has no routable shard";
        case Kind::ShuttingDown: return "event bus is shutting down";
        case Kind::Serialization: return "serialization error: " + detail;
    }
    return {};
}

Shard::Shard(uint16_t id, uint64_t capacity) : Shard(id, capacity, nullptr, nullptr, nullptr) {}

Shard::Shard(uint16_t id, uint64_t capacity, RingBuffer::Slot* slots, std::shared_ptr<void> owner,
             std::shared_ptr<ShardCounters> counters)
    : counters_(counters ? std::move(counters) : std::make_shared<ShardCounters>()),
      ring_(capacity, counters_->push, slots, std::move(owner)),
      capacity_(capacity),
      id_(id) {}

Result<IngestResult, IngestError> Shard::refused(BackpressureMode mode, uint16_t shard_id, Bytes raw,
                                                 uint64_t* evicted) {
    using K = BackpressureMode::Kind;
    switch (mode.kind) {
        case K::DropNewest:
        case K::FailProducer: return std::unexpected(IngestError::ring_full());
        case K::Sample: return std::unexpected(IngestError::sampled());
        case K::DropOldest: {
            // The oldest event still in the ring makes room; the refused attempt's drop stands for the
            // eviction (one drop in all), and the evicted event's fate is settled. When the ring itself is
            // empty, what fills the capacity is on its way to the adapter and cannot be evicted: the event
            // goes in all the same (the slots have room), so a DropOldest push never fails.
            if (!ring_.empty()) {
                (void)ring_.pop();
                counters_->events_settled.fetch_add(1, std::memory_order_relaxed);
                if (evicted != nullptr) ++*evicted;
            } else {
                counters_->events_dropped.store(counters_->events_dropped.load(std::memory_order_relaxed) - 1,
                                                std::memory_order_relaxed);
            }
            // The freed slot is not announced to producers (freed_seen stays), so it is still there.
            const uint64_t ts = store_past_hand_offs(raw);
            return IngestResult{shard_id, ts};
        }
    }
    return std::unexpected(IngestError::ring_full());
}

namespace {

// `n` objects of type T made in one allocation and destroyed together with it.
template <class T>
class Block {
public:
    explicit Block(size_t n)
        : storage_(static_cast<T*>(::operator new (n * sizeof(T), std::align_val_t{alignof(T)}))) {}
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    ~Block() {
        for (size_t i = made_; i-- > 0;) storage_[i].~T();
        ::operator delete (storage_, std::align_val_t{alignof(T)});
    }
    // Constructs the next object in place; the objects are made in order.
    template <class... A>
    T* emplace(A&&... args) {
        T* p = new (storage_ + made_) T(std::forward<A>(args)...);
        ++made_;
        return p;
    }

private:
    T* storage_;
    size_t made_ = 0;
};

}  // namespace

std::shared_ptr<const ShardTable> ShardTable::build(uint16_t num_shards, uint64_t capacity) {
    auto t = std::make_shared<ShardTable>();
    t->shards.reserve(num_shards);
    t->counters.reserve(num_shards);
    // The slots of every ring of the table in one mapping where there are many: a bus of tens of
    // thousands of shards makes and releases it in one call each (one allocation per ring made the
    // release of such a bus spend most of its time in the allocator's bookkeeping). A few large rings
    // gain nothing from it and map their own.
    std::shared_ptr<void> slots =
        num_shards >= kSharedSlotsFromShards ? RingBuffer::map_slots(capacity, num_shards) : nullptr;
    // The counters outlive the shards when the bus's statistics are still held, so they have a block
    // of their own.
    auto counters = std::make_shared<Block<ShardCounters>>(num_shards);
    auto shards = std::make_shared<Block<LockedShard>>(num_shards);
    for (uint32_t i = 0; i < num_shards; ++i) {
        std::shared_ptr<ShardCounters> c(counters, counters->emplace());
        LockedShard* s =
            slots ? shards->emplace(static_cast<uint16_t>(i), capacity,
                                    static_cast<RingBuffer::Slot*>(slots.get()) + uint64_t{i} * capacity, slots, c)
                  : shards->emplace(static_cast<uint16_t>(i), capacity, nullptr, nullptr, c);
        t->counters.push_back(std::move(c));
        t->shards.emplace_back(shards, s);
    }
    t->ids_are_positions = true;
    return t;
}

}  // namespace qel::bus
