#include "redex/replication/reach.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "runtime/node_clock.hpp"
#include "zere/announce/completion.hpp"
#include "zere/connect/redial.hpp"
#include "zere/connect/routed_handshake.hpp"
#include "zere/folds/capability_queries.hpp"
#include "zere/folds/folds.hpp"
#include "zere/maintenance/liveness_component.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/peers/peers.hpp"

namespace qel::redex::replication {

namespace {

struct ReachState {
    zere::connect::ConnectContext connect;
    std::shared_ptr<zere::peers::PeersComponent> peers;
    std::shared_ptr<zere::folds::CapabilityFold> signed_keys;  // none: keys are not trusted, nothing is dialled
    std::shared_ptr<const zere::connect::Redials> redials;     // the mesh's re-dials of evicted peers
    std::shared_ptr<rt::NodeClock> clock;
    rt::RuntimeHandle runtime;
    zere::node::NodeShutdown shutdown;
    uint64_t pause_ns = 0;

    std::mutex lock;
    // Member -> when it may be dialled again (UINT64_MAX while a dial runs).
    std::unordered_map<uint64_t, uint64_t> not_before_ns;
    size_t in_flight = 0;

    bool has_session(uint64_t peer) const {
        auto known = peers->peers->get(peer);
        return known && known->session;
    }
};

rt::Task<void> dial_once(std::shared_ptr<ReachState> s, zere::SocketAddr hop, std::array<uint8_t, 32> key,
                         uint64_t peer) {
    (void)co_await zere::connect::connect_via_with_retries(s->connect, hop, key, peer);
}

rt::Task<void> dial(std::shared_ptr<ReachState> s, zere::SocketAddr hop, std::array<uint8_t, 32> key, uint64_t peer) {
    (void)co_await s->shutdown.race_void(dial_once(s, hop, key, peer));
    std::lock_guard g(s->lock);
    --s->in_flight;
    s->not_before_ns[peer] = s->clock->monotonic_ns() + s->pause_ns;
}

void reach(const std::shared_ptr<ReachState>& s, uint64_t peer) {
    // Of two members, the smaller id dials: two routed handshakes crossing would leave each end on a
    // session the other replaced.
    if (peer <= s->connect.node_id || s->shutdown.is_set() || !s->signed_keys) return;
    if (s->has_session(peer)) {
        std::lock_guard g(s->lock);
        if (auto it = s->not_before_ns.find(peer); it != s->not_before_ns.end() && it->second != UINT64_MAX)
            s->not_before_ns.erase(it);
        return;
    }
    // Evicted and being dialled again at its own address by the mesh: a relayed session made meanwhile
    // would end that re-dial and leave the pair on a path through a third node. So the reach waits one
    // pause first, as after a dial of its own; a re-dial still going then (the member moved, or its
    // direct path stays cut) no longer holds it back.
    const bool redialled = s->redials && s->redials->redialling(peer);
    const uint64_t now = s->clock->monotonic_ns();
    {
        std::lock_guard g(s->lock);
        auto it = s->not_before_ns.find(peer);
        if (it != s->not_before_ns.end() && now < it->second) return;
        if (s->in_flight >= kMaxReachDials) return;
        if (it == s->not_before_ns.end() && s->not_before_ns.size() >= kMaxReachPeers) {
            // Forget the members whose pause is over: they are dialled afresh when asked again.
            std::erase_if(s->not_before_ns,
                          [&](const auto& kv) { return kv.second != UINT64_MAX && kv.second <= now; });
            if (s->not_before_ns.size() >= kMaxReachPeers) return;
        }
        if (redialled && it == s->not_before_ns.end()) {
            s->not_before_ns.emplace(peer, now + s->pause_ns);
            return;
        }
    }
    const auto hop = s->peers->route_lookup->routing_table()->best_route(peer);
    const auto key = zere::announce::announced_static_key(*s->signed_keys, peer);
    if (!hop || !key) return;
    {
        std::lock_guard g(s->lock);
        auto& at = s->not_before_ns[peer];
        if (at == UINT64_MAX || s->in_flight >= kMaxReachDials) return;
        at = UINT64_MAX;
        ++s->in_flight;
    }
    rt::spawn(s->runtime, dial(s, *hop, *key, peer)).detach();
}

}  // namespace

std::vector<uint64_t> reachable_over_routes(const zere::node::ZereNode& node) {
    std::vector<uint64_t> out;
    if (!node.config().require_signed_capabilities || !node.folds() || !node.folds()->capability_index) return out;
    const auto& index = *node.folds()->capability_index;
    const auto table = node.peers()->route_lookup->routing_table();
    for (uint64_t id : zere::capability::query(index, {}))
        if (id != node.node_id() && table->best_route(id) && zere::announce::announced_static_key(index, id))
            out.push_back(id);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::string reach_gap(const zere::node::ZereNode& node, uint64_t peer) {
    if (!node.config().require_signed_capabilities || !node.folds() || !node.folds()->capability_index)
        return "this node takes unsigned announcements, so none may name its key and it opens no session over the "
               "mesh's routes";
    if (!zere::announce::announced_static_key(*node.folds()->capability_index, peer))
        return "no signed announcement of it names its key";
    if (!node.peers()->route_lookup->routing_table()->best_route(peer)) return "no route to it";
    return peer > node.node_id() ? "a session over the route to it is being opened, or its handshakes failed"
                                 : "it opens the session over the route to this node, and has not yet";
}

MemberReach member_reach_of(const zere::node::ZereNode& node, uint64_t pause_ns) {
    auto s = std::make_shared<ReachState>();
    s->connect = zere::connect::ConnectContext::from_node(node);
    s->peers = node.peers();
    // Only a signed announcement may name a member's key: with unsigned ones taken, anybody could.
    if (node.config().require_signed_capabilities && node.folds()) s->signed_keys = node.folds()->capability_index;
    if (node.liveness()) s->redials = node.liveness()->redials;
    s->clock = node.clock();
    s->runtime = node.runtime();
    s->shutdown = node.lifecycle()->shutdown();
    s->pause_ns = pause_ns;
    return [s](uint64_t peer) { reach(s, peer); };
}

}  // namespace qel::redex::replication
