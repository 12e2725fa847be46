#pragma once
// Routed handshakes: the mesh's two-message Noise handshake carried inside route headers, so a running
// node reaches a peer it has no session with through a relay (or at an address that is not yet its
// peer's known address).
//
// Initiator (`connect_via`, one attempt): message 1 with this node's node id (u64 LE) as payload, in a
// handshake packet behind the route header {ttl 16, hops 0, source = own low 32 bits, dest = the peer},
// sent to `first_hop`. The attempt registers in `pending_routed` (keyed by the peer's low 32 bits, one
// shard lock for the check and the insert) before it sends, and waits at most `handshake_timeout`
// for the routed-frame handler to hand over the answer. `connect_via_with_retries` repeats failed
// attempts (pause attempt x 100 ms, `handshake_retries` attempts) and installs the session.
//
// Responder (`answer_routed_handshake`, from the routed-frame handler for a handshake packet addressed
// to this node that no attempt of its own waits for): prologue "qel-handshake-v1" | u64 LE(route
// source) | u64 LE(own low 32 bits); message 1's payload must be at least 8 bytes whose low 32 bits
// are the route header's source, otherwise the frame is dropped. The answer goes back behind the route
// header {ttl 16, hops 0, dest = the initiator's full node id} to the datagram's source.
//
// Paths installed: a routed handshake frame that arrived with hops 0 came straight from the peer, so
// that end installs `Direct` at the address it came from, unless the address index gives that address
// to another node. Otherwise the path is `Relayed` through `first_hop` (initiator) or the datagram's
// source (responder), with `relay_node` the node the address index gives that address to, if it is
// not the peer itself.
//
// Error texts of the initiator (connection unless noted): "handshake init failed: {}" (fatal),
// "write_message failed: {}", "connect_via: handshake already in flight for peer 0x{hex}",
// "send failed: {}", "handshake timeout", "handshake channel dropped", "handshake failed: {}" (fatal).

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "base/result.hpp"
#include "runtime/runtime.hpp"
#include "zere/connect/connect.hpp"
#include "zere/peers/peers.hpp"
#include "zere/relay/pending_routed.hpp"
#include "zere/wire/route_header.hpp"
#include "zere/wire/subprotocol.hpp"

namespace qel::zere::connect {

// One attempt: the session keys with the answer's hops and source, or the attempt's error.
rt::Task<Result<relay::RoutedAnswer, NodeError>> connect_via(ConnectContext ctx, SocketAddr first_hop,
                                                              std::array<uint8_t, 32> peer_public_key,
                                                              uint64_t peer_node_id);

// Attempts with pauses, then installs; returns `peer_node_id` or the last attempt's error.
rt::Task<Result<uint64_t, NodeError>> connect_via_with_retries(ConnectContext ctx, SocketAddr first_hop,
                                                               std::array<uint8_t, 32> peer_public_key,
                                                               uint64_t peer_node_id);

rt::Task<Result<relay::RoutedAnswer, NodeError>> connect_via(const node::ZereNode& node, SocketAddr first_hop,
                                                              std::array<uint8_t, 32> peer_public_key,
                                                              uint64_t peer_node_id);
rt::Task<Result<uint64_t, NodeError>> connect_via_with_retries(const node::ZereNode& node, SocketAddr first_hop,
                                                               std::array<uint8_t, 32> peer_public_key,
                                                               uint64_t peer_node_id);

// The path a finished routed handshake installs (see above). `addr`: where the answer came from
// (initiator: `first_hop` unless hops is 0, then the answer's source; responder: the datagram's source).
peers::PeerPath routed_path(const peers::AddrIndex& addr_index, uint64_t peer_node_id, uint8_t hops,
                            const SocketAddr& addr);

// The routed-frame handler's hand-over of message 2 (the handshake packet's payload) for the attempt
// registered under `route_source`. False when no attempt waits for it.
bool complete_routed_handshake(relay::PendingRouted& pending, uint32_t route_source, std::span<const uint8_t> message,
                               uint8_t hops, const SocketAddr& source);

// What the responder did with one routed handshake frame.
enum class RoutedAnswerOutcome : uint8_t { Answered, Refused, Duplicate, Suppressed };

// The responder, for message 1 of a routed handshake from `source` (the datagram's source address).
// Installs the session and spawns the answer on `runtime`. `suppressed`: addresses nothing is sent to.
RoutedAnswerOutcome answer_routed_handshake(const ConnectContext& ctx, const rt::RuntimeHandle& runtime,
                                            const PartitionSet* suppressed, const relay::RouteHeader& header,
                                            std::span<const uint8_t> message, const SocketAddr& source);

}  // namespace qel::zere::connect
