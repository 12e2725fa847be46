#include "zere/folds/folds.hpp"

#include "base/invariant.hpp"
#include "zere/folds/sweeper.hpp"

namespace qel::zere::folds {

std::shared_ptr<FoldsComponent> build_folds(const rt::RuntimeHandle& runtime, std::shared_ptr<rt::NodeClock> clock) {
    QEL_INVARIANT(clock != nullptr, "folds need the node clock");
    // A node's folds always have their sweepers: without a live runtime they would never expire.
    QEL_INVARIANT(runtime && runtime.is_running(), "fold expiry tasks need a running runtime");
    auto c = std::make_shared<FoldsComponent>();
    c->capability_index = make_fold<CapabilityState, TagPostings>(&runtime, clock);
    c->peer_view_cache = std::make_shared<PeerViewCache>();
    // The island tables wake the capability index's watchers: they share its change watch.
    c->reservation_fold = make_island_fold<ReservationState64>(&runtime, clock, c->capability_index->parts().watch);
    c->topology_fold = make_island_fold<TopologyState64>(&runtime, clock, c->capability_index->parts().watch);

    c->records = std::make_shared<FoldRecordRegistry>();
    // One write-lock acquisition per kind; a replaced handler (none on a fresh registry) is released.
    (void)c->records->register_handler(kCapabilityRecordKind,
                                       std::make_shared<CapabilityRecordHandler>(c->capability_index, "fold:cap:"));
    (void)c->records->register_handler(kReservationRecordKind,
                                       std::make_shared<ReservationRecordHandler>(c->reservation_fold, "fold:res:"));
    (void)c->records->register_handler(kTopologyRecordKind,
                                       std::make_shared<TopologyRecordHandler>(c->topology_fold, "fold:island:"));
    return c;
}

}  // namespace qel::zere::folds
