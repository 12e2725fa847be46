// The node's assembly: the one place that constructs every component of a mesh node and wires them
// together (ZereNode::create), and the node's release. Components never include this; they take the
// narrow state they use, and the node hands it to them here.

#include "zere/node/node.hpp"

#include <string>
#include <vector>

#include "base/invariant.hpp"
#include "crypto/aead.hpp"
#include "crypto/noise.hpp"
#include "zere/announce/attempt.hpp"
#include "zere/announce/state.hpp"
#include "zere/assembly/wiring.hpp"
#include "zere/capability/component.hpp"
#include "zere/capability/gc_loop.hpp"
#include "zere/channel/channel_component.hpp"
#include "zere/connect/announce.hpp"
#include "zere/connect/redial.hpp"
#include "zere/folds/folds.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/islands/component.hpp"
#include "zere/islands/excluded_hosts.hpp"
#include "zere/maintenance/liveness_component.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/receive_slots.hpp"
#include "zere/node/routing.hpp"
#include "zere/node/stream_consumption.hpp"
#include "zere/node/streams.hpp"
#include "zere/org/component.hpp"
#include "zere/org/floor_listener.hpp"
#include "zere/peers/peers.hpp"
#include "zere/receive/dispatch_slots.hpp"
#include "zere/rpc/rpc_component.hpp"
#include "zere/rpc/serve_loop/node_org_admission.hpp"
#include "zere/sensing/component.hpp"
#include "zere/sensing/peer_loss.hpp"
#include "zere/streams/credit.hpp"
#include "zere/subnet/component.hpp"
#include "zere/subnet/control.hpp"
#include "zere/traversal/component.hpp"

