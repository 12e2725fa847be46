#include "zere/capability/local.hpp"

#include <mutex>

#include "zere/capability/views.hpp"

namespace qel::zere::capability {

void LocalCapabilities::replace(CapabilitySet set) {
    const uint64_t fp = capability_fingerprint(set);
    auto next = std::make_shared<const CapabilitySet>(std::move(set));
    std::shared_ptr<const CapabilitySet> previous;  // released after the lock
    std::unique_lock lock(mu_);
    version_.fetch_add(1, std::memory_order_acq_rel);  // wraps at 2^64
    fingerprint_ = fp;
    previous = std::exchange(set_, std::move(next));
}

LocalCapabilities::Snapshot LocalCapabilities::snapshot() const {
    std::shared_lock lock(mu_);
    return Snapshot{set_, version_.load(std::memory_order_acquire), fingerprint_};
}

}  // namespace qel::zere::capability
