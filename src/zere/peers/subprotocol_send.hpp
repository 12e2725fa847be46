#pragma once
// One-shot subprotocol sends of a node: a single payload as the single event of one sealed packet
// whose header names the subprotocol that handles it on the far side (announcements, membership
// requests, island records, reflex probes, connection set-up messages).
//
// `send_subprotocol` names the peer by node id, `send_subprotocol_to` by socket address (the address
// only selects the peer through the address map; the datagram goes to the address of the peer's own
// entry). Neither takes stream credit nor consults the routing table, and the datagram send has a
// 5-second deadline. The message takes the next sequence of the session's stream whose id is the
// subprotocol id; a send to a partitioned peer succeeds without sending or taking a sequence.
//
// Errors are the connection kind of AdapterError: "unknown peer", "send to <addr> exceeded the 5s
// datagram deadline", "send failed: <transport error>", and a message longer than one packet can
// carry (refused before anything is sent rather than dropped by every receiver).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/adapter_error.hpp"
#include "base/bytes.hpp"
#include "base/keyed_hash.hpp"
#include "base/result.hpp"
#include "base/sharded_map.hpp"
#include "platform/net.hpp"
#include "runtime/runtime.hpp"

namespace qel::rt {
class NodeClock;
}

namespace qel::zere {
class PartitionSet;
class Session;
class Transport;
}  // namespace qel::zere

namespace qel::zere::peers {
struct PeersComponent;
}

namespace qel::zere::node {

class ZereNode;

// The address index of the peer table: socket address -> node id of its direct session.
using AddrIndex = ShardedMap<platform::SocketAddr, uint64_t, KeyedHash<platform::SocketAddr>>;

// What the sends use of the node.
struct SubprotocolSendContext {
    std::shared_ptr<peers::PeersComponent> peers;  // the peer table and the address map
    std::shared_ptr<Transport> transport;
    std::shared_ptr<const PartitionSet> partitioned;  // the node's suppressed addresses; none: nothing cut off
    std::shared_ptr<rt::NodeClock> clock;

    static SubprotocolSendContext from_node(const ZereNode& node);
};

// The node id whose session uses `addr`; IPv6 keys compare address, port, flow information and scope id.
std::optional<uint64_t> get_by_addr(const AddrIndex& addr_map, const platform::SocketAddr& addr);

// What send_subprotocol sends, without sending it: the datagram (sealed for the peer's session, in a
// route header when the session is relayed), the address, and the session; nullopt for a partitioned
// peer. Takes the stream's next sequence. For a caller that sends many at once (send_batch).
struct SealedSubprotocol {
    Bytes datagram;
    platform::SocketAddr addr;
    std::shared_ptr<Session> session;
};
Result<std::optional<SealedSubprotocol>, AdapterError> seal_subprotocol(const SubprotocolSendContext& ctx,
                                                                        uint64_t peer_node_id, uint16_t subprotocol_id,
                                                                        Bytes payload);

// The packet of `events` on subprotocol `subprotocol_id`, sealed for `session` whether or not it is
// still its peer's session (behind its route header when relayed). Takes the stream's next sequence.
Result<Bytes, AdapterError> seal_on_session(Session& session, uint16_t subprotocol_id, std::span<const Bytes> events,
                                            uint64_t wall_ns);

// Several events in one packet (the receiver reads them in order); their bytes together within the
// largest message.
Result<std::optional<SealedSubprotocol>, AdapterError> seal_subprotocol_events(const SubprotocolSendContext& ctx,
                                                                               uint64_t peer_node_id,
                                                                               uint16_t subprotocol_id,
                                                                               std::span<const Bytes> events);

rt::Task<Result<void, AdapterError>> send_subprotocol(SubprotocolSendContext ctx, uint64_t peer_node_id,
                                                      uint16_t subprotocol_id, Bytes payload);
rt::Task<Result<void, AdapterError>> send_subprotocol_events(SubprotocolSendContext ctx, uint64_t peer_node_id,
                                                             uint16_t subprotocol_id, std::vector<Bytes> events);
rt::Task<Result<void, AdapterError>> send_subprotocol_to(SubprotocolSendContext ctx, platform::SocketAddr addr,
                                                         uint16_t subprotocol_id, Bytes payload);

}  // namespace qel::zere::node
