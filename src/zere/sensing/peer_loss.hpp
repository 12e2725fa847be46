#pragma once
// What the sensing plane forgets when a node goes: its streams are closed (Lapsed, with the reason), its
// subscriptions are withdrawn from the node's sensing table and the controller, and the period changes
// that follow are carried out.

#include <functional>

#include "zere/sensing/plane.hpp"

namespace qel::zere::sensing {

// Closes every stream whose peer is `node`; reason 0 on loss, 1 when its producer epoch grew, 2 when its
// sample mark grew.
void close_peer_sensing_entries(SensingPlane& plane, uint64_t node, uint8_t reason);

// The node ids of every stream the continuity tables and the controller's streams know.
std::vector<uint64_t> sensing_tracked_nodes(SensingPlane& plane);
// Closes a node's streams in the continuity tables and in the controller's delivery.
void close_node_streams(SensingPlane& plane, uint64_t node, uint8_t reason);

// Carries out one period change of a stream of the node's sensing table.
void release_sensing_stream(SensingPlane& plane, const SensingStreamKey& key, const PeriodChange& change, bool present,
                            uint64_t stamp, Instant now);

void forget_peer_interests(SensingPlane& plane, uint64_t lost, Instant now);
// The lost peer's subscriptions leave the controller (its departure generation is recorded by the
// sensing component's purge, which runs whether or not the plane does).
void forget_peer(SensingPlane& plane, uint64_t lost, Instant now);
// The controller half of forgetting: `withdraw` takes subscribers out of the controller's subscription
// table; the changes it reports are carried out (interest entries dropped, the node's own subscription
// renewed at the new period or withdrawn up to the producer).
void forget_requester(
    SensingPlane& plane, Instant now,
    const std::function<std::vector<std::pair<SensingStreamKey, PeriodChange>>(SensingTable&)>& withdraw);

}  // namespace qel::zere::sensing
