#pragma once
// The sensing plane's share of every heartbeat: lapse streams whose records stopped, let expired leases
// go (carrying out the period changes that follows: renewals, withdrawals, retired producer entries),
// release the deliveries held back by pacing, and prune the pacing states of subscribers that left.

#include "zere/sensing/plane.hpp"

namespace qel::zere::sensing {

void sensing_upkeep(SensingPlane& plane, Instant now);

}  // namespace qel::zere::sensing
