#pragma once
// What the sensing plane forgets when a node goes: its streams are closed (Lapsed, with the reason), its
// subscriptions are withdrawn from the node's sensing table and the controller, and the period changes
// that follow are carried out.

#include "zere/sensing/plane.hpp"

namespace qel::zere::sensing {

// Closes every stream whose peer is `node`; reason 0 on loss, 1 when its producer epoch grew, 2 when its
// sample mark grew.
void close_peer_sensing_entries(SensingPlane& plane, uint64_t node, uint8_t reason);

// Carries out one period change of a stream of the node's sensing table.
void release_sensing_stream(SensingPlane& plane, const SensingStreamKey& key, const PeriodChange& change,
                            bool present, uint64_t stamp, Instant now);

void forget_peer_interests(SensingPlane& plane, uint64_t lost, Instant now);
void forget_peer(SensingPlane& plane, uint64_t lost, Instant now);

}  // namespace qel::zere::sensing
