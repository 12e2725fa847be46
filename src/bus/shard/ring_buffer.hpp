#pragma once
// A bounded ring of events that many producers fill without a lock and one drain empties.
//
// Head and tail only grow; slot k & mask holds the k-th stored event until it is taken out. A ring of
// capacity C holds at most C - 1 events. A push takes its slot and its timestamp together with one
// compare-and-swap of the push word (tail and last timestamp side by side), so slots are taken in
// timestamp order; it then writes the event into the slot and publishes it through the slot's
// sequence. The taking side (pop, eviction) serialises on the shard's mutex and takes only published
// slots, in order. Producers never read head: they judge room from `freed_seen`, a copy of how far
// the slots are free that only the mutex holders advance.

#if defined(__x86_64__)
#include <cpuid.h>
#endif
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "base/invariant.hpp"
#include "bus/event.hpp"

namespace qel::bus {

// The last two are 16 bytes side by side, changed together by one compare-and-swap.
struct PushWordValue {
    uint64_t tail = 0;     // events ever stored in the ring (its write counter), with kLeasedBit
    uint64_t last_ts = 0;  // the last timestamp handed out
};

// Set in the push word's tail while one thread holds the shard's lease (PushLine): that thread alone
// writes the word, with plain stores; every other pusher first takes the lease back.
inline constexpr uint64_t kLeasedBit = uint64_t{1} << 63;

// A pushing thread's record: which push line it is writing under a lease right now. Records are
// never freed (a thread that exits gives its record back for the next thread), so a revoker may read
// one at any time.
struct alignas(64) PushRecord {
    std::atomic<const void*> in_push{nullptr};
    // The thread's runs of pushes in a row into one shard, nobody else's between them (a push whose
    // slot follows the thread's last one there), by the push line's address. Kept here rather than on
    // the shard's line, which producers sharing a shard would otherwise write on every push.
    struct Run {
        const void* line = nullptr;
        uint64_t next_tail = 0;
        uint32_t count = 0;
    };
    static constexpr size_t kRuns = 16;
    alignas(64) Run runs[kRuns];
    Run& run_of(const void* line) noexcept { return runs[(reinterpret_cast<uintptr_t>(line) >> 7) % kRuns]; }
};
// The calling thread's record, or nullptr before its first push.
extern constinit thread_local PushRecord* t_push_record;
PushRecord* register_push_record();

// What every push reads and writes, alone on its cache lines: the push word and the producers' view
// of the free slots. Held in the shard's counters (its tail is the shard's count of ingested events,
// which outlives the ring while the bus's statistics are held).
struct alignas(128) PushLine {
    [[gnu::always_inline]] PushWordValue load() const noexcept {
        // The halves may be read torn; a compare-and-swap from a torn value fails and returns the
        // whole one.
        return {__atomic_load_n(&word_[0], __ATOMIC_ACQUIRE), __atomic_load_n(&word_[1], __ATOMIC_ACQUIRE)};
    }
    uint64_t tail() const noexcept { return __atomic_load_n(&word_[0], __ATOMIC_SEQ_CST) & ~kLeasedBit; }
    bool leased() const noexcept { return (__atomic_load_n(&word_[0], __ATOMIC_SEQ_CST) & kLeasedBit) != 0; }
    // The lease holder's update of the word: no other thread writes it meanwhile.
    [[gnu::always_inline]] void store_leased(uint64_t tail, uint64_t last_ts) noexcept {
        __atomic_store_n(&word_[1], last_ts, __ATOMIC_RELAXED);
        __atomic_store_n(&word_[0], tail | kLeasedBit, __ATOMIC_RELEASE);
    }
    uint64_t last_ts() const noexcept { return __atomic_load_n(&word_[1], __ATOMIC_ACQUIRE); }
    // Sequentially consistent: a push that reads the drain's state after it compares it with a drain
    // that parks and then reads the tail (one of the two sees the other).
    bool compare_exchange(PushWordValue& expected, PushWordValue desired) noexcept {
#if defined(__x86_64__)
        bool ok;
        asm volatile("lock cmpxchg16b %1"
                     : "=@ccz"(ok), "+m"(word_), "+a"(expected.tail), "+d"(expected.last_ts)
                     : "b"(desired.tail), "c"(desired.last_ts)
                     : "memory");
        return ok;
#else
        unsigned __int128 exp = (static_cast<unsigned __int128>(expected.last_ts) << 64) | expected.tail;
        const unsigned __int128 des = (static_cast<unsigned __int128>(desired.last_ts) << 64) | desired.tail;
        auto* p = reinterpret_cast<unsigned __int128*>(word_);
        const bool ok = __atomic_compare_exchange_n(p, &exp, des, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
        expected = {static_cast<uint64_t>(exp), static_cast<uint64_t>(exp >> 64)};
        return ok;
#endif
    }

    // Slots below freed_seen + capacity - 1 may be taken: freed_seen never exceeds the number of
    // slots truly free for good (taken out and no longer counted as handed off).
    std::atomic<uint64_t> freed_seen{0};

    // The lease. A shard that one thread pushes into alone, many times in a row, is leased to that
    // thread: its pushes then store the word instead of swapping it (a locked instruction, which also
    // waits for the previous push's slot write to land). Granted with lease_mu held; taken back by
    // the next other pusher (or a drain task that parks), which raises `revoke`, waits until the
    // holder is outside its push, and clears kLeasedBit.
    std::atomic<const PushRecord*> lease_owner{nullptr};
    std::atomic<bool> revoke{false};
    std::atomic<bool> lease_mu{false};
    // The run of pushes in a row (PushRecord::runs) that earns a lease, doubled each time another
    // pusher had to take one back.
    std::atomic<uint32_t> grant_after{kFirstLeaseAfter};
    static constexpr uint32_t kFirstLeaseAfter = 256;
    static constexpr uint32_t kLeaseAfterMax = 1u << 24;

private:
    alignas(16) uint64_t word_[2] = {0, 0};
};

class RingBuffer {
public:
    // One slot: the event and the sequence that publishes it (position + 1 once the event at that
    // position is written). A slot fills one 64-byte line, so producers writing neighbouring slots do
    // not share a line.
    struct alignas(64) Slot {
        alignas(Event) unsigned char storage[sizeof(Event)];
        std::atomic<uint64_t> seq;
        Event& event() noexcept { return *std::launder(reinterpret_cast<Event*>(storage)); }
    };

