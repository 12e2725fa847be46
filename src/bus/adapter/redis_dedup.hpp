#pragma once
// The consumer-side duplicate filter for Redis stream entries. A retried batch write may append the
// same events twice, always with the same `dedup_id`; a consumer asks is_duplicate for each entry's id
// and skips the entry on true. The filter remembers the last `capacity` distinct first sightings
// (eviction by first insertion, not by last use).
//
// No lock of its own: is_duplicate and clear need exclusive access (wrappers hold a mutex per filter).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_set.hpp>

namespace qel::bus {

class RedisStreamDedup {
public:
    static constexpr uint64_t kMaxCapacity = 16777216;
    static constexpr uint64_t kDefaultCapacity = 4096;

    // Effective capacity: 1 for 0, the request up to kMaxCapacity, kMaxCapacity beyond.
    explicit RedisStreamDedup(uint64_t requested_capacity = kDefaultCapacity);
    RedisStreamDedup(const RedisStreamDedup&) = delete;
    RedisStreamDedup& operator=(const RedisStreamDedup&) = delete;

    // True when `id` is already tracked; otherwise starts tracking it (evicting the oldest first
    // sighting when full) and returns false.
    bool is_duplicate(std::string_view id);
    void clear();
    size_t len() const { return count_; }
    size_t capacity() const { return capacity_; }
    bool is_empty() const { return count_ == 0; }

private:
    struct Hash {
        uint64_t seed;
        size_t operator()(std::string_view s) const noexcept;
    };

    size_t capacity_;
    // The ids in first-sighting order, as a ring over reserved storage: slot `head_` is the oldest.
    // The strings never move, so the set can hold views of them (one copy of each id).
    std::vector<std::string> ring_;
    size_t head_ = 0;
    size_t count_ = 0;
    boost::unordered_flat_set<std::string_view, Hash> set_;
};

}  // namespace qel::bus
