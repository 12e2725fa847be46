#pragma once
// The peers component: the node's tables of peers, sessions and discovered nodes, its proximity graph
// and the route lookup through which a failed or recovered peer's routes are changed.
//
// Construction calls build_peers right after the router, passing:
//   - the node's own node id (the proximity graph's own key),
//   - the router's routing table (the route lookup changes it when a peer fails or comes back).
// Every table starts empty, each concurrent map with its own hasher keys. The session, install and
// receive code fills them; the peer liveness hooks (liveness.hpp) purge and re-admit peers.
//
// The channel roster of the node belongs to the channels component and the departure-notice filter
// to the node's phase-5 tables; neither is kept here.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "base/keyed_hash.hpp"
#include "base/sharded_map.hpp"
#include "platform/net.hpp"
#include "zere/node/pending_handshakes.hpp"
#include "zere/node/pending_routed.hpp"
#include "zere/node/proximity_graph.hpp"
#include "zere/peers/peer_lives.hpp"
#include "zere/peers/peer_view.hpp"
#include "zere/peers/peer_waits.hpp"
#include "zere/peers/pending_sessions.hpp"
#include "zere/peers/stream_give_ups.hpp"
#include "zere/wire/routing_table.hpp"
#include "zere/wire/session.hpp"

namespace qel::zere::peers {

using SocketAddr = platform::SocketAddr;
using EntityId = std::array<uint8_t, 32>;

template <class K, class V>
using ConcurrentMap = ShardedMap<K, V, KeyedHash<K>>;

// How the node reaches a peer: at its own address, or through a relay.
struct DirectPath {
    SocketAddr addr;
};
struct RelayedPath {
    std::optional<uint64_t> relay_node;  // the relay, when its address belongs to another known peer
    SocketAddr via_addr;                 // where datagrams for the peer go: the relay's address
};
using PeerPath = std::variant<DirectPath, RelayedPath>;

// The address datagrams for a peer on this path are sent to.
const SocketAddr& path_addr(const PeerPath& path) noexcept;

// A value of the `peers` table.
struct PeerInfo {
    PeerPath path;
    std::shared_ptr<Session> session;
    uint64_t node_id = 0;
    std::array<uint8_t, 32> static_key{};  // zero when this node was the handshake's responder
    // On a session this node answered: the static key the peer's signed announcement over that session
    // (`announced_on`, its id) named, which its handshake here did not show.
    std::optional<std::array<uint8_t, 32>> announced_key;
    uint64_t announced_on = 0;
    std::optional<std::array<uint8_t, 32>> handshake_ephemeral;
    // Where the message 1 came from when this node answered the handshake that made the peer (the
    // unit of the per-source session cap); kept across reinstallations, released on eviction.
    std::optional<SocketAddr> answered_from;
    // Where the handshake that made this session completed (the direct address, or the relay's): a
    // re-dial goes here, never to an address the session only roamed to, which any holder of the
    // session's keys can name with one forged source.
    std::optional<SocketAddr> handshake_addr;
    // An address one authenticated packet came from that the direct path has not moved to yet: the
    // path moves on the next packet from there (a moved peer keeps sending; one forged datagram does not).
    std::optional<SocketAddr> move_candidate;

    uint64_t session_id() const noexcept { return session ? session->session_id() : 0; }
    // Whether the session proves the peer's id: this node dialled it with the peer's static key. (The
    // initiator of a handshake this node answered only claims its id.)
    bool proves_id() const noexcept {
        return std::any_of(static_key.begin(), static_key.end(), [](uint8_t b) { return b != 0; });
    }
};

// What PeerAddressLookup reports of a peer.
struct PeerRoute {
    SocketAddr path_addr;                   // the direct address, or the relay's
    std::optional<SocketAddr> direct_addr;  // present only for a direct path (then equal to path_addr)
    uint64_t session_id = 0;                // the peer's current session
};

using PeerAddrMap = ConcurrentMap<uint64_t, SocketAddr>;  // node id -> last known address
using PeerMap = ConcurrentMap<uint64_t, PeerInfo>;        // node id -> peer
using AddrIndex = ConcurrentMap<SocketAddr, uint64_t>;    // address -> node id of its direct session
using PeerSubnetMap = ConcurrentMap<uint64_t, uint32_t>;  // node id -> assigned subnet id
using PeerEntityMap = ConcurrentMap<uint64_t, EntityId>;  // node id -> entity id
using OriginNodeMap = ConcurrentMap<uint64_t, uint64_t>;  // origin hash of an entity id -> node id
using SessionIndex = ConcurrentMap<uint64_t, uint64_t>;   // session id -> node id

class PeerLiveness;

// A peer's current address and session, read from `peers` under its shard's read lock.
class PeerAddressLookup {
public:
    explicit PeerAddressLookup(std::shared_ptr<const PeerMap> peers) : peers_(std::move(peers)) {}
    std::optional<PeerRoute> operator()(uint64_t node_id) const;

private:
    std::shared_ptr<const PeerMap> peers_;
};

// Whether a liveness event is still current: the peer's liveness entry exists and is at `generation`.
// It holds the liveness record weakly: the record's hooks hold the route lookup that holds this, and a
// strong handle would keep the whole group alive after the node is gone. Once the record is gone every
// event counts as stale.
class LivenessLookup {
public:
    explicit LivenessLookup(std::weak_ptr<const PeerLiveness> liveness) : liveness_(std::move(liveness)) {}
    bool operator()(uint64_t node_id, uint64_t generation) const;

private:
    std::weak_ptr<const PeerLiveness> liveness_;
};

// The record through which a peer's failure or recovery reaches the routing table. Both operations
// first drop an event that a newer session or a newer liveness event has overtaken.
class RouteLookup {
public:
    RouteLookup(std::shared_ptr<RoutingTable> routing_table, std::shared_ptr<const PeerAddrMap> peer_addrs,
                std::optional<PeerAddressLookup> address_lookup);

