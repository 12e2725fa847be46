#pragma once
// The organisation index and the organisation routing work as revocation floors reach them: the
// adapters that node assembly attaches to the node's floor hooks once the organisation layer exists.

#include <memory>
#include <vector>

#include "zere/org/floor_listener.hpp"
#include "zere/org/index.hpp"
#include "zere/org/routing_task.hpp"

namespace qel::zere::org {

// Floors on the scoped organisation index: the index's own mutex and main generation, so a floor
// publishes on the same generation watch as the receive path and the expiry loop.
class ScopedIndexFloors final : public OrgFloorIndex {
public:
    explicit ScopedIndexFloors(std::shared_ptr<OrgScopedIndex> index) : index_(std::move(index)) {}

    std::mutex& index_mutex() override { return index_->index_mutex(); }
    uint64_t main_generation() const override { return index_->main_generation(); }
    // Each raised floor removes the entries its member announced under a certificate of that
    // organisation older than the floor, owner and grant audiences alike; one generation step per
    // floor that removed anything.
    size_t apply_floors(const std::vector<authority::RaisedFloor>& floors) override;

private:
    std::shared_ptr<OrgScopedIndex> index_;
};

// Epochs on the routing work. The routing entries do not record the epoch they were computed under,
// so any epoch change recomputes them all: a resynchronisation, which drops what the index no longer
// holds or what the authority no longer admits.
class RoutingWorkEpochs final : public OrgRoutingEpochs {
public:
    explicit RoutingWorkEpochs(std::shared_ptr<OrgRoutingWork> work) : work_(std::move(work)) {}
    void invalidate_epoch(uint64_t epoch, bool all) override;

private:
    std::shared_ptr<OrgRoutingWork> work_;
};

}  // namespace qel::zere::org
