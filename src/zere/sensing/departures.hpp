#pragma once
// The departure generations of the node's lost peers.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

#include <boost/unordered/unordered_flat_map.hpp>

#include "base/keyed_hash.hpp"

namespace qel::zere::sensing {

// When the node last lost each peer: a generation from a counter that only grows. The map is cleared
// wholesale once it holds 4096 entries, so peers that come and go cannot grow it.
class DepartureGenerations {
public:
    static constexpr size_t kClearAt = 4096;
    // Records the loss of `node`, clearing the map first when it is full; returns the generation given.
    uint64_t record(uint64_t node);
    std::optional<uint64_t> get(uint64_t node) const;
    size_t size() const;
    // The counter value taken as the mark of the last clear (0: never cleared).
    uint64_t cleared_at() const { return cleared_at_.load(std::memory_order_acquire); }

private:
    mutable std::mutex mu_;
    boost::unordered_flat_map<uint64_t, uint64_t, KeyedHash<uint64_t>> map_;
    std::atomic<uint64_t> counter_{1};
    std::atomic<uint64_t> cleared_at_{0};
};

}  // namespace qel::zere::sensing
