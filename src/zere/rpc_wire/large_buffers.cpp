#include "zere/rpc_wire/large_buffers.hpp"

#include <bit>

#include "platform/sys.hpp"

namespace qel::zere::rpc {

namespace {

// Sizes in (2^e, 2^(e+1)] fall in four classes of capacity 5, 6, 7 or 8 times 2^(e-2).
constexpr size_t kMinExp = 15;  // kPooledFrom is 2^16, the top of (2^15, 2^16]
constexpr size_t kClasses = (LargeBuffers::kMaxShift - kMinExp) * 4;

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

}  // namespace

size_t LargeBuffers::capacity_of(size_t size) noexcept { return class_of(size).capacity; }

struct LargeBuffers::Shared {
    const pid_t owner_pid = platform::sys::pid();
    mutable std::mutex mu;
    std::array<std::vector<uint8_t*>, kClasses> free;
    size_t free_bytes = 0;
    uint64_t reused = 0;

    ~Shared() {
        for (auto& c : free)
            for (uint8_t* p : c) delete[] p;
    }

    // Takes the block back, or frees it when the pool is full (or this is a forked child).
    void give_back(uint8_t* p, Class c) {
        if (platform::sys::pid() == owner_pid) {
            std::lock_guard lock(mu);
            if (free[c.index].size() < kKeptPerClass && free_bytes + c.capacity <= kKeptBytes) {
                free[c.index].push_back(p);
                free_bytes += c.capacity;
                return;
            }
        }
        delete[] p;
    }
};

LargeBuffers& LargeBuffers::shared() {
    static LargeBuffers* pool = new LargeBuffers();
    return *pool;
}

LargeBuffers::LargeBuffers() : shared_(std::make_shared<Shared>()) {}
LargeBuffers::~LargeBuffers() = default;

std::shared_ptr<uint8_t[]> LargeBuffers::take(size_t size) {
    if (size < kPooledFrom || size > (size_t{1} << kMaxShift) || platform::sys::pid() != shared_->owner_pid)
        return std::make_shared_for_overwrite<uint8_t[]>(size);
    const Class cls = class_of(size);
    uint8_t* block = nullptr;
    {
        std::lock_guard lock(shared_->mu);
        auto& c = shared_->free[cls.index];
        if (!c.empty()) {
            block = c.back();
            c.pop_back();
            shared_->free_bytes -= cls.capacity;
            ++shared_->reused;
        }
    }
    if (!block) block = new uint8_t[cls.capacity];
    // The deleter holds the pool's state, so a block dropped after the pool object goes is still freed.
    return std::shared_ptr<uint8_t[]>(block, [s = shared_, cls](uint8_t* p) { s->give_back(p, cls); });
}

size_t LargeBuffers::free_blocks() const {
    std::lock_guard lock(shared_->mu);
    size_t n = 0;
    for (const auto& c : shared_->free) n += c.size();
    return n;
}

size_t LargeBuffers::free_bytes() const {
    std::lock_guard lock(shared_->mu);
    return shared_->free_bytes;
}

uint64_t LargeBuffers::reused() const {
    std::lock_guard lock(shared_->mu);
    return shared_->reused;
}

}  // namespace qel::zere::rpc
