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
    c->reservation_fold = make_fold<ReservationState64, IslandAux>(&runtime, clock);
    c->topology_fold = make_fold<TopologyState64, IslandAux>(&runtime, clock);

    c->records = std::make_shared<FoldRecordRegistry>();
    // One write-lock acquisition per kind; a replaced handler (none on a fresh registry) is released.
    (void)c->records->register_handler(
        kCapabilityRecordKind, std::make_shared<CapabilityRecordHandler>(c->capability_index, "fold:cap:"));
    (void)c->records->register_handler(
        kReservationRecordKind, std::make_shared<ReservationRecordHandler>(c->reservation_fold, "fold:res:"));
    (void)c->records->register_handler(
        kTopologyRecordKind, std::make_shared<TopologyRecordHandler>(c->topology_fold, "fold:island:"));
    return c;
}

}  // namespace qel::zere::folds
