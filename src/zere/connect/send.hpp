#pragma once
// Routed subprotocol sends: one control message, as the single event of a sealed packet, to a node
// given by id. The packet goes to the address of the node's path when it is a peer (its own address,
// or its relay's), otherwise to the routing table's next hop. A peer reached through a relay gets it
// sealed on its own session inside the session's route header (relay/outbound.hpp); otherwise it is
// sealed on the session of the node at the next-hop address, so a relay receives it as a packet of its
// own session and forwards it itself. `next_hop_node` is then that node, else the peer.
// Fire and forget: nothing is reported, and the send runs as a detached task.
//
// Nothing is sent (and nothing reported) when the destination has neither a peer entry nor a route,
// when the next hop is partitioned, when no direct peer sits at the next hop or it is this node, or
// when that peer has no session. Users: the heartbeat task, the receive path and the sensing plane
// (subprotocols 0x0C02 and 0x0C03, stream id equal to the subprotocol id or 0x10C03).
//
// Single datagrams with the node's deadline are `send_datagram_with_timeout` (transport.hpp).

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "runtime/runtime.hpp"
#include "zere/peers/peers.hpp"
#include "zere/wire/subprotocol.hpp"
#include "zere/wire/transport.hpp"

namespace qel::zere::node {
class ZereNode;
}

namespace qel::zere::connect {

struct RouteSendContext {
    std::shared_ptr<Transport> transport;
    std::shared_ptr<peers::PeersComponent> peers;     // peers, addr_index and the routing table
    std::shared_ptr<const PartitionSet> partitioned;  // none: nothing is cut off
    uint64_t local_node_id = 0;
    rt::RuntimeHandle runtime;

    static RouteSendContext from_node(const node::ZereNode& node);
};

// What the send resolved to before it was spawned; nullopt when it was dropped.
struct RouteSendPlan {
    SocketAddr next_hop;
    uint64_t next_hop_node = 0;
    uint64_t sequence = 0;
};

std::optional<RouteSendPlan> send_subprotocol_via_route(const RouteSendContext& ctx, uint64_t dest_node_id,
                                                        uint64_t stream_id, uint16_t subprotocol_id,
                                                        std::vector<uint8_t> payload);

}  // namespace qel::zere::connect