    // Stores the liveness lookup once; a later call leaves the first in place and returns false.
    bool set_liveness_lookup(LivenessLookup lookup);
    std::shared_ptr<const LivenessLookup> liveness_lookup() const noexcept {
        return liveness_.load(std::memory_order_acquire);
    }
    const std::optional<PeerAddressLookup>& address_lookup() const noexcept { return address_lookup_; }
    const std::shared_ptr<RoutingTable>& routing_table() const noexcept { return routing_table_; }

    // A peer failed: its routes become unusable, unless the event is stale. `session_id` and
    // `generation` are 0 when the event carries none. The number of route entries changed.
    size_t refresh_routes(uint64_t node_id, uint64_t session_id, uint64_t generation);
    // A peer recovered: the routes its failure made unusable come back, freshly stamped, unless the
    // event is stale. The number of route entries changed.
    size_t readmit_peer(uint64_t node_id, uint64_t session_id, uint64_t generation);

private:
    // The peer's address when the event is current; nullopt inside when the peer's address is unknown.
    std::optional<std::optional<SocketAddr>> current(uint64_t node_id, uint64_t session_id, uint64_t generation) const;

    std::shared_ptr<RoutingTable> routing_table_;
    std::shared_ptr<const PeerAddrMap> peer_addrs_;
    std::optional<PeerAddressLookup> address_lookup_;
    std::atomic<std::shared_ptr<const LivenessLookup>> liveness_;
};

struct PeersComponent {
    std::shared_ptr<PeerAddrMap> peer_addrs;
    std::shared_ptr<PeerMap> peers;
    std::shared_ptr<AddrIndex> addr_index;
    std::shared_ptr<proximity::ProximityGraph> proximity_graph;
    std::shared_ptr<RouteLookup> route_lookup;
    std::shared_ptr<PeerSubnetMap> peer_subnets;
    std::shared_ptr<PeerEntityMap> peer_entity_ids;
    std::shared_ptr<OriginNodeMap> origin_nodes;
    std::shared_ptr<SessionIndex> session_index;
    // Direct connects waiting for the answer the receive loop hands over (node/pending_handshakes.hpp).
    std::shared_ptr<connect::PendingHandshakes> pending_handshakes;
    // Routed handshakes waiting for the answer the routed-frame handler hands over (node/pending_routed.hpp).
    std::shared_ptr<relay::PendingRouted> pending_routed = std::make_shared<relay::PendingRouted>();
    // peer_view_lock with the published peer view, and the 64 installation stripes (peer_view.hpp).
    std::shared_ptr<PeerViewState> peer_view;
    std::shared_ptr<InstallStripes> install_stripes;
    // Handshake message 1s answered lately, and responder sessions waiting for their initiator's proof
    // before they replace a live session (pending_sessions.hpp).
    std::shared_ptr<SeenEphemerals> seen_ephemerals = std::make_shared<SeenEphemerals>();
    std::shared_ptr<PendingSessions> pending_sessions = std::make_shared<PendingSessions>();
    // Peers made by handshakes this node answered, per source address of their message 1.
    std::shared_ptr<ConcurrentMap<SocketAddr, uint64_t>> answered_per_source =
        std::make_shared<ConcurrentMap<SocketAddr, uint64_t>>();
    // Told when a reliable stream with a peer gave up (stream_give_ups.hpp).
    std::shared_ptr<StreamGiveUps> stream_give_ups = std::make_shared<StreamGiveUps>();
    // The one record of each peer's state (alive, suspected, failed, evicted) and the waits on the
    // peers (peer_lives.hpp).
    std::shared_ptr<PeerLives> peer_lives = std::make_shared<PeerLives>();
    // Waits on a peer's entity binding, woken when it is bound and at the peer's failure (peer_waits.hpp).
    std::shared_ptr<PeerWaits> binding_waits = std::make_shared<PeerWaits>();
};

// Moves one answered peer from `from` to `to` in `answered_per_source` (either may be absent).
void move_answered_source(PeersComponent& peers, const std::optional<SocketAddr>& from,
                          const std::optional<SocketAddr>& to);

// Builds every table above, empty, in this order; the route lookup holds the address lookup over
// `peers` from the start and receives its liveness lookup later (build_peer_liveness).
std::shared_ptr<PeersComponent> build_peers(uint64_t own_node_id, std::shared_ptr<RoutingTable> routing_table);

}  // namespace qel::zere::peers
