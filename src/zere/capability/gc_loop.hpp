#pragma once
// The capability garbage collection: on the node's `capability_gc_interval` (60 s; 0 runs every
// second) it expires the organisation capability entries that fell due and tells the index's
// watchers when that changed the index. Lock order: the generation watch's publish lock, then the
// index mutex (the order every writer of the organisation index uses).
//
// The organisation capability index comes with the organisation layer; it hands this task what it
// needs of the index through OrgCapabilityExpiry and installs the task with `install_capability_gc`.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "zere/node/config.hpp"
#include "zere/node/lifecycle.hpp"

namespace qel::zere::capability {

// What the garbage collection needs of the organisation capability index. The two reads are made
// with `index_mutex()` held.
class OrgCapabilityExpiry {
public:
    virtual ~OrgCapabilityExpiry() = default;
    virtual std::mutex& index_mutex() = 0;
    // The index's main generation, which every change advances.
    virtual uint64_t main_generation() const = 0;
    // Removes the entries due at `now_unix_secs`; the number removed.
    virtual size_t expire_due(uint64_t now_unix_secs) = 0;
};

// The organisation capability index of a node that has no organisation layer: it never holds an
// entry, so nothing falls due and its generation never moves. It counts the expiry calls it gets.
class EmptyOrgCapabilityIndex final : public OrgCapabilityExpiry {
public:
    std::mutex& index_mutex() override { return mutex_; }
    uint64_t main_generation() const override { return 0; }
    size_t expire_due(uint64_t) override {
        expire_calls_.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    uint64_t expire_calls() const noexcept { return expire_calls_.load(std::memory_order_relaxed); }

private:
    std::mutex mutex_;
    std::atomic<uint64_t> expire_calls_{0};
};

// One pass: publish lock, index mutex, generation, expire, generation, release the mutex, publish
// (which does nothing when the generation did not move). The number of entries expired.
size_t capability_gc_pass(node::GenerationWatch& watch, OrgCapabilityExpiry& index, uint64_t now_unix_secs);

// A pass per period on the node clock (wall time in whole seconds) until the node shuts down.
rt::Task<void> capability_gc_loop(node::NodeShutdown shutdown, std::shared_ptr<rt::NodeClock> clock,
                                  node::Duration period, std::shared_ptr<node::GenerationWatch> watch,
                                  std::shared_ptr<OrgCapabilityExpiry> index);

// Installs the loop in the CapabilityGc start slot; false when the slot is already filled.
bool install_capability_gc(node::StartRegistry& registry, node::Duration period,
                           std::shared_ptr<node::GenerationWatch> watch, std::shared_ptr<OrgCapabilityExpiry> index);

}  // namespace qel::zere::capability
