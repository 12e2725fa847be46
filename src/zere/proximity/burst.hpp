#pragma once
// Pingwave bursts: the node sending its own pingwave to the address of every peer (the direct
// address, or the relay's for a relayed peer), once or in rounds 50 ms apart.
//
// Requests are debounced by the node's session refresh (peers::schedule_session_refresh over
// `session_refresh_cell`, minimum interval `session_refresh_interval`): one burst now, and inside the
// interval at most one more, of one round, when it has passed. What a refresh runs is the burst that
// node start-up installs into the refresh's registration point:
//
//     session_refresh->install(make_pingwave_burst(inputs, runtime));
//
// Connect and accept then ask for a burst with schedule_session_refresh(..., extra_rounds = 1), the
// periodic re-announcement and the recovery hook with 0 extra rounds. The maintenance loop sends its
// periodic pingwave through make_own_pingwave_send.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "zere/node/proximity_graph.hpp"
#include "zere/peers/liveness.hpp"
#include "zere/peers/peers.hpp"
#include "zere/wire/subprotocol.hpp"
#include "zere/wire/transport.hpp"

namespace qel::zere::proximity {

// The pause between two rounds of one burst.
inline constexpr std::chrono::milliseconds kBurstRoundSpacing{50};

// What a burst works with, each held by shared handle.
struct PingwaveBurstInputs {
    std::shared_ptr<ProximityGraph> graph;
    std::shared_ptr<Transport> transport;
    std::shared_ptr<const peers::PeerMap> peers;
    std::shared_ptr<const PartitionSet> partitioned;  // none: no address is cut off
    std::shared_ptr<rt::NodeClock> clock;
};

// One round: builds the node's next pingwave (the sequence advances even with no peer to send to) and
// sends it to the path address of every peer whose address is not partitioned, taking the peer list
// afresh; an address shared by several peers (a relay) gets it once. A failed send is skipped.
// Returns the number of datagrams sent.
rt::Task<size_t> send_pingwave_round(PingwaveBurstInputs inputs);

// `rounds` rounds, kBurstRoundSpacing apart on the node clock.
rt::Task<void> pingwave_burst(PingwaveBurstInputs inputs, uint8_t rounds);

// The maintenance loop's periodic pingwave: one round per call.
std::function<rt::Task<void>()> make_own_pingwave_send(PingwaveBurstInputs inputs);

// The callable to install into the node's session refresh: each call starts one pingwave_burst of the
// given rounds as a detached task on `runtime` and returns at once.
peers::SessionRefresh::Burst make_pingwave_burst(PingwaveBurstInputs inputs, rt::RuntimeHandle runtime);

}  // namespace qel::zere::proximity
