#include "zere/traversal/component.hpp"

#include <nlohmann/json.hpp>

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
    return t;
}

void build_nat_state(TraversalComponent& t) { t.nat_state = std::make_shared<NatState>(); }

}  // namespace qel::zere::traversal
