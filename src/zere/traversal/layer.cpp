#include "zere/traversal/layer.hpp"

#include "zere/node/node.hpp"
#include "zere/node/routing.hpp"
#include "zere/traversal/classify.hpp"
#include "zere/traversal/punch.hpp"
#include "zere/traversal/rendezvous.hpp"
#include "zere/traversal/upgrade.hpp"

namespace qel::zere::traversal {

std::shared_ptr<TraversalLayer> TraversalLayer::from_node(const node::ZereNode& node) {
    auto l = std::make_shared<TraversalLayer>();
    l->node_id = node.node_id();
    l->runtime = node.runtime();
    l->clock = node.clock();
    l->transport = node.routing()->transport;
    l->peers = node.peers();
    l->routing_table = node.routing()->routing_table;
    l->receive = node.receive();
    l->shutdown = node.lifecycle()->shutdown();
    l->connect = connect::ConnectContext::from_node(node);
    l->handshake_retries = node.config().handshake_retries;

    const auto& t = *node.traversal();
    l->nat_type = t.nat_class;
    l->reflex_addr = t.reflex_addr;
    l->reflex_override_active = t.reflex_override_active;
    l->nat_state_lock = t.reflex_lock;
    l->stats = t.traversal_stats;
    l->pending_reflex_probes = node.receive()->pending_reflex_probes;
    l->traversal_seq = t.next_request_id;
    l->rendezvous_nonce_seq = t.next_punch_id;

    const auto& tm = t.timings;
    auto d = [](const node::Duration& x) { return x.to_chrono(); };
    TraversalSettings& s = l->settings;
    s.reflex_probe_timeout = d(tm.reflex_probe_timeout);
    s.nat_classify_deadline = d(tm.nat_sweep_deadline);
    s.punch_lead = d(tm.punch_lead_time);
    s.rendezvous_timeout = d(tm.direct_connect_wait);
    s.punch_timeout = d(tm.direct_connect_wait);
    s.rendezvous_window = d(tm.rendezvous_rate_window);
    s.max_requests = tm.rendezvous_rate_limit;
    s.max_introductions = tm.receive_count_b;
    s.punch_max_concurrent = tm.receive_count;
    return l;
}

std::optional<SocketAddr> TraversalLayer::own_reflex_addr() const {
    auto a = reflex_addr->load(std::memory_order_acquire);
    if (!a) return std::nullopt;
    return *a;
}

uint32_t TraversalLayer::next_nonce() const noexcept {
    uint32_t n = rendezvous_nonce_seq->fetch_add(1, std::memory_order_relaxed);
    if (n == 0) n = rendezvous_nonce_seq->fetch_add(1, std::memory_order_relaxed);
    return n;
}

std::optional<TraversalLayer::PeerLink> TraversalLayer::peer_link(uint64_t node) const {
    return peers->peers->with(node, [](const peers::PeerInfo& info) {
        return PeerLink{peers::path_addr(info.path), info.session};
    });
}

std::shared_ptr<TraversalLayer> layer_of(const node::ZereNode& node) { return node.traversal()->layer; }

}  // namespace qel::zere::traversal
