#pragma once
// A bounded ring of events. Head and tail only grow; slot k & mask holds the k-th stored event until it
// is taken out. A ring of capacity C holds at most C - 1 events. Not synchronised: the shard's mutex
// guards every use.

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "base/invariant.hpp"
#include "bus/event.hpp"

namespace qel::bus {

class RingBuffer {
public:
    explicit RingBuffer(uint64_t capacity) : capacity_(capacity), mask_(capacity - 1) {
        QEL_INVARIANT(capacity != 0 && (capacity & (capacity - 1)) == 0, "capacity must be a power of 2");
        QEL_INVARIANT(capacity >= 2, "capacity must be at least 2");
        slots_ = allocate(capacity);
    }
    // A ring whose slots lie in memory shared with other rings (capacity events from `slots` on),
    // kept alive by `owner`: a bus's shards take their slots from one mapping, released in one call
    // when the last of them goes instead of one free per ring. Without `slots` the ring allocates its own.
    RingBuffer(uint64_t capacity, Event* slots, std::shared_ptr<void> owner)
        : capacity_(capacity), mask_(capacity - 1), slots_(slots), slots_owner_(std::move(owner)) {
        QEL_INVARIANT(capacity != 0 && (capacity & (capacity - 1)) == 0, "capacity must be a power of 2");
        QEL_INVARIANT(capacity >= 2, "capacity must be at least 2");
        if (slots_ == nullptr) {
            slots_owner_.reset();
            slots_ = allocate(capacity);
        }
    }
    RingBuffer(const RingBuffer&) = delete;
    RingBuffer& operator=(const RingBuffer&) = delete;
    ~RingBuffer() {
        // Oldest first.
        for (uint64_t i = head_; i != tail_; ++i) slots_[i & mask_].~Event();
        if (!slots_owner_) std::free(slots_);
    }

    uint64_t capacity() const noexcept { return capacity_; }
    uint64_t head() const noexcept { return head_; }
    uint64_t tail() const noexcept { return tail_; }
    uint64_t len() const noexcept { return tail_ - head_; }
    bool empty() const noexcept { return head_ == tail_; }
    // Full counts the events taken out for a hand-off and not yet released, as well as those held.
    bool full() const noexcept { return tail_ - freed() >= capacity_ - 1; }
    // full() for a push: decided from the producer's own line while the ring is clearly not full, and
    // from the drain's line only near the bound.
    bool full_for_push() noexcept {
        if (tail_ - freed_seen_ < capacity_ - 1) [[likely]]
            return false;
        freed_seen_ = freed();
        return tail_ - freed_seen_ >= capacity_ - 1;
    }

    // Events taken out of the ring that still count against its capacity, until released.
    void count_handed_off(uint64_t n) noexcept { handed_off_ += n; }
    void release_handed_off(uint64_t n) noexcept { handed_off_ -= n < handed_off_ ? n : handed_off_; }
    uint64_t handed_off() const noexcept { return handed_off_; }

    // The slots must have room: the caller has checked !full(), or the ring holds at most capacity - 2.
    void push(Event&& e) noexcept {
        new (&slots_[tail_ & mask_]) Event(std::move(e));
        ++tail_;
        // The drain side touched the next slot last. Asking for its cache lines now lets the transfer
        // run before the next push, instead of that push stalling on it with the shard's mutex held.
        const char* next = reinterpret_cast<const char*>(&slots_[tail_ & mask_]);
        prefetchw(next);
        prefetchw(next + sizeof(Event) - 1);
    }

    // Takes the oldest event out; caller has checked !empty().
    Event pop() noexcept {
        Event& slot = slots_[head_ & mask_];
        Event e(std::move(slot));
        slot.~Event();
        ++head_;
        return e;
    }

    // Moves up to max of the oldest events to the end of out; returns how many.
    uint64_t pop_into(std::vector<Event>& out, uint64_t max) {
        const uint64_t n = max < len() ? max : len();
        if (n == 0) return 0;
        out.reserve(out.size() + n);
        // Straight from the slot into the list: the drain holds the shard's mutex for this loop, so
        // it does no more than one move per event.
        for (uint64_t i = 0; i < n; ++i) {
            Event& slot = slots_[(head_ + i) & mask_];
            out.emplace_back(std::move(slot));
            slot.~Event();
        }
        head_ += n;
        return n;
    }

private:
    // Slots are constructed when an event is stored and read only after that, so they need no
    // zeroing: left untouched, the pages of a ring cost memory only once slots are in use (a bus of
    // many small, idle rings stays small too).
    static Event* allocate(uint64_t capacity) {
        size_t bytes = 0;
        if (__builtin_mul_overflow(capacity, sizeof(Event), &bytes)) throw std::bad_alloc();
        auto* p = static_cast<Event*>(std::malloc(bytes));
        if (p == nullptr) throw std::bad_alloc();
        return p;
    }

    // A prefetch with intent to write, so that the line arrives owned rather than shared. Processors
    // without the instruction (cpuid says so) get a plain prefetch.
    static void prefetchw(const char* p) noexcept {
#if defined(__x86_64__)
        if (kHasPrefetchw) {
            asm volatile("prefetchw %0" ::"m"(*p));
            return;
        }
#endif
        __builtin_prefetch(p, 1, 3);
    }
#if defined(__x86_64__)
    static bool detect_prefetchw() noexcept {
        unsigned a = 0, b = 0, c = 0, d = 0;
        return __get_cpuid(0x80000001, &a, &b, &c, &d) && (c & (1u << 8)) != 0;
    }
    static inline const bool kHasPrefetchw = detect_prefetchw();
#endif

    // Slots freed for good: taken out and not counted as handed off. It only grows (a pop for a
    // hand-off moves events from held to handed off; a release or an eviction frees them).
    uint64_t freed() const noexcept { return head_ - handed_off_; }

    // The producer's line: what a push reads and writes.
    alignas(128) uint64_t tail_ = 0;
    uint64_t freed_seen_ = 0;  // freed() as a push last read it: never more than freed()
    uint64_t capacity_;
    uint64_t mask_;
    Event* slots_ = nullptr;
    std::shared_ptr<void> slots_owner_;  // set when the slots are shared memory (not this ring's malloc)
    // The drain's line.
    alignas(128) uint64_t head_ = 0;
    uint64_t handed_off_ = 0;
};

}  // namespace qel::bus
