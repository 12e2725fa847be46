#pragma once
// The folds component of a mesh node: the capability index, the peer view cache, the island
// reservation and topology folds (each with its 500 ms expiry task on the node clock) and the fold
// record registry with the kind 1, 3 and 4 handlers, which is the node's handler of subprotocol
// 0x1000 (the receive path calls `records->dispatch(sender_entity_id, event_bytes)` once per event).
//
// Construction passes in: the node's runtime handle (the sweepers are spawned on it at once, so they
// run from construction on, started or not) and the node clock (`rt::NodeClock`; tests pass a
// ManualClock). Release: each fold handle aborts its sweeper when its last holder lets go; the
// sweepers hold the folds only weakly, so they never keep a released node's folds alive.

#include <memory>

#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "zere/folds/capability_index.hpp"
#include "zere/folds/fold.hpp"
#include "zere/folds/island_folds.hpp"
#include "zere/folds/registry.hpp"

namespace qel::zere::folds {

struct FoldsComponent {
    std::shared_ptr<CapabilityFold> capability_index;
    std::shared_ptr<PeerViewCache> peer_view_cache;
    std::shared_ptr<ReservationFold> reservation_fold;
    std::shared_ptr<TopologyFold> topology_fold;
    std::shared_ptr<FoldRecordRegistry> records;
};

// Builds the three folds in the order capability, reservation, topology (the peer view cache between
// the first two), starting each fold's sweeper as soon as the fold exists, then the registry with
// kinds 1, 3 and 4 registered in that order. It neither fails nor waits; a runtime that is absent or
// shut down is a broken invariant (the folds would never expire).
std::shared_ptr<FoldsComponent> build_folds(const rt::RuntimeHandle& runtime, std::shared_ptr<rt::NodeClock> clock);

}  // namespace qel::zere::folds