namespace qel::zere::node {

using maintenance::LivenessComponent;
using org::OrgComponent;

namespace {

// The 0x1000 slot's handler: the fold record registry, fed one event at a time.
class FoldRecordSlotHandler final : public SubprotocolHandler {
public:
    explicit FoldRecordSlotHandler(std::shared_ptr<folds::FoldRecordRegistry> registry)
        : registry_(std::move(registry)) {}
    void handle(const InboundEvent& event) override { (void)registry_->dispatch(event.sender_entity, event.bytes); }

private:
    std::shared_ptr<folds::FoldRecordRegistry> registry_;
};

std::shared_ptr<islands::IslandsComponent> build_islands() {
    auto i = std::make_shared<islands::IslandsComponent>();
    i->island_topology = std::make_shared<std::atomic<std::shared_ptr<const islands::IslandTopologyMap>>>(
        std::make_shared<const islands::IslandTopologyMap>());
    i->fold_record_sequences = make_node_map<std::pair<uint16_t, uint64_t>, folds::FoldRecordSequence>();
    i->excluded_hosts = std::make_shared<islands::ExcludedHosts>();
    return i;
}

std::vector<uint8_t> identity_secret(const EntityKeypair& k) {
    auto s = k.try_secret_bytes();
    if (!s) return {};
    return std::vector<uint8_t>(s->begin(), s->end());
}

std::vector<uint8_t> config_secret(const ZereNodeConfig& c) { return std::vector<uint8_t>(c.psk.begin(), c.psk.end()); }

std::vector<uint8_t> static_secret(const crypto::NoiseStaticKeypair& k) {
    auto p = k.private_key();
    return std::vector<uint8_t>(p.begin(), p.end());
}

// The failure hook's steps on the tables of the other components, each holding its own handles.
peers::PeerFailureSteps failure_steps(const std::shared_ptr<channel::ChannelComponent>& channel,
                                      const std::shared_ptr<sensing::SensingComponent>& sensing,
                                      const std::shared_ptr<LivenessComponent>& liveness,
                                      const std::shared_ptr<folds::FoldsComponent>& folds,
                                      const std::shared_ptr<peers::PeerLives>& lives,
                                      const std::shared_ptr<rt::NodeClock>& clock) {
    peers::PeerFailureSteps steps;
    // The sensing plane's route repair, forgetting and send task come with the sensing plane; its
    // change notification and map purge work on tables that exist now.
    steps.notify_sensing_change = [sensing] { sensing->notify_change(); };
    // The plane is made after the hooks: each step reads it when it runs (none without the switch).
    steps.sensing_tracked_nodes = [sensing] {
        return sensing->plane ? sensing::sensing_tracked_nodes(*sensing->plane) : std::vector<uint64_t>{};
    };
    steps.close_sensing_entries = [sensing](uint64_t node) {
        if (sensing->plane) sensing::close_node_streams(*sensing->plane, node, 0);
    };
    steps.forget_sensing_peer = [sensing](uint64_t failed, uint64_t now_ns) {
        if (!sensing->plane) return;
        sensing::forget_peer_interests(*sensing->plane, failed, sensing::instant_from_nanos(now_ns));
        sensing::forget_peer(*sensing->plane, failed, sensing::instant_from_nanos(now_ns));
    };
    // The failure's removals hand back what they took: a peer heard again on its session gets it back.
    steps.remove_from_channel_rosters = [roster = channel->roster](uint64_t failed) -> peers::PeerRestore {
        std::vector<std::pair<channel::ChannelId, std::optional<std::string>>> places;
        for (channel::ChannelId& c : roster->channels_of(failed)) {
            auto entry = roster->get(c);
            places.emplace_back(std::move(c), entry ? entry->group_of(failed) : std::nullopt);
        }
        roster->remove_peer(failed);
        if (places.empty()) return {};
        return [roster, failed, places = std::move(places)] {
            for (const auto& [c, group] : places) roster->add(c, failed, group);
        };
    };
    steps.remove_heartbeat_state = [hb = liveness->heartbeat_map, a = liveness->receive_peer_map](uint64_t failed) {
        hb->erase(failed);
        a->erase(failed);
    };
    // The recomputation of the organisation routing value belongs to organisation routing, which is
    // not built yet: the peer's entity id is removed and nothing is handed on.
    steps.org_peer_departed = [](uint64_t, const std::function<std::optional<EntityId>()>& take_entity_id) {
        (void)take_entity_id();
    };
    // What a neighbour relayed after the peer fell silent on the failed session came another way (a
    // new life of it, restarted meanwhile and announced through a neighbour, or the peer's current
    // announcement while it lives on behind another path): it stays. What the peer delivered itself
    // after that instant stays only when it is a later life's (announcing over its new session): the
    // last packet's own announcement is taken in a moment after the packet was heard.
    steps.purge_capabilities = [index = folds->capability_index, lives, clock](uint64_t failed) -> peers::PeerRestore {
        uint64_t heard_until = UINT64_MAX, silent_since = 0;
        if (auto f = lives->record_of(failed); f && f->silent_since_wall_ns != 0) {
            silent_since = f->silent_since_wall_ns;
            heard_until = peers::monotonic_at(clock->wall_ns(), clock->monotonic_ns(), silent_since);
        }
        auto taken = std::make_shared<const std::vector<folds::IndexedEntry>>(
            folds::CapabilityIndex::take_publisher(*index, failed, heard_until, silent_since, /*relayed_stay=*/true));
        if (taken->empty()) return {};
        return [index, taken] { (void)folds::CapabilityIndex::restore_entries(*index, *taken); };
    };
    steps.purge_sensing_maps = [sensing](uint64_t failed) { sensing->purge_peer_maps(failed); };
    steps.remove_lost_peer_entries = [d = sensing->lost_peer_entries](uint64_t failed) { d->erase(failed); };
    // The departure notice to the other peers, through the slot the control layer fills.
    steps.spawn_sensing_send = [slot = liveness->departure_notice](uint64_t failed) {
        if (auto notice = slot->get()) (*notice)(failed);
    };
    return steps;
}

// What construction acquires before any socket, in the order it acquires them: the members go in
// reverse order, so a failure lets go of the most recent first and of the identity last.
struct NodeInputs {
    std::shared_ptr<const EntityKeypair> identity;
    std::shared_ptr<const ZereNodeConfig> config;
    std::shared_ptr<const zere::subnet::ExportMap> export_map;
    std::shared_ptr<authority::NodeAuthority> loaded_authority;
    std::shared_ptr<const crypto::NoiseStaticKeypair> static_keypair;
};

// The inputs, owned by the operation until the node takes them; steps 1 (export map and subnet
// authorities), 2 (authority directory) and 3 (static Noise keypair).
Result<NodeInputs, NodeError> acquire_inputs(EntityKeypair&& identity_in, ZereNodeConfig&& config_in,
                                             const rt::RuntimeHandle& runtime, rt::NodeClock& clock,
                                             const std::shared_ptr<ReleaseTrace>& trace) {
    NodeInputs in;
    in.identity = share_traced<EntityKeypair>(std::move(identity_in), trace, "identity", identity_secret);
    in.config = share_traced<ZereNodeConfig>(std::move(config_in), trace, "config", config_secret);
    const ZereNodeConfig& config = *in.config;

    if (!runtime.is_running()) return std::unexpected(NodeError::fatal("the node's runtime is shut down"));

    // 1. Export map.
    auto exports = zere::subnet::build_export_map(config.subnet_exports);
    if (!exports) return std::unexpected(NodeError::fatal(exports.error().message));
    in.export_map = trace_release(std::move(*exports), trace, "export_map");
    // The subnet authorities: each with roots, none twice, no root twice, a grant lifetime above 0.
    if (auto checked = zere::subnet::validate_authorities(config.subnet_authorities); !checked)
        return std::unexpected(NodeError::fatal(checked.error().to_string()));

    // 2. Authority directory.
    if (!config.node_authority_dir) {
        if (config.emit_owner_cert)
            return std::unexpected(NodeError::fatal(
                "emit_owner_cert requires node_authority_dir: emission is sourced only from an adopted authority"));
    } else {
        auto loaded = authority::NodeAuthority::load(*config.node_authority_dir, in.identity->entity_id(), clock);
        if (!loaded)
            return std::unexpected(NodeError::fatal("node authority startup refusal: " + loaded.error().to_string()));
        in.loaded_authority = trace_release(std::move(*loaded), trace, "authority_state");
    }

    // 3. Static Noise keypair.
    in.static_keypair = share_traced<crypto::NoiseStaticKeypair>(crypto::noise_generate_static_keypair(), trace,
                                                                 "static_keypair", static_secret);
    return in;
}

// Steps 4 (node socket), 5 (router configuration), 6 (router socket) and 7 (router and routing table).
Result<std::shared_ptr<RoutingComponent>, NodeError> bind_routing(const rt::RuntimeHandle& runtime,
                                                                  const ZereNodeConfig& config, uint64_t node_id,
                                                                  const std::shared_ptr<rt::NodeClock>& clock,
                                                                  const BuildHooks& hooks) {
    const auto& trace = hooks.release_trace;
    auto bound = bind_node_socket(runtime, config, hooks.transport_factory);
    if (!bound) return std::unexpected(bound.error());
    std::shared_ptr<Transport> transport = trace_release(std::move(*bound), trace, "transport");

    RouterConfig router_config = make_router_config(config, node_id);
    if (hooks.router_bind_addr) router_config.bind_addr = *hooks.router_bind_addr;
    auto router_bound = bind_router_socket(router_config);
    if (!router_bound) return std::unexpected(router_bound.error());
    std::shared_ptr<RouterSocket> router_socket = trace_release(std::move(*router_bound), trace, "router_socket");

    return std::make_shared<RoutingComponent>(
        build_routing(config, router_config, std::move(transport), std::move(router_socket), clock));
}

// The components steps 8 to 14 build, until the node takes them.
struct NodeParts {
    std::shared_ptr<peers::PeersComponent> peers;
    std::shared_ptr<channel::ChannelComponent> channel;
    std::shared_ptr<folds::FoldsComponent> folds;
    std::shared_ptr<HandlerSlot> fold_record_slot;
    std::shared_ptr<sensing::SensingComponent> sensing;
    std::shared_ptr<LivenessComponent> liveness;
    std::shared_ptr<OrgComponent> org;
    std::shared_ptr<zere::subnet::SubnetComponent> subnet;
    std::shared_ptr<traversal::TraversalComponent> traversal;
    std::shared_ptr<islands::IslandsComponent> islands;
    std::shared_ptr<capability::CapabilitiesComponent> capabilities;
    std::shared_ptr<receive::DispatchSlots> dispatch;
    std::shared_ptr<receive::ReceiveComponent> receive;
    std::shared_ptr<LifecycleComponent> lifecycle;
    std::shared_ptr<StreamsComponent> streams;
};

// Step 12's peer liveness: the failure and recovery hooks over the other components' tables, and the
// liveness table they serve.
void build_liveness_hooks(const NodeParts& p, const ZereNodeConfig& config, uint64_t node_id,
                          const rt::RuntimeHandle& runtime, const std::shared_ptr<rt::NodeClock>& clock,
                          const BuildHooks& hooks) {
    LivenessComponent& liveness = *p.liveness;
    liveness.session_refresh = std::make_shared<peers::SessionRefresh>();
    {
        peers::PeerFailureHook::Parts parts;
        parts.sensing_admission_window = config.sensing_admission_window;
        parts.own_node_id = node_id;
        parts.local_entity_id = p.sensing->local_entity_id;
        parts.sensing_admission_flag = config.sensing_admission_flag;
        parts.sensing_send_on_peer_failure = config.sensing_send_on_peer_failure;
        parts.clock = clock;
        parts.peers = p.peers;
        parts.steps = failure_steps(p.channel, p.sensing, p.liveness, p.folds, p.peers->peer_lives, clock);
        liveness.failure_hook = std::make_shared<const peers::PeerFailureHook>(std::move(parts));
    }
    {
        peers::PeerRecoveryHook::Parts parts;
        parts.session_refresh_interval = config.session_refresh_interval;
        parts.route_lookup = p.peers->route_lookup;
        parts.session_refresh_cell = liveness.session_refresh_cell;
        parts.session_refresh = liveness.session_refresh;
        parts.clock = clock;
        parts.runtime = runtime;
        parts.notify_peer_change = [sensing = p.sensing] { sensing->notify_change(); };
        parts.sensing_admission_flag = config.sensing_admission_flag;
        parts.peers = p.peers;
        liveness.recovery_hook = std::make_shared<const peers::PeerRecoveryHook>(std::move(parts));
    }
    liveness.notify_peer_change = [sensing = p.sensing] { sensing->notify_change(); };
    peers::PeerLivenessSettings liveness_settings;
    liveness_settings.failure_timeout = config.session_timeout;
    if (hooks.eviction_timeout) liveness_settings.eviction_timeout = *hooks.eviction_timeout;
    liveness.peer_liveness =
        peers::build_peer_liveness(liveness_settings, liveness.failure_hook, liveness.recovery_hook,
                                   clock->monotonic_ns(), *p.peers->route_lookup, p.peers->peer_lives);
}

// The capability announcement tables, their version counter and the organisation capability index.
std::shared_ptr<capability::CapabilitiesComponent> build_capabilities(const rt::NodeClock& clock,
                                                                      const OrgComponent& org_parts) {
    auto capabilities = std::make_shared<capability::CapabilitiesComponent>();
    capabilities->announcements_seen = make_node_map<uint64_t, capability::AnnouncementSeen>();
    capabilities->announcement_debounce = make_node_map<EntityId, capability::AnnouncementDebounce>();
    capabilities->local_announcement =
        std::make_shared<std::atomic<std::shared_ptr<const capability::CapabilityAnnouncement>>>();
    capabilities->announced_capabilities = std::make_shared<capability::CapabilitiesComponent::AnnouncedSet>();
    // Peers drop an announcement whose (node, version) they saw and keep an entry until a higher version
    // comes, so a node restarted with its identity must start above every version its earlier lives
    // sent: the versions count up from the wall clock at the build, in microseconds (a life would have
    // to announce more than once a microsecond to reach its successor's start; below 2^53 until 2255).
    capabilities->announcement_version = std::make_shared<std::atomic<uint64_t>>(clock.wall_ns() / 1000);
    capabilities->reannounce_flag = org_parts.authority->reannounce_flag;
    capabilities->announce_generation = org_parts.authority->announce_generation;
    capabilities->org_capability_index = std::make_shared<org::OrgScopedIndex>();
    capabilities->org_capability_generation = std::make_shared<GenerationWatch>(0);
    return capabilities;
}

// Steps 8 to 14: every component's tables, in the order the node's construction fixes.
NodeParts build_parts(const NodeInputs& in, const RoutingComponent& routing, const rt::RuntimeHandle& runtime,
                      const std::shared_ptr<rt::NodeClock>& clock, const BuildHooks& hooks) {
    const ZereNodeConfig& config = *in.config;
    const uint64_t node_id = in.identity->node_id();
    NodeParts p;
    // 8. Peer, session and discovery tables; the channel roster.
    p.peers = peers::build_peers(node_id, routing.routing_table);
    channel::ChannelSettings channel_settings;
    channel_settings.penalties.threshold = config.membership_failure_threshold;
    p.channel = channel::build_channel(channel_settings, clock);

    // 9, 10. Folds with their expiry tasks, the record registry, its 0x1000 slot.
    p.folds = folds::build_folds(runtime, clock);
    p.fold_record_slot = std::make_shared<HandlerSlot>(std::make_shared<FoldRecordSlotHandler>(p.folds->records));

    // 11. Phase 3: sensing tables, admission limits check, organisation authority records.
    p.sensing = sensing::build_sensing(config, in.identity->entity_id(), node_id);
    p.liveness = std::make_shared<LivenessComponent>();
    p.liveness->heartbeat_map = make_node_map<uint64_t, uint64_t>();
    p.liveness->receive_peer_map = make_node_map<uint64_t, uint64_t>();
    p.liveness->send_path_map = make_node_map<uint64_t, uint64_t>();
    p.liveness->session_refresh_cell = std::make_shared<peers::SessionRefreshCell>();
    if (auto bad = authority::check_rate_limit_config(config.admission_rate_limit)) {
        const std::string text = "invalid admission rate-limit config: " + *bad;
        QEL_BUG(text.c_str());
    }
    auto shutdown_flag = std::make_shared<std::atomic<bool>>(false);
    p.org = std::make_shared<OrgComponent>();
    p.org->authority = authority::make_authority_component(
        authority::build_org_authority_state(clock), in.identity->entity_id(), std::nullopt, shutdown_flag, clock);

    // 12. Phase 4: peer liveness and its hooks, subnet fields, admission guards.
    build_liveness_hooks(p, config, node_id, runtime, clock, hooks);
    p.subnet = zere::subnet::build_subnet(config, in.export_map);
    p.org->admission_rate_limiter = authority::AdmissionRateLimiter::create(config.admission_rate_limit);
    p.org->admission_replay_set = authority::OrgAdmissionReplay::create(config.admission_replay);

    // 13. Phase 5.
    p.liveness->departures_seen = std::make_shared<peers::DepartureFilter>();
    p.liveness->departure_tasks = std::make_shared<std::atomic<uint64_t>>(0);
    p.liveness->maintenance_hooks = std::make_shared<maintenance::MaintenanceHooks>();
    p.liveness->redials = std::make_shared<connect::Redials>();
    build_sensing_counters(*p.sensing);
    p.traversal = traversal::build_traversal(config);
    p.islands = build_islands();
    p.capabilities = build_capabilities(*clock, *p.org);
    p.liveness->announcement_push = std::make_shared<connect::AnnouncementPush>();
    build_nat_state(*p.traversal);
    p.dispatch = receive::build_dispatch_slots();
    p.receive = receive::build_receive();
    build_subnet_tables(*p.subnet);
    p.subnet->subnet_fact_tables = std::make_shared<zere::subnet::SubnetAuth>(config.subnet_authorities.size());
    p.subnet->subnet_floors = std::make_shared<zere::subnet::SubnetFloors>(config.subnet_authorities.size());
    p.subnet->peer_attachments = std::make_shared<zere::subnet::PeerAttachmentTable>();

    // 14. Phase 6.
    p.lifecycle = build_lifecycle(shutdown_flag, p.org->authority->self_handle);
    p.streams = build_streams(config.num_shards, config.stream_credit_node_cap_bytes);
    return p;
}

// The installation of the authority state step 2 loaded, which takes that state over, and the
// owner-certificate flag when the configuration asks for it.
Result<void, NodeError> install_loaded_authority(ZereNode& node, std::shared_ptr<authority::NodeAuthority> loaded,
                                                 const BuildHooks& hooks) {
    if (hooks.before_authority_install) hooks.before_authority_install(node);
    auto installed = authority::SensingOrgAudience::build(*node.org()->authority, std::move(loaded));
    if (!installed)
        return std::unexpected(NodeError::fatal("node authority install: " + installed.error().to_string()));
    if (node.config().emit_owner_cert) {
        if (hooks.before_owner_cert_emission) hooks.before_owner_cert_emission(node);
        auto flagged = authority::flag_authority_reannounce(*node.org()->authority);
        if (!flagged) return std::unexpected(NodeError::fatal("owner-cert emission: " + flagged.error().to_string()));
    }
    return {};
}

// The mechanisms below the announce path, wired onto the assembled node.
void install_lower_layers(ZereNode& node) {
    // The liveness hooks' session refresh sends the node's pingwave burst.
    assembly::install_observers(node);
    assembly::install_sensing_plane(node);
    // The stream bookkeeping of received data and the stream sweep. Every packet of a reliable stream,
    // duplicates included, queues a selective ack for the control sender.
    assembly::install_stream_layer(node, [weak = std::weak_ptr<StreamsComponent>(node.streams())](
                                             uint64_t from_node, uint64_t stream_id, StreamState& state, bool) {
        if (!state.reliable) return;
        if (auto s = weak.lock()) streams::note_ack_due(*s, from_node, stream_id);
    });
    // NAT traversal: the rendezvous and punch handlers, the classification task, the upgrade pass.
    assembly::install_traversal(node);
    // Channels: the 0x0A00 arm (admission on the publisher side, Acks for own requests), delivery of
    // channel frames to registered handlers, the authorisation upkeep task.
    assembly::install_channel_layer(node, node.channel());
    // Control: the 0x0C00 announcement and 0x0C01 departure arms, departure notices on peer loss.
    assembly::install_control(node);
}

// The mechanisms over the RPC tables, wired once the node has them.
void install_upper_layers(ZereNode& node) {
    assembly::link_sensing_served_services(node);
    // The organisation component's scoped side: the 0x0C04 receiver, the index expiry loop,
    // organisation routing.
    assembly::install_org_scoped(node);
    // Organisation admission of the protected services' REQUESTs.
    node.rpc()->org_admission->install(org::make_node_org_admission(node));
    // Capability garbage collection: expires the organisation capability entries that fell due.
    (void)capability::install_capability_gc(*node.lifecycle()->start_registry, node.config().capability_gc_interval,
                                            node.capabilities()->org_capability_generation,
                                            node.capabilities()->org_capability_index);
}

}  // namespace

Result<std::shared_ptr<ZereNode>, NodeError> ZereNode::create(EntityKeypair identity_in, ZereNodeConfig config_in,
                                                              rt::RuntimeHandle runtime,
                                                              std::shared_ptr<rt::NodeClock> clock, BuildHooks hooks) {
    // Without a runtime of its own the node runs on the process's shared one, so that many nodes in one
    // process share one set of workers.
    if (!runtime) {
        auto shared = rt::shared_runtime();
        if (!shared) return std::unexpected(NodeError::fatal("the shared runtime: " + shared.error().message));
        runtime = *shared;
    }
    if (!clock) clock = rt::system_node_clock();
    const auto& trace = hooks.release_trace;
    // The packet cipher is loaded now, not by the first session's handshake or bulk packet.
    crypto::aead_prepare();

    // Steps 1 to 3, then 4 to 7: a failure lets go of the most recent part first and of the identity last.
    auto inputs = acquire_inputs(std::move(identity_in), std::move(config_in), runtime, *clock, trace);
    if (!inputs) return std::unexpected(std::move(inputs.error()));
    const uint64_t node_id = inputs->identity->node_id();
    auto routing = bind_routing(runtime, *inputs->config, node_id, clock, hooks);
    if (!routing) return std::unexpected(std::move(routing.error()));
    // Steps 8 to 14, then the assembly.
    NodeParts parts = build_parts(*inputs, **routing, runtime, clock, hooks);

    std::shared_ptr<ZereNode> node(new ZereNode());
    node->identity_ = std::move(inputs->identity);
    node->config_ = std::move(inputs->config);
    node->runtime_ = runtime;
    node->clock_ = clock;
    node->routing_ = std::move(*routing);
    node->peers_ = std::move(parts.peers);
    node->folds_ = std::move(parts.folds);
    node->fold_record_slot_ = std::move(parts.fold_record_slot);
    node->sensing_ = std::move(parts.sensing);
    node->org_ = std::move(parts.org);
    node->liveness_ = std::move(parts.liveness);
    node->subnet_ = std::move(parts.subnet);
    node->dispatch_ = std::move(parts.dispatch);
    node->traversal_ = std::move(parts.traversal);
    node->islands_ = std::move(parts.islands);
    node->capabilities_ = std::move(parts.capabilities);
    // Windows that grow on sub-millisecond rounds arrive in bursts: they stay within what the node's
    // socket receive buffer holds (the kernel reports about twice the datagram bytes it keeps).
    parts.streams->credit_ledger->set_socket_room(
        static_cast<uint64_t>(std::max(0, node->routing_->transport->recv_buffer_bytes())) / 2);
    node->streams_ = std::move(parts.streams);
    node->lifecycle_ = std::move(parts.lifecycle);
    node->receive_ = std::move(parts.receive);
    node->static_keypair_ = std::move(inputs->static_keypair);
    node->node_id_ = node_id;
    node->trace_ = trace;
    node->channel_ = std::move(parts.channel);
    inputs->export_map.reset();  // the subnet component holds it now

    // Floors reach the capability index and the organisation index through these hooks, and floors
    // written to the state file by another process are picked up by the recheck task.
    node->org_->authority->floor_hooks->store(std::make_shared<org::NodeFloorHooks>(
        node->folds_->capability_index, node->capabilities_->org_capability_generation));
    org::install_revocation_recheck(*node->lifecycle_->start_registry, org::kRevocationRecheckPeriod,
                                    std::make_shared<org::RevocationRecheck>(node->org_->authority->revocation_store));

    // Authority installation, only when step 2 loaded a directory. The installation takes the loaded
    // state over; a failure drops the assembled node.
    if (inputs->loaded_authority) {
        if (auto installed = install_loaded_authority(*node, std::move(inputs->loaded_authority), hooks); !installed) {
            auto err = std::move(installed.error());
            node.reset();
            return std::unexpected(std::move(err));
        }
    }
    install_lower_layers(*node);
    // Announcing: the greeting of new peers, the re-announce and NAT classification loops.
    node->announce_ = assembly::build_announce_component(*node);
    assembly::install_announce_layer(*node, node->announce_);
    // RPC: the serving and calling tables; its served services drive the announce path's.
    node->rpc_ = rpc::build_rpc(node->node_id_, node->identity_->entity_id(), node->channel_->handlers,
                                node->channel_->registry, node->announce_->served, node->clock_);
    node->rpc_->default_deadline_ns = node->config_->call_deadline.as_nanos_saturating();
    install_upper_layers(*node);
    // 15.
    return node;
}

std::shared_ptr<StreamsComponent> build_streams(uint16_t num_shards, uint64_t credit_node_cap_bytes) {
    auto s = std::make_shared<StreamsComponent>();
    s->stream_control_pending = std::make_shared<StreamsComponent::ControlPending>();
    s->subprotocol_wake = std::make_shared<rt::Notify>();
    s->stream_control_counters = std::make_shared<std::array<Counter, 9>>();
    s->peer_flag_cache = make_node_map<uint64_t, PeerFlag>();
    std::vector<std::shared_ptr<InboundShard>> shards;
    const size_t n = num_shards == 0 ? 1 : num_shards;
    shards.reserve(n);
    for (size_t i = 0; i < n; ++i) shards.push_back(std::make_shared<InboundShard>());
    s->consumed_hook = std::make_shared<streams::ConsumedSlot>();
    s->credit_ledger = std::make_shared<streams::CreditLedger>(credit_node_cap_bytes);
    s->inbound_shards = std::make_shared<const std::vector<std::shared_ptr<InboundShard>>>(std::move(shards));
    return s;
}

SocketAddr ZereNode::local_addr() const { return routing_->transport->local_addr(); }

rt::Task<void> ZereNode::announce_capabilities(uint64_t request_value) {
    auto component = announce_;
    if (!component) co_return;
    auto result = co_await announce::announce_with_ttl(std::move(component), Duration::from_secs(request_value));
    (void)result;
}

void ZereNode::release() noexcept {
    if (trace_) trace_->record("node_release");
    if (lifecycle_) {
        // A task woken below finds the flag already set.
        lifecycle_->shutdown_flag->store(true, std::memory_order_release);
        lifecycle_->shutdown_notify->notify_all();
    }
    if (routing_ && routing_->router) routing_->router->stop();
    if (lifecycle_) {
        lifecycle_->run_state->store(std::make_shared<const uint64_t>(2), std::memory_order_release);
        std::optional<rt::JoinHandle<void>> task;
        {
            std::lock_guard lock(lifecycle_->task_slot->lock);
            task = std::exchange(lifecycle_->task_slot->handle, std::nullopt);
            if (task) task->abort();
        }
    }
    // Handlers installed into the node's slots may hold other parts of this node (the blob engine holds
    // its link to the streams and peers, and the slots hold the engine): emptied here, so no such cycle
    // outlives the node.
    if (dispatch_) {
        std::shared_ptr<void> engine;
        std::function<void(uint64_t)> on_reset;
        {
            std::lock_guard lock(dispatch_->blob_transfer_engine->lock);
            engine = std::exchange(dispatch_->blob_transfer_engine->engine, nullptr);
            on_reset = std::exchange(dispatch_->blob_transfer_engine->on_stream_reset, nullptr);
        }
        (void)dispatch_->blob_transfer_handler_slot->install(nullptr);
    }
    if (receive_) (void)receive_->transfer_streams.install(nullptr);
    // The routed-frame and relay-hop handlers hold the receive path, which holds the receive component
    // they sit in.
    if (receive_) (void)receive_->routed.install(nullptr);
    if (receive_) (void)receive_->relay_hop.install(nullptr);
    // The membership arm holds the send context, which holds the receive component's suppressed set.
    if (receive_) (void)receive_->membership.install(nullptr);
    // The control arms hold the send context too.
    if (receive_) (void)receive_->capability[0].install(nullptr);
    if (receive_) (void)receive_->capability[1].install(nullptr);
    if (receive_) (void)receive_->capability[4].install(nullptr);
    if (receive_) (void)receive_->capability[5].install(nullptr);
    // The sensing arms hold the plane.
    if (receive_) (void)receive_->capability[2].install(nullptr);
    if (receive_) (void)receive_->capability[3].install(nullptr);
    if (liveness_) (void)liveness_->departure_notice->install(nullptr);
    if (org_ && org_->authority) {
        std::optional<authority::SensingAudienceRegistration> registration;
        std::lock_guard lock(org_->authority->audience_lock);
        registration = std::exchange(org_->authority->audience_registration, std::nullopt);
    }
}

ZereNode::~ZereNode() {
    release();
    // The fields go in declaration order; a task that still holds a clone keeps that part alive.
    auto drop = [this](auto& field, const char* name) {
        field.reset();
        if (trace_) trace_->record(std::string("node.") + name);
    };
    drop(identity_, "identity");
    drop(config_, "config");
    drop(routing_, "routing");
    drop(peers_, "peers");
    drop(channel_, "channel");
    drop(folds_, "folds");
    drop(fold_record_slot_, "fold_record_slot");
    drop(sensing_, "sensing");
    drop(org_, "org");
    drop(liveness_, "liveness");
    drop(subnet_, "subnet");
    drop(dispatch_, "dispatch");
    drop(traversal_, "traversal");
    drop(islands_, "islands");
    drop(capabilities_, "capabilities");
    drop(streams_, "streams");
    drop(lifecycle_, "lifecycle");
    drop(receive_, "receive");
    drop(static_keypair_, "static_keypair");
}

}  // namespace qel::zere::node
