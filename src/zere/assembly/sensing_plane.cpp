// The sensing plane on the node: built only with the sensing switch, its values taken from the node's
// configuration, its sends going out by route.
#include <algorithm>

#include "zere/assembly/wiring.hpp"
#include "zere/channel/channel_component.hpp"
#include "zere/connect/send.hpp"
#include "zere/control/context.hpp"
#include "zere/folds/folds.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/identity/node_id.hpp"
#include "zere/maintenance/liveness_component.hpp"
#include "zere/maintenance/maintenance.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/node/proximity_graph.hpp"
#include "zere/node/receive_slots.hpp"
#include "zere/node/routing.hpp"
#include "zere/org/component.hpp"
#include "zere/rpc/rpc_component.hpp"
#include "zere/rpc/serve_loop/registration.hpp"
#include "zere/sensing/arms.hpp"
#include "zere/sensing/attestation.hpp"
#include "zere/sensing/component.hpp"
#include "zere/sensing/peer_loss.hpp"
#include "zere/sensing/plane.hpp"
#include "zere/sensing/replan.hpp"
#include "zere/sensing/upkeep.hpp"

namespace qel::zere::assembly {

void install_sensing_plane(const node::ZereNode& node) {
    const auto& config = node.config();
    if (!config.sensing_admission_flag) return;
    sensing::SensingPlaneConfig c;
    c.own_node = node.node_id();
    c.keypair = node.identity_handle();
    c.owner_root = config.sensing_owner_root.value_or(node.sensing()->local_entity_id);
    c.max_lease = config.sensing_admission_window;
    c.lapse_multiplier = config.sensing_lapse_multiplier;
    c.per_subscriber_limit = config.sensing_table_key_limit;
    c.controller_limits.max_interest_lease = config.sensing_admission_window;
    if (config.sensing_admission_cap) c.producer_cap = std::min<uint64_t>(*config.sensing_admission_cap, 1024);
    c.producer_epoch = node.clock()->wall_ns();
    auto plane = std::make_shared<sensing::SensingPlane>(std::move(c));

    // The plane holds the send path weakly: it never keeps the node's socket or tables alive.
    const auto full = connect::RouteSendContext::from_node(node);
    plane->send = [transport = std::weak_ptr(full.transport), peers = std::weak_ptr(full.peers),
                   receive = std::weak_ptr(node.receive()), own = full.local_node_id, runtime = full.runtime](
                      uint64_t to, uint32_t stream_id, uint16_t subprotocol, std::vector<uint8_t> event) {
        connect::RouteSendContext ctx;
        ctx.transport = transport.lock();
        ctx.peers = peers.lock();
        auto r = receive.lock();
        if (!ctx.transport || !ctx.peers || !r) return;
        ctx.partitioned = std::shared_ptr<const PartitionSet>(r, &r->suppressed_addrs);
        ctx.local_node_id = own;
        ctx.runtime = runtime;
        (void)connect::send_subprotocol_via_route(ctx, to, stream_id, subprotocol, std::move(event));
    };
    plane->notify_change = [sensing = std::weak_ptr<sensing::SensingComponent>(node.sensing())] {
        if (auto s = sensing.lock()) s->notify_change();
    };
    plane->peer_entity =
        [entities = std::weak_ptr(node.peers()->peer_entity_ids)](uint64_t n) -> std::optional<sensing::Id32> {
        auto map = entities.lock();
        if (!map) return std::nullopt;
        return map->get(n);
    };
    // The strike table channel admission keeps: a penalised peer is not heard on 0x0C02 either.
    if (node.channel() && node.channel()->penalties) {
        const std::weak_ptr<channel::PenaltyTable> table = node.channel()->penalties;
        plane->penalty_active = [table](uint64_t n) {
            auto t = table.lock();
            return t && t->is_blocked(n);
        };
        plane->record_strike = [table](uint64_t n) {
            if (auto t = table.lock()) t->record_failure(n);
        };
        plane->clear_strikes = [table](uint64_t n) {
            if (auto t = table.lock()) t->clear(n);
        };
    }
    if (node.org()) plane->authority = node.org()->authority;
    // The producer candidates of a stream name: the nodes whose announcements in the capability index
    // carry it, with their entity, RTT and reachability as this node sees them.
    plane->candidates = [weak = std::weak_ptr<sensing::SensingPlane>(plane),
                         index = std::weak_ptr(node.folds()->capability_index), peers = std::weak_ptr(node.peers()),
                         routes = std::weak_ptr(node.routing()->routing_table), own = node.node_id(),
                         own_entity = node.identity().entity_id()](const std::string& name) {
        auto p = weak.lock();
        auto idx = index.lock();
        auto ps = peers.lock();
        auto routing = routes.lock();
        if (!p || !idx || !ps || !routing) return std::vector<sensing::ProducerCandidate>{};
        sensing::CandidateContext ctx;
        ctx.own_node = own;
        ctx.own_entity = own_entity;
        ctx.owner_root = p->config.owner_root;
        ctx.entity_of = [&](uint64_t n) { return p->entity_of(n); };
        ctx.serves_restricted = [&](std::string_view service) {
            return p->serves_restricted && p->serves_restricted(service);
        };
        ctx.rtt = [&](uint64_t n) {
            if (!ps->proximity_graph) return sensing::Duration::from_secs(1);
            const auto us = ps->proximity_graph->rtt_between(n).count();
            return sensing::Duration::from_nanos(static_cast<uint64_t>(us < 0 ? 0 : us) * 1000);
        };
        ctx.is_peer = [&](uint64_t n) { return ps->peers && ps->peers->contains(n); };
        ctx.has_route = [&](uint64_t n) { return routing->best_route(n).has_value(); };
        return sensing::build_producer_candidates(sensing::candidate_sources(*idx, name), name, ctx);
    };
    // A deferred re-plan sleeps on the node clock, detached; it holds the plane weakly.
    plane->defer_replan =
        [weak = std::weak_ptr<sensing::SensingPlane>(plane), clock = node.clock(), runtime = node.runtime()](
            sensing::Duration delay, const sensing::Id32& key, uint64_t generation, const std::string& name) {
        auto task = [](std::weak_ptr<sensing::SensingPlane> weak, std::shared_ptr<rt::NodeClock> clock,
                       sensing::Duration delay, sensing::Id32 key, uint64_t generation,
                       std::string name) -> rt::Task<void> {
            co_await clock->sleep(delay.to_chrono());
            if (auto p = weak.lock())
                sensing::run_deferred_replan(*p, key, generation, name,
                                             sensing::instant_from_nanos(clock->monotonic_ns()));
        };
        (void)rt::spawn(runtime, task(weak, clock, delay, key, generation, name));
    };
    if (plane->producer) {
        // The producer's attestation task, woken by every change of the producer interest table.
        auto wakeup = std::make_shared<rt::Notify>();
        plane->wake_producer = [wakeup] { wakeup->notify_one(); };
        (void)node.lifecycle()->start_registry->install(node::StartSlot::SensingAttestation,
                                                        [plane, wakeup](const node::StartContext& c) {
            std::vector<rt::Task<void>> tasks;
            tasks.push_back(sensing::sensing_attestation_loop(plane, c.shutdown, c.clock, wakeup));
            return tasks;
        });
    }
    (void)node.liveness()->maintenance_hooks->install_sensing_upkeep(
        [weak = std::weak_ptr<sensing::SensingPlane>(plane)](uint64_t now_ns) {
        if (auto p = weak.lock()) sensing::sensing_upkeep(*p, sensing::instant_from_nanos(now_ns));
    });
    auto& receive = *node.receive();
    (void)receive.capability[sensing::kSensingMessageSubprotocol - 0x0C00].install(
        std::make_shared<sensing::SensingMessageArm>(plane, node.clock()));
    (void)receive.capability[sensing::kSensingRecordSubprotocol - 0x0C00].install(
        std::make_shared<sensing::SensingRecordArm>(plane, node.clock()));
    node.sensing()->plane = std::move(plane);
}

void link_sensing_served_services(const node::ZereNode& node) {
    const auto& plane = node.sensing() ? node.sensing()->plane : nullptr;
    if (!plane || !node.rpc() || !node.rpc()->served) return;
    plane->serves_restricted = [served = std::weak_ptr(node.rpc()->served)](std::string_view service) {
        auto table = served.lock();
        if (!table) return false;
        const auto entry = table->get(std::string(service));
        return entry && entry->mode != rpc::serve::AnnouncementMode::Public;
    };
}

void add_sensing_control_hooks(const node::ZereNode& node, control::ControlContext& ctx) {
    const auto& plane = node.sensing()->plane;
    if (!plane) return;
    const std::weak_ptr<sensing::SensingPlane> weak = plane;
    ctx.sensing_announced = [weak, clock = node.clock()](uint64_t n, const EntityId& entity, bool is_signed) {
        auto p = weak.lock();
        if (!p) return;
        // Only a signed announcement proves the entity behind a node id.
        if (is_signed && derive_node_id(entity) == n) p->note_origin_entity(n, entity);
        p->changed();
        sensing::replan_sensing_streams(*p, sensing::instant_from_nanos(clock->monotonic_ns()));
    };
    ctx.sensing_departed = [weak](uint64_t departed) {
        auto p = weak.lock();
        if (!p) return;
        sensing::close_node_streams(*p, departed, 0);
        p->changed();
    };
}

}  // namespace qel::zere::assembly
