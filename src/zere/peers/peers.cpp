#include "zere/peers/peers.hpp"

#include <cstring>

#include "zere/peers/liveness.hpp"

namespace qel::zere::peers {

// ---- peers ----

const SocketAddr& path_addr(const PeerPath& path) noexcept {
    if (const auto* d = std::get_if<DirectPath>(&path)) return d->addr;
    return std::get<RelayedPath>(path).via_addr;
}

std::optional<PeerRoute> PeerAddressLookup::operator()(uint64_t node_id) const {
    return peers_->with(node_id, [](const PeerInfo& p) {
        PeerRoute r;
        r.path_addr = path_addr(p.path);
        if (std::holds_alternative<DirectPath>(p.path)) r.direct_addr = r.path_addr;
        r.session_id = p.session_id();
        return r;
    });
}

bool LivenessLookup::operator()(uint64_t node_id, uint64_t generation) const {
    auto liveness = liveness_.lock();
    return liveness && liveness->generation_matches(node_id, generation);
}

bool is_live_direct_peer(const PeerMap& peers, const AddrIndex& addr_index, uint64_t node_id) {
    auto addr = peers.with(node_id, [](const PeerInfo& p) -> std::optional<SocketAddr> {
        if (const auto* d = std::get_if<DirectPath>(&p.path)) return d->addr;
        return std::nullopt;
    });
    if (!addr || !*addr) return false;
    auto owner = addr_index.get(**addr);
    return owner && *owner == node_id;
}

// ---- route lookup ----

RouteLookup::RouteLookup(std::shared_ptr<RoutingTable> routing_table, std::shared_ptr<const PeerAddrMap> peer_addrs,
                         std::optional<PeerAddressLookup> address_lookup)
    : routing_table_(std::move(routing_table)),
      peer_addrs_(std::move(peer_addrs)),
      address_lookup_(std::move(address_lookup)) {}

bool RouteLookup::set_liveness_lookup(LivenessLookup lookup) {
    std::shared_ptr<const LivenessLookup> expected;
    auto fresh = std::make_shared<const LivenessLookup>(std::move(lookup));
    return liveness_.compare_exchange_strong(expected, std::move(fresh), std::memory_order_acq_rel);
}

std::optional<std::optional<SocketAddr>> RouteLookup::current(uint64_t node_id, uint64_t session_id,
                                                              uint64_t generation) const {
    std::optional<PeerRoute> route;
    if (address_lookup_) route = (*address_lookup_)(node_id);
    // A newer session of the same peer has overtaken the event.
    if (session_id != 0 && route && route->session_id != session_id) return std::nullopt;
    if (generation != 0) {
        if (auto liveness = liveness_lookup(); liveness && !(*liveness)(node_id, generation)) return std::nullopt;
    }
    if (route) return std::optional<SocketAddr>(route->path_addr);
    // A peer no longer in the peer table is still found at its last known address.
    return std::optional<std::optional<SocketAddr>>(peer_addrs_->get(node_id));
}

size_t RouteLookup::refresh_routes(uint64_t node_id, uint64_t session_id, uint64_t generation) {
    auto via = current(node_id, session_id, generation);
    if (!via) return 0;
    return routing_table_->refresh_routes(node_id, *via);
}

size_t RouteLookup::readmit_peer(uint64_t node_id, uint64_t session_id, uint64_t generation) {
    auto via = current(node_id, session_id, generation);
    if (!via) return 0;
    return routing_table_->readmit_peer(node_id, *via);
}

// ---- the component ----

void move_answered_source(PeersComponent& c, const std::optional<SocketAddr>& from,
                          const std::optional<SocketAddr>& to) {
    if (from == to) return;
    if (from) {
        c.answered_per_source->with_mut(*from, [](uint64_t& n) {
            if (n > 0) --n;
        });
        (void)c.answered_per_source->erase_if_match(*from, [](uint64_t n) { return n == 0; });
    }
    if (to)
        c.answered_per_source->update_or_insert(
            *to, [] { return uint64_t{0}; }, [](uint64_t& n) { ++n; });
}

std::shared_ptr<PeersComponent> build_peers(uint64_t own_node_id, std::shared_ptr<RoutingTable> routing_table) {
    auto c = std::make_shared<PeersComponent>();
    c->peer_addrs = std::make_shared<PeerAddrMap>();
    c->peers = std::make_shared<PeerMap>();
    c->addr_index = std::make_shared<AddrIndex>();
    c->proximity_graph = proximity::ProximityGraph::create(own_node_id);
    c->route_lookup =
        std::make_shared<RouteLookup>(std::move(routing_table), c->peer_addrs, PeerAddressLookup(c->peers));
    c->peer_subnets = std::make_shared<PeerSubnetMap>();
    c->peer_entity_ids = std::make_shared<PeerEntityMap>();
    c->origin_nodes = std::make_shared<OriginNodeMap>();
    c->session_index = std::make_shared<SessionIndex>();
    c->pending_handshakes = std::make_shared<connect::PendingHandshakes>();
    c->peer_view = std::make_shared<PeerViewState>();
    c->install_stripes = std::make_shared<InstallStripes>();
    return c;
}

}  // namespace qel::zere::peers