    // A ring whose slots lie in memory shared with other rings (capacity slots from `slots` on, zero
    // filled), kept alive by `owner`: a bus's shards take their slots from one mapping, released in
    // one call when the last of them goes. Without `slots` the ring maps its own.
    RingBuffer(uint64_t capacity, PushLine& line, Slot* slots = nullptr, std::shared_ptr<void> owner = nullptr)
        : capacity_(capacity), mask_(capacity - 1), line_(&line), slots_(slots), slots_owner_(std::move(owner)) {
        QEL_INVARIANT(capacity != 0 && (capacity & (capacity - 1)) == 0, "capacity must be a power of 2");
        QEL_INVARIANT(capacity >= 2, "capacity must be at least 2");
        if (slots_ == nullptr) {
            slots_owner_ = map_slots(capacity);
            slots_ = static_cast<Slot*>(slots_owner_.get());
        }
        head_ = line_->tail();
        line_->freed_seen.store(head_, std::memory_order_release);
        if (capacity * sizeof(Slot) < kHugePage) populated_ = capacity;
    }
    RingBuffer(const RingBuffer&) = delete;
    RingBuffer& operator=(const RingBuffer&) = delete;
    ~RingBuffer() {
        // Oldest first. No push is under way when the ring goes (its owners are gone), so every slot
        // between head and tail is published; one that is not holds no event.
        const uint64_t tail = line_->tail();
        for (uint64_t i = head_; i != tail; ++i)
            if (published(i)) slots_[i & mask_].event().~Event();
    }

    // Slots for `capacity` events of each of `rings` rings in one anonymous mapping, zero filled. Its
    // pages cost memory only once slots are in use. nullptr when the mapping cannot be made.
    static std::shared_ptr<void> map_slots(uint64_t capacity, uint64_t rings = 1) {
        size_t bytes = 0;
        if (__builtin_mul_overflow(rings * capacity, sizeof(Slot), &bytes)) return nullptr;
        void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) return nullptr;
        // Large rings take their pages 2 MiB at a time where the system allows it: a fresh ring of
        // small pages faults once every 64 slots while producers first go round it, which costs a
        // push more than the push itself. A ring smaller than such a page keeps small pages (a bus of
        // many small rings would otherwise hold memory for slots it never uses).
        if (capacity * sizeof(Slot) >= kHugePage) (void)::madvise(p, bytes, MADV_HUGEPAGE);
        return std::shared_ptr<void>(p, [bytes](void* q) { ::munmap(q, bytes); });
    }

    uint64_t capacity() const noexcept { return capacity_; }
    uint64_t head() const noexcept { return head_; }
    uint64_t tail() const noexcept { return line_->tail(); }
    // Events held, counting slots taken by pushes still writing them.
    uint64_t len() const noexcept { return tail() - head_; }
    bool empty() const noexcept { return tail() == head_; }
    // Full counts the events taken out for a hand-off and not yet released, as well as those held.
    bool full() const noexcept { return tail() - freed() >= capacity_ - 1; }

