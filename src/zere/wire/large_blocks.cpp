#include "zere/wire/large_blocks.hpp"

#include <sys/mman.h>

#include <array>
#include <bit>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include "platform/sys.hpp"

namespace qel::zere {

namespace {

// Sizes in (2^e, 2^(e+1)] fall in four classes of capacity 5, 6, 7 or 8 times 2^(e-2).
constexpr size_t kMinExp = 13;  // kPooledFrom is 2^14, the top of (2^13, 2^14]
static_assert(LargeBlocks::kPooledFrom == size_t{1} << (kMinExp + 1));
constexpr size_t kClasses = (LargeBlocks::kMaxShift - kMinExp) * 4;
constexpr size_t kPage = 4096;
// Small blocks are never committed ahead (prefault) nor for huge pages: a cache line's alignment does.
constexpr size_t kSmallAlign = 64;

struct Class {
    size_t index;
    size_t capacity;
};

Class class_of(size_t size) noexcept {
    const size_t e = static_cast<size_t>(std::bit_width(size - 1)) - 1;
    const size_t step = size_t{1} << (e - 2);
    const size_t steps = (size + step - 1) / step;  // 5 to 8
    return Class{(e - kMinExp) * 4 + (steps - 5), steps * step};
}

// The capacity of class `index` (its steps of a quarter of the lower power of two).
size_t capacity_at(size_t index) noexcept {
    const size_t e = index / 4 + kMinExp;
    return (index % 4 + 5) * (size_t{1} << (e - 2));
}

// Free blocks above kKeptLargest the pool can hold at once.
constexpr size_t kMostAbove = LargeBlocks::kKeptBytes / (LargeBlocks::kKeptLargest + 1);

uint8_t* allocate(size_t capacity, bool for_huge) {
    const bool huge = for_huge && capacity >= LargeBlocks::kHugeFrom;
    void* p = nullptr;
    const size_t align = huge ? LargeBlocks::kHugeAlign : capacity < LargeBlocks::kLargeFrom ? kSmallAlign : kPage;
    if (::posix_memalign(&p, align, capacity) != 0 || !p) throw std::bad_alloc();
    // Advice only: without huge pages (or on a kernel that does not know the advice) the block is
    // ordinary memory.
    if (huge) (void)::madvise(p, (capacity + kPage - 1) / kPage * kPage, MADV_HUGEPAGE);
    return static_cast<uint8_t*>(p);
}

}  // namespace

size_t LargeBlocks::capacity_of(size_t size) noexcept { return class_of(size).capacity; }

struct LargeBlocks::Shared {
    const pid_t owner_pid = platform::sys::pid();
    mutable std::mutex mu;
    // Plain blocks by class, then blocks for huge pages by class.
    std::array<std::vector<uint8_t*>, kClasses * 2> free;
    size_t free_bytes = 0;
    // The part of free_bytes in blocks above kKeptLargest (huge-page blocks only).
    size_t above_bytes = 0;
    // The part of free_bytes in blocks under kLargeFrom.
    size_t small_bytes = 0;
    uint64_t reused = 0;

    ~Shared() {
        for (auto& c : free)
            for (uint8_t* p : c) std::free(p);
    }

    // Takes the block back, or frees it when the pool is full (or this is a forked child). A block up
    // to kKeptLargest that finds the pool full lets go of free blocks above that size first.
    void give_back(uint8_t* p, Class c, bool huge) {
        std::array<uint8_t*, kMostAbove + 1> gone{};
        size_t n_gone = 0;
        if (platform::sys::pid() == owner_pid) {
            std::lock_guard lock(mu);
            auto& list = free[c.index + (huge ? kClasses : 0)];
            const size_t largest = huge ? LargeBlocks::kKeptBytes : LargeBlocks::kKeptLargest;
            const bool small = c.capacity < LargeBlocks::kLargeFrom;
            const size_t count = small ? LargeBlocks::kKeptPerSmallClass : LargeBlocks::kKeptPerClass;
            if (c.capacity <= largest && list.size() < count &&
                (!small || small_bytes + c.capacity <= LargeBlocks::kKeptSmallBytes)) {
                if (c.capacity <= LargeBlocks::kKeptLargest)
                    while (free_bytes + c.capacity > LargeBlocks::kKeptBytes && above_bytes > 0)
                        gone[n_gone++] = take_above();
                if (free_bytes + c.capacity <= LargeBlocks::kKeptBytes) {
                    list.push_back(p);
                    free_bytes += c.capacity;
                    if (c.capacity > LargeBlocks::kKeptLargest) above_bytes += c.capacity;
                    if (small) small_bytes += c.capacity;
                    p = nullptr;
                }
            }
        }
        // Outside the lock: giving a large block back to the system takes a while.
        for (size_t i = 0; i < n_gone; ++i) std::free(gone[i]);
        std::free(p);
    }

