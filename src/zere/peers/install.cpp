#include "zere/peers/install.hpp"

#include <algorithm>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/invariant.hpp"
#include "zere/peers/session_trace.hpp"
#include "zere/wire/route_header.hpp"

namespace qel::zere::peers {

// ---- peer view ----

std::optional<uint64_t> PeerViewState::store_locked(PeerView view) {
    if (generation_ == UINT64_MAX) return std::nullopt;
    ++generation_;
    identity_of_.clear();
    for (const auto& [identity, entry] : view) identity_of_[entry.node_id] = identity;
    view_ = std::move(view);
    stored_generation_.store(generation_, std::memory_order_release);
    return generation_;
}

std::optional<uint64_t> PeerViewState::update_locked(
    uint64_t node, const std::optional<std::pair<std::array<uint8_t, 32>, PeerViewEntry>>& entry) {
    if (generation_ == UINT64_MAX) return std::nullopt;
    ++generation_;
    if (auto it = identity_of_.find(node); it != identity_of_.end()) {
        if (auto v = view_.find(it->second); v != view_.end() && v->second.node_id == node) view_.erase(v);
        identity_of_.erase(it);
    }
    if (entry) {
        // One identity, one node: a later node under the same identity takes its place.
        if (auto v = view_.find(entry->first); v != view_.end()) identity_of_.erase(v->second.node_id);
        view_[entry->first] = entry->second;
        identity_of_[node] = entry->first;
    }
    stored_generation_.store(generation_, std::memory_order_release);
    return generation_;
}

std::shared_ptr<const PublishedPeerView> PeerViewState::current() const {
    auto snap = snapshot_.load(std::memory_order_acquire);
    if (snap->generation == stored_generation_.load(std::memory_order_acquire)) return snap;
    std::lock_guard lock(lock_);
    snap = snapshot_.load(std::memory_order_acquire);
    if (snap->generation == generation_) return snap;
    auto fresh = std::make_shared<PublishedPeerView>();
    fresh->generation = generation_;
    fresh->peers = view_;
    snapshot_.store(fresh, std::memory_order_release);
    return fresh;
}

void PeerViewState::publish(std::optional<uint64_t> generation) {
    watchers_.send_modify([&](uint64_t& g) {
        if (generation) g = *generation;
    });
}

namespace {

struct PeerSnapshot {
    uint64_t node_id = 0;
    uint64_t session_id = 0;
    bool relayed = false;
    friend bool operator==(const PeerSnapshot&, const PeerSnapshot&) = default;
};

std::optional<PeerSnapshot> snapshot(const PeerMap& peers, uint64_t node) {
    return peers.with(node, [](const PeerInfo& p) {
        return PeerSnapshot{p.node_id, p.session_id(), std::holds_alternative<RelayedPath>(p.path)};
    });
}

// The view's entry of `node`: present when it has an identity and a `peers` entry that did not change
// while the identity was read.
std::optional<std::pair<std::array<uint8_t, 32>, PeerViewEntry>> view_entry(const PeersComponent& c, uint64_t node) {
    auto first = snapshot(*c.peers, node);
    if (!first) return std::nullopt;
    auto identity = c.peer_entity_ids->get(node);
    if (!identity) return std::nullopt;
    auto second = snapshot(*c.peers, node);
    if (!second || *second != *first) return std::nullopt;
    return std::pair{*identity, PeerViewEntry{first->relayed, first->node_id, first->session_id}};
}

}  // namespace

std::optional<uint64_t> refresh_peer_view(PeersComponent& c) {
    if (c.peer_view->generation_locked() == UINT64_MAX) return std::nullopt;
    std::vector<uint64_t> nodes;
    c.peers->for_each([&](const uint64_t& id, const PeerInfo&) { nodes.push_back(id); });
    PeerView view;
    for (uint64_t node : nodes) {
        auto entry = view_entry(c, node);
        if (entry) view[entry->first] = entry->second;
    }
    return c.peer_view->store_locked(std::move(view));
}

std::optional<uint64_t> refresh_peer_view(PeersComponent& c, uint64_t node) {
    return c.peer_view->update_locked(node, view_entry(c, node));
}

void publish_peer_view(PeersComponent& c, std::optional<uint64_t> generation) { c.peer_view->publish(generation); }

void refresh_and_publish_peer_view(PeersComponent& c) {
    std::optional<uint64_t> generation;
    {
        std::lock_guard lock(c.peer_view->lock());
        generation = refresh_peer_view(c);
    }
    publish_peer_view(c, generation);
}

// ---- installation ----

InstallOutcome install_peer_session(const InstallContext& ctx, uint64_t peer, const PeerPath& path,
                                    const crypto::SessionKeys& keys, bool only_if_current, uint64_t expected_session_id,
                                    bool admit_address) {
    QEL_INVARIANT(ctx.peers != nullptr, "session installation needs the peer tables");
    PeersComponent& c = *ctx.peers;
    RoutingTable& routes = *c.route_lookup->routing_table();
    const SocketAddr& new_addr = path_addr(path);
    const bool new_direct = std::holds_alternative<DirectPath>(path);

    InstallOutcome out;
    std::optional<PeerLivenessEvent> recovered;
    std::unique_lock view_lock(c.peer_view->lock());
    std::shared_ptr<Session> old_session;
    bool proves_id = false;
    {
        std::lock_guard stripe(c.install_stripes->stripe(peer));

        const uint64_t now = (ctx.clock ? ctx.clock : rt::system_node_clock())->monotonic_ns();
        auto session = Session::create(keys, ctx.packet_pool_size, ctx.default_reliable);
        // Nothing of the peer could come on it before this: its silence counts from here at the earliest.
        session->set_installed_at_ns(now);
        if (ctx.clock) session->streams().set_clock(ctx.clock);
        session->streams().set_limit(ctx.stream_limit);
        // Set before the session is published: a relayed peer's datagrams never leave without it.
        if (!new_direct) session->set_outbound_route(relay::RouteHeader::fresh(ctx.own_node_id, peer).encode());
        out.session_id = session->session_id();
        PeerInfo fresh;
        fresh.path = path;
        fresh.session = session;
        fresh.node_id = peer;
        fresh.static_key = keys.remote_static;
        fresh.handshake_addr = path_addr(path);

        // A new session this node dialled with the peer's key is the peer heard again: its failure goes
        // before the session can be found, so no call finds the new session and the old failure
        // together. (A conditional installation may be refused: it clears the failure below, once
        // installed.) A session this node answered only claims the id: a failure stays until the peer
        // proves itself (peer_lives.hpp).
        proves_id = fresh.proves_id();
        // (Its listeners hear of it below, once the locks are let go.)
        if (!only_if_current && proves_id) c.peer_lives->heard(peer, false);

        // The peer's entry changes only under its stripe, held here: what it holds now is what the
        // installation replaces.
        if (only_if_current) {
            const bool current =
                c.peers->with(peer, [&](const PeerInfo& p) { return p.session_id() == expected_session_id; })
                    .value_or(false);
            if (!current) {
                session_trace("install-refused self={:x} peer={:x} expected={:x}", ctx.own_node_id, peer,
                              expected_session_id);
                return out;  // a lost race: nothing changes
            }
        }
        // Indexed before the entry names it: the receive path finds a packet's session by the index,
        // then checks it against the entry, and the peer sends on the session as soon as it installed
        // it. Indexed after, a packet that came between the two was dropped as of no session.
        c.session_index->insert_or_assign(out.session_id, peer);
        std::optional<PeerPath> old_path;
        const bool present = c.peers->with_mut(peer, [&](PeerInfo& p) {
            old_path = p.path;
            old_session = std::move(p.session);
            fresh.answered_from = p.answered_from;
            p = fresh;
        });
        if (!present) c.peers->insert_or_assign(peer, fresh);

        c.peer_addrs->insert_or_assign(peer, new_addr);

        if (old_path) {
            // An old session with this very id (a reused id) leaves the index entry to the new one.
            if (old_session && old_session->session_id() != out.session_id) {
                const uint64_t old_id = old_session->session_id();
                c.session_index->erase_if_match(old_id, [peer](uint64_t n) { return n == peer; });
            }
            if (const auto* d = std::get_if<DirectPath>(&*old_path); d && (!new_direct || d->addr != new_addr))
                c.addr_index->erase_if_match(d->addr, [peer](uint64_t n) { return n == peer; });
        }

        if (ctx.departures) ctx.departures->purge_node_entries(peer);

        if (new_direct) {
            out.route_seq = routes.set_direct_route(peer, new_addr, peer);
            if (old_path && path_addr(*old_path) != new_addr)
                routes.rewrite_next_hop(peer, path_addr(*old_path), new_addr);
            if (admit_address) c.addr_index->insert_or_assign(new_addr, peer);
        } else {
            out.route_seq = routes.add_route(peer, new_addr);
            if (old_path && std::holds_alternative<DirectPath>(*old_path)) routes.clear_direct_routes_via(peer);
        }
        out.installed = true;
        session_trace("install self={:x} peer={:x} new={:x} old={:x} dialled={} cond={} direct={} addr={}",
                      ctx.own_node_id, peer, out.session_id, old_session ? old_session->session_id() : 0, proves_id,
                      only_if_current, new_direct, new_addr.to_string());
        old_session.reset();
        if (ctx.liveness) {
            recovered = ctx.liveness->record_heard_deferred(peer, new_addr, out.session_id, now);
        }
    }
    const auto generation = refresh_peer_view(c, peer);
    view_lock.unlock();
    publish_peer_view(c, generation);
    // A new session that proves the id is the peer heard again: waits and calls on it go ahead. Either
    // way a session of the peer exists now, which the waits for one hear.
    if (out.installed) c.peer_lives->installed(peer, proves_id);
    if (recovered) ctx.liveness->notify(*recovered);
    return out;
}

RemovedPeer remove_peer_locked(PeersComponent& c, DepartureFilter* departures, uint64_t node,
                               std::optional<uint64_t>& generation) {
    RemovedPeer out;
    out.info = c.peers->erase(node);
    out.addr = c.peer_addrs->erase(node);
    if (!out.info && !out.addr) return out;
    auto owned_by_peer = [node](uint64_t owner) { return owner == node; };
    if (out.info) {
        move_answered_source(c, out.info->answered_from, std::nullopt);
        if (const auto* d = std::get_if<DirectPath>(&out.info->path))
            c.addr_index->erase_if_match(d->addr, owned_by_peer);
        if (out.info->session) c.session_index->erase_if_match(out.info->session_id(), owned_by_peer);
    }
    if (out.addr) c.addr_index->erase_if_match(*out.addr, owned_by_peer);
    if (departures) departures->purge_node_entries(node);
    generation = refresh_peer_view(c, node);
    return out;
}

bool peer_proven(const PeersComponent& c, uint64_t peer) {
    if (c.peer_entity_ids && c.peer_entity_ids->contains(peer)) return true;
    return c.peers->with(peer, [](const PeerInfo& p) { return p.proves_id(); }).value_or(false);
}

std::optional<uint64_t> unused_answered_session(const PeersComponent& c, uint64_t peer, const SocketAddr& source) {
    return c.peers
        ->with(peer,
               [&](const PeerInfo& p) -> std::optional<uint64_t> {
                   if (!p.session || p.proves_id() || p.answered_from != source) return std::nullopt;
                   if (p.session->packets_accepted() != 0) return std::nullopt;
                   return p.session_id();
               })
        .value_or(std::nullopt);
}

bool make_room_for_answered(const InstallContext& ctx) {
    PeersComponent& c = *ctx.peers;
    struct Answered {
        uint64_t node = 0;
        uint64_t session_id = 0;
        SocketAddr source;
        bool bound = false;
        uint64_t first_heard_ns = 0;
    };
    std::vector<Answered> answered;
    c.peers->for_each([&](const uint64_t& id, const PeerInfo& p) {
        // A peer this node has since dialled (its static key known) is proven: it stays.
        if (!p.answered_from || p.proves_id()) return;
        answered.push_back(Answered{id, p.session_id(), *p.answered_from});
    });
    if (answered.empty()) return false;
    std::unordered_map<SocketAddr, uint64_t, KeyedHash<SocketAddr>> per_source;
    for (Answered& a : answered) {
        ++per_source[a.source];
        a.bound = c.peer_entity_ids->contains(a.node);
        if (ctx.liveness)
            a.first_heard_ns = ctx.liveness->entries()
                                   .with(a.node, [](const PeerLivenessEntry& e) { return e.first_heard_ns; })
                                   .value_or(0);
    }
    auto rank = [&](const Answered& a) {
        return std::tuple(a.bound, UINT64_MAX - per_source[a.source], a.first_heard_ns);
    };
    const Answered victim = *std::min_element(answered.begin(), answered.end(),
                                              [&](const auto& x, const auto& y) { return rank(x) < rank(y); });

    std::optional<uint64_t> generation;
    bool removed = false;
    {
        std::lock_guard view(c.peer_view->lock());
        std::lock_guard stripe(c.install_stripes->stripe(victim.node));
        const bool same =
            c.peers->with(victim.node, [&](const PeerInfo& p) { return p.session_id() == victim.session_id; })
                .value_or(false);
        if (same) {
            removed = remove_peer_locked(c, ctx.departures.get(), victim.node, generation).info.has_value();
            session_trace("room-evict self={:x} peer={:x} sid={:x}", ctx.own_node_id, victim.node, victim.session_id);
            if (ctx.liveness) (void)ctx.liveness->entries().erase(victim.node);
        }
    }
    publish_peer_view(c, generation);
    // Gone from the tables as an evicted peer is: the waits that end then end.
    if (removed) c.peer_lives->evicted(victim.node);
    return removed;
}

void admit_proven_address(PeersComponent& c, uint64_t peer, const SocketAddr& addr) {
    if (c.addr_index->contains(addr)) return;
    std::lock_guard stripe(c.install_stripes->stripe(peer));
    const bool direct_here = c.peers
                                 ->with(
                                     peer,
                                     [&](const PeerInfo& p) {
        const auto* d = std::get_if<DirectPath>(&p.path);
        return d && d->addr == addr;
                                     })
        .value_or(false);
    if (direct_here) (void)c.addr_index->try_emplace(addr, peer);
}

}  // namespace qel::zere::peers
