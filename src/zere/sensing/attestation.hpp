#pragma once
// The producer side: the attestation loop samples each due stream of the producer interest table from
// its local source, signs a record and hands it to the stream's subscribers (local continuity, the
// node's own relay subscriber through the controller, remote nodes on 0x0C03). A stream nobody
// subscribes to any more is retired.

#include <memory>

#include "runtime/node_clock.hpp"
#include "runtime/sync.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/sensing/plane.hpp"

namespace qel::zere::sensing {

// One pass at `now`; false when the producer table is absent (the loop then ends).
bool attestation_pass(SensingPlane& plane, Instant now);

// Runs until the node shuts down (or the producer table is gone): sleeps until the earliest due entry,
// and re-evaluates on every producer wake-up.
rt::Task<void> sensing_attestation_loop(std::shared_ptr<SensingPlane> plane, node::NodeShutdown shutdown,
                                        std::shared_ptr<rt::NodeClock> clock, std::shared_ptr<rt::Notify> wakeup);

}  // namespace qel::zere::sensing
