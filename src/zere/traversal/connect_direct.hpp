#pragma once
// Direct connections to peers behind NATs.
//
//   - connect_direct: the pair-type matrix picks a strategy from this node's NAT type and the peer's
//     advertised one: `direct` (handshake to the peer's advertised reflexive address), `punch` (ask the
//     coordinator for a coordinated hole punch, then handshake to the introduced address) or `relay`
//     (routed handshake through the coordinator at once). Every strategy that gets as far as a
//     handshake falls back to a routed handshake when its direct step fails; the traversal counters
//     record which way the session was made. A `direct` pair whose peer advertised no address (a node
//     with one session, to its introducer say, cannot classify its NAT and advertises none) goes the
//     routed way at once when this node has a route to the peer, and is "peer-not-reachable" without one.
//   - connect_direct_auto: the same with a coordinator chosen by select_rendezvous_coordinator.
//   - select_rendezvous_coordinator: the relay that currently carries traffic to the peer, else a
//     directly connected "relay-capable" peer, else any directly connected peer (random among equals).

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/result.hpp"
#include "crypto/session.hpp"
#include "runtime/runtime.hpp"
#include "zere/node/error.hpp"
#include "zere/traversal/component.hpp"

namespace qel::zere::traversal {

using PublicKey = std::array<uint8_t, 32>;

rt::Task<Result<uint64_t, TraversalError>> connect_direct(std::shared_ptr<TraversalComponent> layer, uint64_t peer,
                                                          PublicKey peer_public_key, uint64_t coordinator);
rt::Task<Result<uint64_t, TraversalError>> connect_direct_auto(std::shared_ptr<TraversalComponent> layer, uint64_t peer,
                                                               PublicKey peer_public_key);

std::optional<uint64_t> select_rendezvous_coordinator(const TraversalComponent& layer, uint64_t peer);

// A routed handshake through the best route's next hop. No route: "connection error: connect_routed:
// no route to peer 0x{hex}".
rt::Task<Result<uint64_t, node::NodeError>> connect_routed(std::shared_ptr<TraversalComponent> layer, uint64_t peer,
                                                           PublicKey peer_public_key);
// A handshake sent straight to `addr` (skipped when the peer's path is already at `addr`); afterwards
// a `Direct` path at exactly `addr` owns `addr` in the address index.
rt::Task<Result<uint64_t, TraversalError>> handshake_direct_at(std::shared_ptr<TraversalComponent> layer,
                                                               SocketAddr addr, uint64_t peer,
                                                               PublicKey peer_public_key);
// A handshake carried through the node at `addr` (skipped when the peer's path is already at `addr`).
rt::Task<Result<uint64_t, TraversalError>> handshake_routed_via(std::shared_ptr<TraversalComponent> layer,
                                                                SocketAddr addr, uint64_t peer,
                                                                PublicKey peer_public_key);

// The requester's half of a coordinated punch (register for the acknowledgement, register and send the
// PunchRequest, wait for the introduction, then for the peer's acknowledgement, each bounded by
// `rendezvous_timeout`), counting introductions, rejections and time-outs. The introduced address
// when the peer acknowledged; nullopt when the punch failed in any way (registrations of this call
// are gone then).
rt::Task<std::optional<SocketAddr>> punch_exchange(std::shared_ptr<TraversalComponent> layer, uint64_t peer,
                                                   uint64_t coordinator, SocketAddr coordinator_addr);

// Routed handshakes through `first_hop` (the answer straight from the peer when `first_hop` is the
// peer's own address), attempt k failing followed by a pause of k x 100 ms, up to the node's retries;
// nothing is installed.
rt::Task<Result<crypto::SessionKeys, node::NodeError>> routed_handshake_keys(std::shared_ptr<TraversalComponent> layer,
                                                                             SocketAddr first_hop, uint64_t peer,
                                                                             PublicKey peer_public_key);

}  // namespace qel::zere::traversal
