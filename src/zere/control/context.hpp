#pragma once
// What the control arms (0x0C00 announcements, 0x0C01 departure notices), the fan-out and the
// departure tasks use of a node: each part a shared handle, never the node itself.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "zere/connect/redial.hpp"
#include "zere/control/tables.hpp"
#include "zere/folds/capability_index.hpp"
#include "zere/node/departures.hpp"
#include "zere/node/subnet_policy.hpp"
#include "zere/peers/liveness.hpp"
#include "zere/peers/peers.hpp"
#include "zere/peers/subprotocol_send.hpp"
#include "zere/wire/routing_table.hpp"

namespace qel::zere::node {
class ZereNode;
}

namespace qel::zere::authority {
class NodeAuthority;
}

namespace qel::zere::control {

inline constexpr uint16_t kAnnouncementSubprotocol = 0x0C00;
inline constexpr uint16_t kDepartureSubprotocol = 0x0C01;
// Announcements are passed on only while their hop count is below this.
inline constexpr uint8_t kMaxRelayHops = 15;
// Each allow-list of an announcement holds at most this many entries.
inline constexpr size_t kMaxAllowListEntries = 64;
// Relay tasks of departure notices running at once, at most.
inline constexpr uint64_t kMaxDepartureRelays = 64;

struct ControlContext {
    uint64_t node_id = 0;
    bool require_signed = true;
    std::shared_ptr<peers::PeersComponent> peers;
    std::shared_ptr<RoutingTable> routing;
    // Peer tables, transport, suppressed addresses and clock for one-shot sends.
    node::SubprotocolSendContext send;
    rt::RuntimeHandle runtime;
    std::shared_ptr<rt::NodeClock> clock;
    std::shared_ptr<folds::CapabilityFold> index;
    // (notifier, departed) -> highest notice sequence acted on.
    std::shared_ptr<peers::DepartureFilter> departures_seen;
    // Departure relay tasks running.
    std::shared_ptr<std::atomic<uint64_t>> relay_tasks;
    // Liveness registry: a peer suspected or failed there is not a live peer. Held weakly: the registry
    // holds the peer-loss hook, which holds the departure notices that hold this context.
    std::weak_ptr<peers::PeerLiveness> liveness;
    std::shared_ptr<ControlState> state;
    // The node's subnet policy, when it has one: it places each peer from the peer's own announcement.
    std::shared_ptr<const SubnetPolicy> subnet_policy;
    // The installed node authority: its revocation floors judge the owner certificates of received
    // announcements (empty slot or none: no floors).
    std::shared_ptr<std::atomic<std::shared_ptr<authority::NodeAuthority>>> installed_authority;

    // The sensing plane's steps, set only on nodes with the sensing switch: an announcement the index
    // accepted (node id, entity id, signed), and a departed node whose sensing streams are to close.
    std::function<void(uint64_t node, const EntityId& entity, bool is_signed)> sensing_announced;
    std::function<void(uint64_t departed)> sensing_departed;
    // Told of each signed announcement the index took, with its origin and what the copy says of where
    // the origin's life is reached (the relay that brought it, where the first relay's handshake with the
    // origin completed) and the key the index named before it; on the receive path (it must not wait):
    // the re-dials act on a static key it names that this node does not dial the origin with, there.
    std::function<void(uint64_t origin, const connect::AnnouncedPlace& place)> signed_indexed;

    // The parts of `node`, with a fresh ControlState.
    static ControlContext from_node(const node::ZereNode& node);
};

}  // namespace qel::zere::control
