#include "zere/sensing/departures.hpp"

namespace qel::zere::sensing {

uint64_t DepartureGenerations::record(uint64_t node) {
    std::lock_guard lock(mu_);
    if (map_.size() >= kClearAt) {
        cleared_at_.store(counter_.fetch_add(1, std::memory_order_acq_rel), std::memory_order_release);
        map_.clear();
    }
    const uint64_t g = counter_.fetch_add(1, std::memory_order_acq_rel);
    map_.insert_or_assign(node, g);
    return g;
}

std::optional<uint64_t> DepartureGenerations::get(uint64_t node) const {
    std::lock_guard lock(mu_);
    auto it = map_.find(node);
    if (it == map_.end()) return std::nullopt;
    return it->second;
}

size_t DepartureGenerations::size() const {
    std::lock_guard lock(mu_);
    return map_.size();
}

}  // namespace qel::zere::sensing