    // Removes the largest free block above kKeptLargest (there is one: above_bytes > 0); under the lock.
    uint8_t* take_above() {
        for (size_t i = kClasses * 2; i-- > kClasses;) {
            auto& list = free[i];
            if (list.empty()) continue;
            uint8_t* p = list.back();
            list.pop_back();
            const size_t cap = capacity_at(i - kClasses);
            free_bytes -= cap;
            above_bytes -= cap;
            return p;
        }
        return nullptr;
    }
};

LargeBlocks& LargeBlocks::shared() {
    static LargeBlocks* pool = new LargeBlocks();
    return *pool;
}

LargeBlocks::LargeBlocks() : shared_(std::make_shared<Shared>()) {}
LargeBlocks::~LargeBlocks() = default;

LargeBlocks::Block LargeBlocks::take_block(size_t size, bool huge) {
    if (size < kPooledFrom || size > (size_t{1} << kMaxShift) || platform::sys::pid() != shared_->owner_pid)
        return Block{std::make_shared_for_overwrite<uint8_t[]>(size == 0 ? 1 : size), size, false};
    const Class cls = class_of(size);
    uint8_t* block = nullptr;
    {
        std::lock_guard lock(shared_->mu);
        auto& c = shared_->free[cls.index + (huge ? kClasses : 0)];
        if (!c.empty()) {
            block = c.back();
            c.pop_back();
            shared_->free_bytes -= cls.capacity;
            if (cls.capacity > kKeptLargest) shared_->above_bytes -= cls.capacity;
            if (cls.capacity < kLargeFrom) shared_->small_bytes -= cls.capacity;
            ++shared_->reused;
        }
    }
    const bool reused = block != nullptr;
    if (!block) block = allocate(cls.capacity, huge);
    // The deleter holds the pool's state, so a block dropped after the pool object goes is still freed.
    return Block{
        std::shared_ptr<uint8_t[]>(block, [s = shared_, cls, huge](uint8_t* p) { s->give_back(p, cls, huge); }),
        cls.capacity, reused};
}

void LargeBlocks::prefault(uint8_t* p, size_t len) noexcept {
#ifdef MADV_POPULATE_WRITE
    // The advice wants a page-aligned start: the range is widened to whole pages (all inside the block,
    // whose start is page-aligned).
    const auto at = reinterpret_cast<uintptr_t>(p);
    const uintptr_t from = at / kPage * kPage;
    (void)::madvise(reinterpret_cast<void*>(from), len + (at - from), MADV_POPULATE_WRITE);
#else
    (void)p;
    (void)len;
#endif
}

size_t LargeBlocks::free_blocks() const {
    std::lock_guard lock(shared_->mu);
    size_t n = 0;
    for (const auto& c : shared_->free) n += c.size();
    return n;
}

size_t LargeBlocks::free_bytes() const {
    std::lock_guard lock(shared_->mu);
    return shared_->free_bytes;
}

void LargeBlocks::release_free() {
    std::array<std::vector<uint8_t*>, kClasses * 2> gone;
    {
        std::lock_guard lock(shared_->mu);
        gone.swap(shared_->free);
        shared_->free_bytes = 0;
        shared_->above_bytes = 0;
        shared_->small_bytes = 0;
    }
    for (auto& c : gone)
        for (uint8_t* p : c) std::free(p);
}

uint64_t LargeBlocks::reused() const {
    std::lock_guard lock(shared_->mu);
    return shared_->reused;
}

}  // namespace qel::zere
