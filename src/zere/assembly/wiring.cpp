// The wiring steps of the node's assembly (see wiring.hpp).

#include "zere/assembly/wiring.hpp"

#include <utility>
#include <vector>

#include "zere/announce/attempt.hpp"
#include "zere/announce/delivery.hpp"
#include "zere/announce/later_life.hpp"
#include "zere/announce/loops.hpp"
#include "zere/announce/regreet.hpp"
#include "zere/announce/repair_wire.hpp"
#include "zere/announce/state.hpp"
#include "zere/capability/component.hpp"
#include "zere/channel/channel_component.hpp"
#include "zere/channel/greedy_feed.hpp"
#include "zere/channel/handler_table.hpp"
#include "zere/channel/membership_arm.hpp"
#include "zere/channel/publish.hpp"
#include "zere/channel/upkeep.hpp"
#include "zere/connect/connect.hpp"
#include "zere/control/announcement_arm.hpp"
#include "zere/control/departure.hpp"
#include "zere/control/install.hpp"
#include "zere/control/repair.hpp"
#include "zere/folds/folds.hpp"
#include "zere/maintenance/liveness_component.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/node/receive_slots.hpp"
#include "zere/node/routing.hpp"
#include "zere/org/component.hpp"
#include "zere/peers/peers.hpp"
#include "zere/proximity/burst.hpp"
#include "zere/receive/dispatch_slots.hpp"
#include "zere/subnet/component.hpp"
#include "zere/subnet/control_channel.hpp"
#include "zere/traversal/component.hpp"
#include "zere/traversal/punch.hpp"
#include "zere/traversal/rendezvous.hpp"
#include "zere/traversal/upgrade.hpp"