    // Events taken out of the ring that still count against its capacity, until released.
    void count_handed_off(uint64_t n) noexcept { handed_off_ += n; }
    void release_handed_off(uint64_t n) noexcept { handed_off_ -= n < handed_off_ ? n : handed_off_; }
    uint64_t handed_off() const noexcept { return handed_off_; }
    // Tells producers how far the slots are free (with the mutex held; it only grows).
    void publish_freed() noexcept { line_->freed_seen.store(freed(), std::memory_order_release); }

    // Part of the slots to fault in ahead of the producers.
    struct Span {
        void* at = nullptr;
        size_t bytes = 0;
    };
    // With the mutex held: the next part of a large ring's slots to fault in before producers first
    // reach them, claimed once, or nothing when the slots ahead are in already (or the ring is small,
    // or has been round once). The drain task faults it in (populate) without the mutex, so that
    // producers going round a fresh ring do not stop at every page.
    std::optional<Span> claim_populate() noexcept {
        if (populated_ >= capacity_) return std::nullopt;
        const uint64_t tail_now = tail();
        if (tail_now >= capacity_) {  // round once: every slot is in
            populated_ = capacity_;
            return std::nullopt;
        }
        if (populated_ >= tail_now + kPopulateAhead) return std::nullopt;
        const uint64_t from = populated_;
        populated_ = std::min(capacity_, from + kPopulateChunk);
        return Span{&slots_[from], (populated_ - from) * sizeof(Slot)};
    }
    // Faults in a claimed span, writable, leaving its contents as they are (a push may be writing
    // there meanwhile). A system without the call leaves the faults to the producers.
    static void populate(const Span& span) noexcept {
#ifdef MADV_POPULATE_WRITE
        (void)::madvise(span.at, span.bytes, MADV_POPULATE_WRITE);
#else
        (void)span;
#endif
    }

    // Writes the event into the slot of `pos`, a position its caller took from the push word, and
    // publishes it.
    [[gnu::always_inline]] void publish(uint64_t pos, Event&& e) noexcept {
        Slot& slot = slots_[pos & mask_];
        new (slot.storage) Event(std::move(e));
        slot.seq.store(pos + 1, std::memory_order_release);
        // The drain touched the next slot last. Asking for its line now lets the transfer run before
        // the next push into this ring, instead of that push stalling on it.
        prefetchw(reinterpret_cast<const char*>(&slots_[(pos + 1) & mask_]));
    }
    bool published(uint64_t pos) const noexcept {
        return slots_[pos & mask_].seq.load(std::memory_order_acquire) == pos + 1;
    }

    // Takes the oldest event out; caller has checked !empty(). A push still writing it is waited for.
    Event pop() noexcept {
        while (!published(head_)) pause();
        Event& slot = slots_[head_ & mask_].event();
        Event e(std::move(slot));
        slot.~Event();
        ++head_;
        return e;
    }

    // Moves up to max of the oldest published events to the end of out; returns how many. It stops
    // at the first slot whose push is still writing it.
    uint64_t pop_into(std::vector<Event>& out, uint64_t max) {
        const uint64_t held = len();
        const uint64_t n = max < held ? max : held;
        if (n == 0) return 0;
        out.reserve(out.size() + n);
        uint64_t i = 0;
        for (; i < n; ++i) {
            const uint64_t pos = head_ + i;
            if (!published(pos)) break;
            Event& slot = slots_[pos & mask_].event();
            out.emplace_back(std::move(slot));
            slot.~Event();
        }
        head_ += i;
        return i;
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

    static void pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }

private:
    // Slots freed for good: taken out and not counted as handed off. It only grows (a pop for a
    // hand-off moves events from held to handed off; a release or an eviction frees them).
    uint64_t freed() const noexcept { return head_ - handed_off_; }

    static constexpr uint64_t kHugePage = 2u << 20;
    // Slots of a fresh large ring faulted in ahead of the tail, one chunk (2 MiB) at a time.
    static constexpr uint64_t kPopulateChunk = kHugePage / sizeof(Slot);
    static constexpr uint64_t kPopulateAhead = 4 * kPopulateChunk;

    uint64_t capacity_;
    uint64_t mask_;
    PushLine* line_;
    Slot* slots_ = nullptr;
    std::shared_ptr<void> slots_owner_;
    // The taking side's line.
    alignas(128) uint64_t head_ = 0;
    uint64_t handed_off_ = 0;
    uint64_t populated_ = 0;  // slots from 0 claimed for faulting in; a small ring starts at capacity
};

}  // namespace qel::bus
