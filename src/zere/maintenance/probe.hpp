#pragma once
// The liveness probe: finds a dead peer fast while somebody waits on it.
//
// The session time-out is long (30 s by default) so that a quiet peer is not dropped; a caller that
// waits on a peer should not wait that out. Every `kProbeTick` the probe looks at the peers somebody
// waits on (PeerLives::waited_on: the open RPC calls' targets and every held Interest). A peer from
// which no authenticated packet arrived for `kProbeQuiet` gets a heartbeat every turn; the peer answers
// a heartbeat with its own when it has sent this node nothing lately (receive/receive_loop.cpp), so a
// live peer, even one busy in a long handler, is heard again within a turn or two. A peer that stays
// silent `kProbeBound` after the first probe, with at least `kProbeMinimum` probes sent, is failed
// ("no authenticated answer to N liveness probes in M ms"), which ends every wait on it at once.
//
// Only authenticated packets of the peer's current session count: an ICMP error or a stray datagram
// never fails a session, and nothing but silence does. With the defaults a killed peer is known dead
// about kProbeQuiet + kProbeBound (2 s) after its last packet. The probe state is kept only for peers
// somebody waits on, so it is bounded by the node's own waits.
//
// A probe that finds nobody waiting does not turn again until a wait begins (an idle node's wake-ups
// are its own cost, beside the heartbeat's): every source of waits tells the failure board when one
// begins (PeerLives::wait_begun), which wakes the probe for a turn at once. A peer first seen waited
// on after such a sleep counts as silent since the probe fell asleep, when nobody waited on it yet, so
// it is probed at once if the sleep was longer than kProbeQuiet: a wait begun on an idle node is failed
// within the same bound as one begun on a watching node.
//
// A peer allowed a quiet while on its session (PeerLiveness::expect_quiet: this node's new session
// replaced one it held, and the responder probes the old one before it takes the new one, silent on it
// meanwhile) is not probed until the while ends: that silence is not its death.
//
// A node that did not run for a while (its process or machine starved: the probe's turn came far past
// its tick) could not read what its peers sent meanwhile; their answers wait unread in its socket. The
// late part of such a turn is added to each probed peer's heard and probing times, so a stall of this
// node is never taken for its peers' silence (a dead peer is failed that much later at the most).

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "zere/node/config.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/peers/peers.hpp"
#include "zere/wire/transport.hpp"

namespace qel::zere::peers {
class PeerLiveness;
}  // namespace qel::zere::peers

namespace qel::zere::maintenance {

inline constexpr uint64_t kProbeTick_ns = 100'000'000;
inline constexpr uint64_t kProbeQuiet_ns = 400'000'000;
inline constexpr uint64_t kProbeBound_ns = 1'600'000'000;
inline constexpr uint32_t kProbeMinimum = 4;
// A turn that comes this much later than its tick found this node itself stalled (a starved process or
// machine): the while is not counted as the silence of the peers under probe.
inline constexpr uint64_t kProbeStall_ns = 300'000'000;

struct ProbeParts {
    node::NodeShutdown shutdown;
    std::shared_ptr<rt::NodeClock> clock;
    std::shared_ptr<Transport> transport;
    std::shared_ptr<peers::PeersComponent> peers;
    // Where a peer's quiet while is kept; none: no peer has one.
    std::shared_ptr<peers::PeerLiveness> liveness;
};

// What the probe remembers of one waited-on peer between its turns.
struct ProbeState {
    uint64_t session_id = 0;
    uint64_t accepted = 0;          // the session's authenticated packets when last looked at
    uint64_t heard_ns = 0;          // when `accepted` was last seen to grow (or the state was made)
    uint64_t probing_since_ns = 0;  // 0: not probing
    uint32_t probes = 0;
};

struct ProbeTable {
    std::unordered_map<uint64_t, ProbeState> peers;
    bool idle = true;           // the last turn found nobody waiting (or none ran yet): the probe sleeps
    uint64_t last_turn_ns = 0;  // when it ran, or when the loop began (0: neither)
};

// One turn at the clock's now: probes the silent peers somebody waits on and fails those that stayed
// silent past the bound. Forgets the state of peers nobody waits on any more.
rt::Task<void> probe_turn(const ProbeParts& parts, ProbeTable& table);

// The loop: one turn per kProbeTick while somebody waits; after a turn that found nobody, asleep until
// a wait begins; until the node shuts down.
rt::Task<void> probe_loop(ProbeParts parts);

}  // namespace qel::zere::maintenance
