#pragma once
// The receive path: the loop that is the node socket's only reader once the node has started, the
// packet path that finds each packet's session, and the dispatcher behind it (dispatcher.hpp).
//
// What others call:
//   - lifecycle: `ReceivePath::from_node(node, ...)` once, then spawns `receive_loop(path, shutdown)`;
//     the loop ends when the node shuts down, also while it waits for the socket;
//   - the routing layer's "RT" handler: `deliver_packet(path, packet bytes, source, false)` for a
//     routed frame addressed to this node (route header stripped);
//   - tests: `handle_datagram(path, datagram)` runs one datagram through classification, the packet
//     path and the dispatcher, exactly as the loop does.
//
// The loop takes every datagram waiting on the socket without waiting, and waits (raced against the
// node's shutdown) only when the socket is empty.
//
// Packet path:
//   - flag 0x10 (handshake): the source's pending connect is taken and handed every byte after the
//     68-byte header; without one the datagram is dropped (after start, direct handshakes are neither
//     answered nor delivered elsewhere);
//   - flag 0x20 (heartbeat, exactly 84 bytes) and sealed packets: the session is found by the header's
//     session id (`session_index`, then the peer's current session must carry that id), not by the
//     source address, so a roaming peer and relayed traffic are found. A heartbeat that verifies calls
//     PeerLiveness::record_heard (the peer liveness record); a new source address only names a
//     candidate, and the path moves there on a second authenticated packet from it (path_moves.hpp);
//     for a direct peer heard directly it refreshes the direct route. A sealed packet goes through
//     Session::accept_packet (length, tag, then the replay window: a packet that fails before the
//     window leaves it unchanged), refreshes the direct route of a direct peer heard directly, and is
//     dispatched.

#include <cstdint>
#include <functional>
#include <memory>

#include "base/bytes.hpp"
#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/receive_slots.hpp"
#include "zere/node/streams.hpp"
#include "zere/peers/liveness.hpp"
#include "zere/peers/peers.hpp"
#include "zere/proximity/pingwave.hpp"
#include "zere/receive/dispatch_slots.hpp"
#include "zere/wire/routing_table.hpp"
#include "zere/wire/transport.hpp"

namespace qel::zere::node {
class ZereNode;
}
namespace qel::zere::connect {
class PendingHandshakes;
class AnnouncementPush;
}  // namespace qel::zere::connect

namespace qel::zere::receive {

// A pingwave that passed the receive loop's checks, with the sending direct peer's node id (`take`),
// and the end of the receive batch it came in (`flush`, may be empty).
using PingwaveEntry = proximity::PingwaveHandlers;

// Clones of everything the receive path reads or writes; never the node.
struct ReceivePath {
    uint64_t node_id = 0;
    std::shared_ptr<Transport> transport;
    std::shared_ptr<rt::NodeClock> clock;
    rt::RuntimeHandle runtime;
    std::shared_ptr<peers::PeersComponent> peers;
    std::shared_ptr<RoutingTable> routing_table;
    std::shared_ptr<peers::PeerLiveness> liveness;
    std::shared_ptr<node::StreamsComponent> streams;
    uint16_t num_shards = 0;
    std::shared_ptr<DispatchSlots> slots;
    std::shared_ptr<HandlerSlot> fold_record_slot;
    std::shared_ptr<connect::PendingHandshakes> pending_handshakes;
    // Told of every verified heartbeat (the re-greeting of a peer first heard); none: nothing.
    std::shared_ptr<connect::AnnouncementPush> announcement_push;
    // The proximity layer's handling of an admitted pingwave (graph, hop route, forwarding); pingwaves
    // are counted and dropped while it is empty.
    PingwaveEntry pingwave;
    std::shared_ptr<ReceiveComponent> receive;

    // The path of `node`, with the receive component and pending handshakes it keeps. Pingwaves go to
    // the proximity layer (graph, hop route, forwarding to every direct peer but the sender, the best
    // next hop and suppressed addresses) unless `pingwave` is given.
    static ReceivePath from_node(const node::ZereNode& node, std::shared_ptr<ReceiveComponent> receive,
                                 std::shared_ptr<connect::PendingHandshakes> pending_handshakes,
                                 PingwaveEntry pingwave);
};

// The node socket's only reader after start. Ends when `shutdown` is raised.
rt::Task<void> receive_loop(ReceivePath path, node::NodeShutdown shutdown);

// One datagram through classification and everything behind it.
void handle_datagram(const ReceivePath& path, const Datagram& datagram);

// A mesh packet for the packet path. `direct`: it arrived as a datagram of its own from `source`
// (false for a packet that came inside a routed frame, `source` then being the relay).
void deliver_packet(const ReceivePath& path, Bytes packet, const SocketAddr& source, bool direct);
// The same for a packet whose bytes the caller alone holds and nobody has read yet (`writable`: the
// packet's first byte, inside a datagram just received): a sealed packet is then opened where it lies
// instead of into a copy.
void deliver_packet(const ReceivePath& path, Bytes packet, const SocketAddr& source, bool direct, uint8_t* writable);

}  // namespace qel::zere::receive
