#include "zere/wire/large_blocks.hpp"

#include <sys/mman.h>

#include <bit>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include "platform/sys.hpp"

namespace qel::zere {

namespace {

// Sizes in (2^e, 2^(e+1)] fall in four classes of capacity 5, 6, 7 or 8 times 2^(e-2).
constexpr size_t kMinExp = 15;  // kPooledFrom is 2^16, the top of (2^15, 2^16]
constexpr size_t kClasses = (LargeBlocks::kMaxShift - kMinExp) * 4;
constexpr size_t kPage = 4096;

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

uint8_t* allocate(size_t capacity, bool for_huge) {
    const bool huge = for_huge && capacity >= LargeBlocks::kHugeFrom;
    void* p = nullptr;
    if (::posix_memalign(&p, huge ? LargeBlocks::kHugeAlign : kPage, capacity) != 0 || !p) throw std::bad_alloc();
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
    uint64_t reused = 0;

    ~Shared() {
        for (auto& c : free)
            for (uint8_t* p : c) std::free(p);
    }

    // Takes the block back, or frees it when the pool is full (or this is a forked child).
    void give_back(uint8_t* p, Class c, bool huge) {
        if (platform::sys::pid() == owner_pid) {
            std::lock_guard lock(mu);
            auto& list = free[c.index + (huge ? kClasses : 0)];
            if (c.capacity <= kKeptLargest && list.size() < kKeptPerClass && free_bytes + c.capacity <= kKeptBytes) {
                list.push_back(p);
                free_bytes += c.capacity;
                return;
            }
        }
        std::free(p);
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
    }
    for (auto& c : gone)
        for (uint8_t* p : c) std::free(p);
}

uint64_t LargeBlocks::reused() const {
    std::lock_guard lock(shared_->mu);
    return shared_->reused;
}

}  // namespace qel::zere
