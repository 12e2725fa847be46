#include "zere/rpc/wire/large_buffers.hpp"

#include <bit>

#include "platform/sys.hpp"

namespace qel::zere::rpc {

struct LargeBuffers::Shared {
    static constexpr size_t kClasses = kMaxShift - kMinShift + 1;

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
    void give_back(uint8_t* p, size_t cls) {
        if (platform::sys::pid() == owner_pid) {
            const size_t bytes = size_t{1} << (cls + kMinShift);
            std::lock_guard lock(mu);
            if (free[cls].size() < kKeptPerClass && free_bytes + bytes <= kKeptBytes) {
                free[cls].push_back(p);
                free_bytes += bytes;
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
    const size_t shift = std::bit_width(size - 1);
    const size_t cls = shift - kMinShift;
    uint8_t* block = nullptr;
    {
        std::lock_guard lock(shared_->mu);
        auto& c = shared_->free[cls];
        if (!c.empty()) {
            block = c.back();
            c.pop_back();
            shared_->free_bytes -= size_t{1} << shift;
            ++shared_->reused;
        }
    }
    if (!block) block = new uint8_t[size_t{1} << shift];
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