namespace qel::zere::assembly {

bool install_observers(const node::ZereNode& node) {
    // The refresh lives in the liveness component, which outlives the node's socket when the node is
    // released; it holds the socket and tables weakly so that it never keeps them open.
    std::weak_ptr<proximity::ProximityGraph> graph = node.peers()->proximity_graph;
    std::weak_ptr<Transport> transport = node.routing()->transport;
    std::weak_ptr<const peers::PeerMap> peer_map = node.peers()->peers;
    std::weak_ptr<receive::ReceiveComponent> receive = node.receive();
    const std::shared_ptr<rt::NodeClock>& clock = node.clock();
    const rt::RuntimeHandle& runtime = node.runtime();
    return node.liveness()->session_refresh->install([=](uint8_t rounds) {
        proximity::PingwaveBurstInputs inputs;
        inputs.graph = graph.lock();
        inputs.transport = transport.lock();
        inputs.peers = peer_map.lock();
        auto r = receive.lock();
        if (!inputs.graph || !inputs.transport || !inputs.peers || !r) return;  // the node is gone
        inputs.partitioned = std::shared_ptr<const PartitionSet>(r, &r->suppressed_addrs);
        inputs.clock = clock;
        proximity::make_pingwave_burst(std::move(inputs), runtime)(rounds);
    });
}

void install_stream_layer(const node::ZereNode& node, receive::AfterAdmit after) {
    receive::install_stream_arms(*node.receive(), std::move(after));
    node.liveness()->maintenance_hooks->install_stream_sweep(
        [](const std::vector<std::shared_ptr<Session>>& sessions, uint64_t idle_timeout_ns, uint64_t limit) {
        for (const auto& s : sessions)
            if (s) s->streams().sweep(idle_timeout_ns, limit);
    });
}

void install_traversal(node::ZereNode& node) {
    const std::shared_ptr<traversal::TraversalComponent>& component = node.traversal();
    component->attach_node_parts(node);
    // Peers' NAT tags, reflexive addresses and relay tags come from their indexed announcements.
    component->adverts.set_source(
        [weak = std::weak_ptr<folds::CapabilityFold>(node.folds()->capability_index)](uint64_t peer) {
        std::vector<traversal::PeerAdvert> out;
        const auto fold = weak.lock();
        if (!fold) return out;
        for (auto& entry : folds::CapabilityIndex::entries_of(*fold, peer)) {
            traversal::PeerAdvert advert;
            advert.tags = std::move(entry.content.tags);
            if (const auto& a = entry.content.reflex_addr) {
                if (a->v6) {
                    advert.reflex_addr = platform::SocketAddr::v6(a->ip, a->port);
                } else {
                    advert.reflex_addr = platform::SocketAddr::v4({a->ip[0], a->ip[1], a->ip[2], a->ip[3]}, a->port);
                }
            }
            out.push_back(std::move(advert));
        }
        return out;
    });

    const std::weak_ptr<traversal::TraversalComponent> weak = component;
    node.receive()->rendezvous.install(std::make_shared<traversal::RendezvousHandler>(weak));
    node.receive()->punch.install(std::make_shared<traversal::PunchDatagramHandler>(weak));
    node.lifecycle()->upgrade_pass->store(std::make_shared<const node::UpgradePass>(upgrade::upgrade_pass(weak)),
                                          std::memory_order_release);
}

void install_channel_layer(const node::ZereNode& node, const std::shared_ptr<channel::ChannelComponent>& channel) {
    channel::install_membership_arm(node, channel);
    channel->frame_delivery = channel::install_channel_frame_delivery(
        *node.receive(), channel->handlers, node.peers()->peer_entity_ids,
        std::make_shared<channel::GreedyFeed>(node.dispatch()->greedy_observer, node.folds()->capability_index));
    channel::install_channel_auth_upkeep(*node.lifecycle()->start_registry,
                                         channel::publish_state_of(node, *channel, channel->token_chains),
                                         node.config().channel_auth_interval);
}

void install_control(const node::ZereNode& node) {
    control::ControlContext ctx = control::ControlContext::from_node(node);
    add_sensing_control_hooks(node, ctx);
    auto& receive = *node.receive();
    (void)receive.capability[control::kAnnouncementSubprotocol - 0x0C00].install(
        std::make_shared<control::AnnouncementArm>(ctx));
    (void)receive.capability[control::kDepartureSubprotocol - 0x0C00].install(
        std::make_shared<control::DepartureArm>(ctx));
    (void)receive.capability[announce::kRepairSubprotocol - 0x0C00].install(std::make_shared<control::RepairArm>(ctx));
    (void)node.liveness()->departure_notice->install(std::make_shared<const std::function<void(uint64_t)>>(
        [ctx](uint64_t departed) { control::spawn_departure_notice(ctx, departed); }));
    // The subnet control channel, when configured: its facts are applied before local delivery.
    const auto& subnet_state = *node.subnet();
    if (subnet_state.subnet_control_channel_id) {
        subnet::SubnetControlTap::Parts parts;
        parts.stream_id = *subnet_state.subnet_control_channel_id;
        parts.authorities = subnet_state.subnet_authorities;
        parts.auth = subnet_state.subnet_fact_tables;
        parts.floors = subnet_state.subnet_floors;
        parts.attachments = subnet_state.peer_attachments;
        parts.clock = node.clock();
        (void)receive.control_channel_tap.install(std::make_shared<subnet::SubnetControlTap>(std::move(parts)));
    }
}

std::shared_ptr<announce::AnnounceComponent> build_announce_component(const node::ZereNode& node) {
    auto c = std::make_shared<announce::AnnounceComponent>();
    const auto& config = node.config();
    c->node_id = node.node_id();
    c->identity = node.identity_handle();
    {
        std::array<uint8_t, 32> key{};
        const auto pub = node.static_keypair().public_key();
        std::copy(pub.begin(), pub.end(), key.begin());
        c->static_key = key;
    }
    c->settings.min_announce_interval = config.nat_reclassify_spacing;
    c->settings.ttl_base_interval = config.nat_reclassify_interval;
    c->settings.settle_delay = config.reannounce_spacing;
    c->settings.nat_interval = config.nat_reclassify_interval;
    // The reliable streams of this build always exchange selective acknowledgement ranges.
    c->settings.ack_ranges = true;
    c->runtime = node.runtime();
    c->clock = node.clock();
    c->shutdown = node.lifecycle()->shutdown();
    c->self_handle = node.lifecycle()->self_handle;
    c->version = node.capabilities()->announcement_version;
    const auto& traversal = *node.traversal();
    c->nat_class = traversal.nat_class;
    c->reflex_addr = traversal.reflex_addr;
    c->traversal_lock = traversal.reflex_lock;
    c->installed_authority = node.org()->state().installed_authority;
    c->owner_cert_flag = node.capabilities()->reannounce_flag;
    c->authority_epoch = node.capabilities()->announce_generation;
    c->index = node.folds()->capability_index;
    c->send = node::SubprotocolSendContext::from_node(node);
    c->trigger_pingwave = [burst = connect::BurstTrigger::from_node(node)](uint8_t extra) {
        connect::trigger_pingwave_burst(burst, extra);
    };
    return c;
}

namespace {

// The announce layer's own announcement as the repair reads and sends it; held weakly (the control
// state outlives nothing of the node).
control::OwnAnnouncement own_announcement(const std::shared_ptr<announce::AnnounceComponent>& c) {
    const std::weak_ptr<announce::AnnounceComponent> weak = c;
    control::OwnAnnouncement own;
    own.version = [weak]() -> std::optional<uint64_t> {
        auto component = weak.lock();
        if (!component) return std::nullopt;
        auto local = component->local->load(std::memory_order_acquire);
        if (!local || !local->announcement.signature) return std::nullopt;
        return local->announcement.version;
    };
    own.fingerprint = [weak]() -> std::optional<uint64_t> {
        auto component = weak.lock();
        if (!component) return std::nullopt;
        auto local = component->local->load(std::memory_order_acquire);
        if (!local || !local->announcement.signature) return std::nullopt;
        return control::content_fingerprint(local->announcement);
    };
    own.send = [weak](uint64_t peer) {
        auto component = weak.lock();
        if (!component || component->shutdown.is_set()) return;
        rt::RuntimeHandle runtime = component->runtime;
        rt::spawn(runtime, announce::greet_peer(std::move(component), peer)).detach();
    };
    return own;
}

}  // namespace

void install_announce_layer(const node::ZereNode& node, const std::shared_ptr<announce::AnnounceComponent>& c) {
    // A new peer is greeted with this node's own announcement and handed, beside it, the announcements
    // this node holds of others, so it finds the mesh's services without waiting for their re-announces.
    // A hand-over sent before the peer's session was heard may have reached nobody (a peer that accepts
    // before its start discards it); it goes once more at that session's first heartbeat.
    const auto control = control::installed_control(node);
    node.liveness()->announcement_push->install([c, control](uint64_t peer) {
        if (control.state) control::hand_over_at_bring_up(control, peer);
        return announce::greet_peer(c, peer);
    });
    // Every heartbeat of a peer may carry a digest of what this node took lately, so that an announcement
    // the peer missed is asked for and brought within a few heartbeats (control/repair.hpp).
    if (control.state) control.state->repair.install_own(own_announcement(c));
    (void)announce::install_regreeting(
        c, *node.liveness()->announcement_push, std::make_shared<announce::FirstHeartbeats>(),
        [control](uint64_t peer, uint64_t session_id) {
        if (control.state) control::hand_over_if_unheard(control, peer, session_id);
        },
        [control](uint64_t peer, uint64_t session_id) { control::repair_on_heartbeat(control, peer, session_id); });
    // A new life's greeting on a session parked for its proof can prove the life at once.
    (void)announce::install_later_life(c, *node.liveness()->announcement_push);
    (void)node.liveness()->announcement_push->install_renew(
        [weak = std::weak_ptr<announce::AnnounceComponent>(c)] { return announce::renew_announcement(weak.lock()); });
    auto& registry = *node.lifecycle()->start_registry;
    registry.install(node::StartSlot::Reannounce, [c](const node::StartContext&) {
        std::vector<rt::Task<void>> tasks;
        tasks.push_back(announce::reannounce_loop(c, c->served->subscribe()));
        return tasks;
    });
    registry.install(
        node::StartSlot::NatClassification,
        [c, traversal = std::weak_ptr<traversal::TraversalComponent>(node.traversal())](const node::StartContext&) {
        std::vector<rt::Task<void>> tasks;
        tasks.push_back(announce::nat_classification_loop(c, traversal));
        return tasks;
        });
}

}  // namespace qel::zere::assembly
