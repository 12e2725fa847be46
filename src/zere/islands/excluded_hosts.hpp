#pragma once
// The excluded-host set of island matching: node ids whose islands are never matched, in a cell that
// is swapped whole (readers take a snapshot without locking). Empty unless a component stores a set.

#include <atomic>
#include <cstdint>
#include <memory>

#include <boost/unordered/unordered_flat_set.hpp>

#include "base/keyed_hash.hpp"

namespace qel::zere::islands {

using HostSet = boost::unordered_flat_set<uint64_t, KeyedHash<uint64_t>>;

class ExcludedHosts {
public:
    ExcludedHosts() : cell_(std::make_shared<const HostSet>()) {}
    std::shared_ptr<const HostSet> snapshot() const { return cell_.load(std::memory_order_acquire); }
    void store(HostSet hosts) {
        cell_.store(std::make_shared<const HostSet>(std::move(hosts)), std::memory_order_release);
    }

private:
    std::atomic<std::shared_ptr<const HostSet>> cell_;
};

}  // namespace qel::zere::islands
