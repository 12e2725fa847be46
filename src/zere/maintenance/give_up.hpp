#pragma once
// What a reliable stream of this node's that gave up says about its peer.
//
// A stream gives up when nothing it sent was acknowledged for the give-up silence (10 s). That is the
// peer's death only when the peer is silent too: a peer whose session carried authenticated packets a
// moment ago (its heartbeats, its answers to the liveness probes) is alive, and what lost the stream's
// packets and acknowledgements was the path (a relay too busy to pass them all). Failing such a peer
// would take it out of this node's index and routes until its next heartbeat, and both ends of a pair
// whose relay is saturated do so to each other within the same instant. So the peer is failed only
// when its session was silent for longer than `alive_bound` (below); otherwise only the calls and
// waits on that stream end (the RPC layer listens for the give-up itself) and the peer stays.
//
// The bound is the longer of the probe's own test of a silent peer (kProbeQuiet + kProbeBound) and two
// heartbeat intervals (a live idle peer is heard at least once an interval), at most the give-up
// silence itself (the default one, or the session's own when its streams give up sooner): a peer heard
// during the stall has spoken over the path that lost the stream, one silent through it is dead.

#include <chrono>
#include <cstdint>

#include "runtime/node_clock.hpp"
#include "zere/node/config.hpp"
#include "zere/peers/peers.hpp"
#include "zere/peers/stream_give_ups.hpp"

namespace qel::zere::maintenance {

// How long a peer may have been silent on its session and still be taken for alive at a give-up.
uint64_t give_up_alive_bound_ns(node::Duration heartbeat_interval);

// The node's reaction to a give-up `g` of its own stream (`GaveUpSide::Local`; the peer's side is
// ignored): fails the peer on its current session when that session was silent past `alive_bound_ns`.
// True when the peer was newly failed.
bool fail_on_stream_give_up(const peers::PeersComponent& tables, peers::PeerLives& board, const peers::StreamGiveUp& g,
                            rt::NodeClock& clock, uint64_t alive_bound_ns);

}  // namespace qel::zere::maintenance
