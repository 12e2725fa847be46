#pragma once
// The node's own capability slot: the current set (none until the first replacement), a version that
// every replacement moves forward by one, and the set's fingerprint, kept consistent under one
// read-write lock. The summary builder reads set, fingerprint and version together under the read lock.

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>

#include "zere/capability/sets.hpp"

namespace qel::zere::capability {

class LocalCapabilities {
public:
    LocalCapabilities(uint64_t initial_version = 0, uint64_t initial_fingerprint = 0) noexcept
        : version_(initial_version), fingerprint_(initial_fingerprint) {}

    // Installs `set`; the fingerprint is computed before the lock is taken.
    void replace(CapabilitySet set);

    struct Snapshot {
        std::shared_ptr<const CapabilitySet> set;  // null before the first replacement
        uint64_t version = 0;
        uint64_t fingerprint = 0;
    };
    Snapshot snapshot() const;
    uint64_t version() const noexcept { return version_.load(std::memory_order_acquire); }

private:
    mutable std::shared_mutex mu_;
    std::shared_ptr<const CapabilitySet> set_;
    std::atomic<uint64_t> version_;
    uint64_t fingerprint_;
};

}  // namespace qel::zere::capability
