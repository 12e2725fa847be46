#include "zere/traversal/component.hpp"

#include <algorithm>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "zere/node/node.hpp"
#include "zere/node/routing.hpp"

namespace qel::zere::traversal {

std::string_view nat_class_name(uint8_t value) noexcept {
    switch (value) {
        case 1: return "open";
        case 2: return "cone";
        case 3: return "symmetric";
        default: return "unknown";
    }
}

nlohmann::ordered_json TraversalStats::snapshot() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    const uint64_t attempted = punches_attempted.load();
    const uint64_t succeeded = punches_succeeded.load();
    j["punches_attempted"] = attempted;
    j["punches_succeeded"] = succeeded;
    j["relay_fallbacks"] = relay_fallbacks.load();
    j["punch_timeouts"] = punch_timeouts.load();
    j["punch_rejections"] = punch_rejections.load();
    j["rendezvous_no_relay"] = rendezvous_no_relay.load();
    j["upgrades_attempted"] = upgrades_attempted.load();
    j["upgrades_succeeded"] = upgrades_succeeded.load();
    j["upgrades_deferred_busy"] = upgrades_deferred_busy.load();
    j["port_mapping_active"] = port_mapping_active.load();
    auto external = port_mapping_external.load();
    j["port_mapping_external"] =
        external ? nlohmann::ordered_json(external->to_string()) : nlohmann::ordered_json(nullptr);
    j["port_mapping_renewals"] = port_mapping_renewals.load();
    j["punches_failed"] = attempted >= succeeded ? attempted - succeeded : 0;
    return j;
}

std::shared_ptr<TraversalComponent> build_traversal(const node::ZereNodeConfig& config) {
    auto t = std::make_shared<TraversalComponent>();
    t->next_request_id = std::make_shared<std::atomic<uint64_t>>(1);
    t->next_punch_id = std::make_shared<std::atomic<uint32_t>>(1);
    const bool overridden = config.reflex_override.has_value();
    t->nat_class =
        std::make_shared<std::atomic<uint8_t>>(overridden ? uint8_t(NatClass::Open) : uint8_t(NatClass::Unknown));
    t->reflex_addr = std::make_shared<std::atomic<std::shared_ptr<const platform::SocketAddr>>>(
        overridden ? std::make_shared<const platform::SocketAddr>(*config.reflex_override) : nullptr);
    t->reflex_override_active = std::make_shared<std::atomic<bool>>(overridden);
    t->reflex_lock = std::make_shared<std::mutex>();
    t->traversal_stats = std::make_shared<TraversalStats>();

    const TraversalTimings& tm = t->timings;
    auto d = [](const node::Duration& x) { return x.to_chrono(); };
    TraversalSettings& s = t->settings;
    s.reflex_probe_timeout = d(tm.reflex_probe_timeout);
    s.nat_classify_deadline = d(tm.nat_sweep_deadline);
    s.punch_lead = d(tm.punch_lead_time);
    s.rendezvous_timeout = d(tm.direct_connect_wait);
    s.punch_timeout = d(tm.direct_connect_wait);
    s.rendezvous_window = d(tm.rendezvous_rate_window);
    s.max_requests = tm.rendezvous_rate_limit;
    s.max_introductions = tm.max_introductions;
    s.punch_max_concurrent = tm.receive_count;
    return t;
}

void build_nat_state(TraversalComponent& t) { t.nat_state = std::make_shared<NatState>(); }

void TraversalComponent::attach_node_parts(const node::ZereNode& node) {
    node_id = node.node_id();
    runtime = node.runtime();
    clock = node.clock();
    transport = node.routing()->transport;
    peers = node.peers();
    routing_table = node.routing()->routing_table;
    receive = node.receive();
    pending_reflex_probes = node.receive()->pending_reflex_probes;
    shutdown = node.lifecycle()->shutdown();
    connect = connect::ConnectContext::from_node(node);
    handshake_retries = node.config().handshake_retries;
    settings.upgrade_quiet = Nanos(
        static_cast<int64_t>(std::min<uint64_t>(node.config().heartbeat_interval.as_nanos_saturating(), INT64_MAX)));
}

std::optional<SocketAddr> TraversalComponent::own_reflex_addr() const {
    auto a = reflex_addr->load(std::memory_order_acquire);
    if (!a) return std::nullopt;
    return *a;
}

std::optional<TraversalComponent::PeerLink> TraversalComponent::peer_link(uint64_t node) const {
    return peers->peers->with(node, [](const peers::PeerInfo& info) {
        return PeerLink{peers::path_addr(info.path), info.session};
    });
}

}  // namespace qel::zere::traversal
