#include <vector>

#include "zere/assembly/wiring.hpp"
#include "zere/capability/component.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/node/receive_slots.hpp"
#include "zere/node/routing.hpp"
#include "zere/org/component.hpp"
#include "zere/org/expiry.hpp"
#include "zere/org/floor_index.hpp"
#include "zere/org/floor_listener.hpp"
#include "zere/peers/peer_view.hpp"
#include "zere/peers/peers.hpp"
#include "zere/peers/subprotocol_send.hpp"
#include "zere/sensing/component.hpp"
#include "zere/sensing/plane.hpp"

namespace qel::zere::assembly {

void install_org_scoped(const node::ZereNode& node) {
    const std::shared_ptr<org::OrgComponent>& component = node.org();
    auto index = std::dynamic_pointer_cast<org::OrgScopedIndex>(node.capabilities()->org_capability_index);
    if (!index) return;  // a node built with another index has no organisation-scoped side
    component->index = std::move(index);
    component->routing_runs = std::make_shared<std::atomic<uint64_t>>(0);
    component->routing_stats = std::make_shared<org::OrgRoutingStats>();
    component->routing_mode = std::make_shared<std::atomic<org::OrgRoutingMode>>(org::OrgRoutingMode::Incremental);
    component->routing_status = std::make_shared<std::atomic<org::OrgRoutingStatus>>(org::OrgRoutingStatus::Running);
    component->audience_leases = std::make_shared<org::AudienceLeaseTable>();
    component->gateway_provisioning = std::make_shared<org::GatewayProvisioning>();
    component->generation = node.capabilities()->org_capability_generation;
    component->grant_audiences = std::make_shared<org::GrantAudienceRegistry>();
    // Organisation-scoped sensing interests are admitted for the parties of installed audiences too.
    if (node.sensing() && node.sensing()->plane) node.sensing()->plane->grant_audiences = component->grant_audiences;
    component->work = std::make_shared<org::OrgRoutingWork>();
    // Every index change queues its capability ids for routing (the work queue takes only its own lock).
    component->index->set_change_listener(
        [work = component->work](const std::set<org::OrgCapabilityId>& ids) { work->queue(ids); });

    const auto& org_state = component->state();
    org::OrgScopedReceiveParts parts;
    parts.own_entity_id = node.identity_handle()->entity_id();
    parts.installed_authority = org_state.installed_authority;
    parts.grant_audiences = component->grant_audiences;
    parts.index = component->index;
    parts.generation = component->generation;
    parts.clock = node.clock();
    parts.flood = std::make_shared<org::PeerFlood>(node.runtime(), node::SubprotocolSendContext::from_node(node),
                                                   node.lifecycle()->shutdown());
    component->receiver = std::make_shared<org::OrgScopedReceiver>(std::move(parts));
    (void)node.receive()->capability[org::kScopedSubprotocol - 0x0C00].install(component->receiver);
    org::retry_unread_on_audience_change(component->receiver, node.runtime());

    // A connected peer is reached at metric 0; any other announcer over its best route.
    org::OrgRouteMetric metric = [peers = node.peers()->peers,
                                  table = node.routing()->routing_table](uint64_t node_id) -> std::optional<uint32_t> {
        if (peers->contains(node_id)) return 0;
        if (auto route = table->best_route_view(node_id)) return route->metric;
        return std::nullopt;
    };
    component->routing = std::make_shared<org::OrgRoutingEntries>(
        component->index, std::move(metric),
        org_state.org_routing_component ? org_state.org_routing_component->view : nullptr, node.clock(),
        node.node_id());

    // Revocation floors reach this index (on its own mutex and generation) and the routing work.
    if (auto hooks = org::node_floor_hooks(*component->authority->floor_hooks)) {
        hooks->set_org_index(std::make_shared<org::ScopedIndexFloors>(component->index));
        hooks->set_routing(std::make_shared<org::RoutingWorkEpochs>(component->work));
    }

    auto& registry = *node.lifecycle()->start_registry;
    (void)registry.install(
        node::StartSlot::IndexExpiry,
        [component = std::weak_ptr<org::OrgComponent>(component), peer_view = node.peers()->peer_view,
         generation = org_state.authority_generation](const node::StartContext& ctx) {
        std::vector<rt::Task<void>> tasks;
        auto l = component.lock();
        if (!l) return tasks;
        tasks.push_back(org::index_expiry_loop(ctx.shutdown, ctx.clock, l->generation, l->index));
        tasks.push_back(
            org::org_routing_producers(ctx.shutdown, peer_view->subscribe(), generation->tx.subscribe(), l->work));
        tasks.push_back(org::unread_retry_loop(ctx.shutdown, generation->tx.subscribe(), l->receiver));
        return tasks;
        });
    (void)registry.install(node::StartSlot::OrgRouting,
                           [component = std::weak_ptr<org::OrgComponent>(component),
                            generation = org_state.authority_generation](const node::StartContext& ctx) {
        std::vector<rt::Task<void>> tasks;
        auto l = component.lock();
        if (!l) return tasks;
        org::OrgRoutingParts parts{l->routing,      l->work,          ctx.shutdown,    generation->tx.subscribe(),
                                   l->routing_runs, l->routing_stats, l->routing_mode, l->routing_status,
                                   ctx.clock};
        tasks.push_back(org::run_org_routing(std::move(parts)));
        return tasks;
    });
}

}  // namespace qel::zere::assembly
