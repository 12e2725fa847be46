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
// attempts (pause attempt x 100 ms, `handshake_retries` attempts) and installs the session; an attempt
// that finds another of this node's handshakes towards the peer in flight (its own re-dial, another
// caller) first waits for that one (at most twice the handshake time-out) and ends with its session.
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
// Crossing handshakes: two nodes that dial each other at once would each answer the other's message 1
// and then install the session of their own attempt's answer, each ending on a session the other
// replaced. So a responder that has an attempt of its own in flight towards the initiator answers the
// initiator's message 1 only when its own id is the larger (compared on the low 32 bits both route
// headers carry); the smaller side drops it and its own attempt, which the larger side answers, makes
// the pair's one session. The larger side's own attempt gets no answer and ends at its time-out.
// A re-dial (ConnectContext::yields_to_peer_dial) gives way instead: it dials the key and the address
// the peer had when its session was lost, and a peer that restarted since cannot answer that; were its
// own dial dropped for it, the two would never meet. The answered session is then parked, as below.
// The larger side parks the session it answered for its proof even when it holds none: the smaller
// side may have answered its attempt before it began dialling, and that answer, taken meanwhile, must
// not leave the two ends on different sessions; once proven the smaller side's session replaces it
// (below), and the larger side's initiated session stops answering there.
//
// An initiator whose new session replaces one it held tells the responder so on the old one
// (session_moved.hpp), and lets the responder be quiet on the new one for twice the probe bound
// (PeerLiveness::expect_quiet): a responder that does not read the notice probes the old one first.
//
// Claims: a responder session for an initiator that has a session waits for its proof (a packet under
// its keys), and then, while the old session still answers, for the old session to fail a probe
// (peers/pending_sessions.hpp), unless the initiator's session-moved notice on the old session names it
// (session_moved.hpp), which installs it at once; at the cap on answered peers the newcomer displaces
// another answered peer (peers::make_room_for_answered).
//
// Greetings (announce.hpp): once the session is installed both ends send the peer their announcement,
// the initiator at once, the responder once the initiator's first heartbeat on the session has come
// (a session parked for its proof greets when the proof installs it).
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
#include "zere/connect/handshake_limiter.hpp"
#include "zere/node/pending_routed.hpp"
#include "zere/peers/peers.hpp"
#include "zere/wire/route_header.hpp"
#include "zere/wire/subprotocol.hpp"

namespace qel::zere::connect {

// One attempt: the session keys with the answer's hops and source, or the attempt's error.
// `installs_answer`: the caller installs the answer with take_routed_answer, and the attempt counts as
// in flight until then (see complete_routed_handshake); otherwise it ends when the answer is handed over.
rt::Task<Result<relay::RoutedAnswer, NodeError>> connect_via(ConnectContext ctx, SocketAddr first_hop,
                                                             std::array<uint8_t, 32> peer_public_key,
                                                             uint64_t peer_node_id, bool installs_answer = false);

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

// What an attempt of this node does with the answer it got: installs the session (the path below),
// proves it to the responder and greets the peer. `held_before`: the peer's session id (0: none) when
// the attempt began, if known. On the larger side of the pair, a session it answered for the peer
// since (the peer's handshake, taken as a first session while this answer was on its way here) is the
// pair's session, as when the dials cross: the answer's session is then not installed.
rt::Task<void> take_routed_answer(const ConnectContext& ctx, uint64_t peer_node_id, SocketAddr first_hop,
                                  relay::RoutedAnswer answer, std::optional<uint64_t> held_before = std::nullopt);

// The path a finished routed handshake installs (see above). `addr`: where the answer came from
// (initiator: `first_hop` unless hops is 0, then the answer's source; responder: the datagram's source).
peers::PeerPath routed_path(const peers::AddrIndex& addr_index, uint64_t peer_node_id, uint8_t hops,
                            const SocketAddr& addr);

// The routed-frame handler's hand-over of message 2 (the handshake packet's payload) for the attempt
// registered under `route_source`. False when no attempt waits for it, when the message does not have
// an answer's length, or when it does not read as the answer to the waiting handshake (the attempt
// then keeps waiting).
bool complete_routed_handshake(relay::PendingRouted& pending, uint32_t route_source, std::span<const uint8_t> message,
                               uint8_t hops, const SocketAddr& source);

// What the responder did with one routed handshake frame. `AwaitingProof`: answered, the session
// waits for the initiator's first packet before it replaces the peer's live one.
// `OverCap`: a new peer beyond the caps on answered sessions (ConnectContext). `Crossed`: dropped for
// this node's own attempt towards the initiator, which goes on (see above).
enum class RoutedAnswerOutcome : uint8_t {
    Answered,
    AwaitingProof,
    Refused,
    Duplicate,
    Suppressed,
    RateLimited,
    OverCap,
    Crossed
};

// The responder, for message 1 of a routed handshake from `source` (the datagram's source address).
// Before any Diffie-Hellman: a message too short for message 1, or one whose ephemeral was answered
// already (a replay: `Duplicate`), is refused, then `limiter` (when given) rations the work per source
// and in all (`RateLimited`). A peer without a session gets the new one installed at once (its
// address admitted for pingwaves only once a packet of the session proves it); a peer with a live
// session keeps it, and the new one waits in `pending_sessions` for its initiator's first packet.
// Spawns the answer on `runtime`. `suppressed`: addresses nothing is sent to.
RoutedAnswerOutcome answer_routed_handshake(const ConnectContext& ctx, const rt::RuntimeHandle& runtime,
                                            const PartitionSet* suppressed, const relay::RouteHeader& header,
                                            std::span<const uint8_t> message, const SocketAddr& source,
                                            HandshakeLimiter* limiter = nullptr);

}  // namespace qel::zere::connect
