#include "bus/adapter/redis_dedup.hpp"

#include <algorithm>

#include "base/random.hpp"
#include "base/xxh3.hpp"

namespace qel::bus {

size_t RedisStreamDedup::Hash::operator()(std::string_view s) const noexcept { return xxh3_64(s, seed); }

RedisStreamDedup::RedisStreamDedup(uint64_t requested_capacity)
    : capacity_(static_cast<size_t>(std::clamp<uint64_t>(requested_capacity, 1, kMaxCapacity))),
      set_(0, Hash{random_u64()}) {
    // Both are sized once, so that tracking an id allocates nothing beyond the id's own copy.
    ring_.reserve(capacity_);
    set_.reserve(capacity_);
}

bool RedisStreamDedup::is_duplicate(std::string_view id) {
    if (set_.contains(id)) return true;
    if (count_ == capacity_) {
        // Full: the oldest first sighting makes room; its slot takes the new id.
        std::string& oldest = ring_[head_];
        set_.erase(std::string_view(oldest));
        oldest.assign(id);
        set_.insert(std::string_view(oldest));
        head_ = (head_ + 1) % capacity_;
        return false;
    }
    // Not full yet: the ring has been filled from slot 0 without wrapping (head_ is 0).
    ring_.emplace_back(id);
    set_.insert(std::string_view(ring_.back()));
    ++count_;
    return false;
}

void RedisStreamDedup::clear() {
    set_.clear();
    ring_.clear();  // keeps the reserved storage
    head_ = 0;
    count_ = 0;
}

}  // namespace qel::bus
