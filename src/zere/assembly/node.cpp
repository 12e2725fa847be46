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
                                      const std::shared_ptr<folds::FoldsComponent>& folds) {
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
    steps.purge_capabilities = [index = folds->capability_index](uint64_t failed) -> peers::PeerRestore {
        auto taken = std::make_shared<const std::vector<folds::IndexedEntry>>(
            folds::CapabilityIndex::take_publisher(*index, failed));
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

    // The inputs, owned by the operation until the node takes them. Locals are released in reverse
    // order of acquisition, so a failure lets go of the most recent first and of the identity last.
    std::shared_ptr<const EntityKeypair> identity =
        share_traced<EntityKeypair>(std::move(identity_in), trace, "identity", identity_secret);
    std::shared_ptr<const ZereNodeConfig> config =
        share_traced<ZereNodeConfig>(std::move(config_in), trace, "config", config_secret);
    const uint64_t node_id = identity->node_id();

    if (!runtime.is_running()) return std::unexpected(NodeError::fatal("the node's runtime is shut down"));

    // 1. Export map.
    auto exports = zere::subnet::build_export_map(config->subnet_exports);
    if (!exports) return std::unexpected(NodeError::fatal(exports.error().message));
    std::shared_ptr<const zere::subnet::ExportMap> export_map = trace_release(std::move(*exports), trace, "export_map");
    // The subnet authorities: each with roots, none twice, no root twice, a grant lifetime above 0.
    if (auto checked = zere::subnet::validate_authorities(config->subnet_authorities); !checked)
        return std::unexpected(NodeError::fatal(checked.error().to_string()));

    // 2. Authority directory.
    std::shared_ptr<authority::NodeAuthority> loaded_authority;
    if (!config->node_authority_dir) {
        if (config->emit_owner_cert)
            return std::unexpected(NodeError::fatal(
                "emit_owner_cert requires node_authority_dir: emission is sourced only from an adopted authority"));
    } else {
        auto loaded = authority::NodeAuthority::load(*config->node_authority_dir, identity->entity_id(), *clock);
        if (!loaded)
            return std::unexpected(NodeError::fatal("node authority startup refusal: " + loaded.error().to_string()));
        loaded_authority = trace_release(std::move(*loaded), trace, "authority_state");
    }

    // 3. Static Noise keypair.
    std::shared_ptr<const crypto::NoiseStaticKeypair> static_keypair = share_traced<crypto::NoiseStaticKeypair>(
        crypto::noise_generate_static_keypair(), trace, "static_keypair", static_secret);

    // 4. Node socket.
    auto bound = bind_node_socket(runtime, *config, hooks.transport_factory);
    if (!bound) return std::unexpected(bound.error());
    std::shared_ptr<Transport> transport = trace_release(std::move(*bound), trace, "transport");

    // 5. Router configuration, 6. router socket.
    RouterConfig router_config = make_router_config(*config, node_id);
    if (hooks.router_bind_addr) router_config.bind_addr = *hooks.router_bind_addr;
    auto router_bound = bind_router_socket(router_config);
    if (!router_bound) return std::unexpected(router_bound.error());
    std::shared_ptr<RouterSocket> router_socket = trace_release(std::move(*router_bound), trace, "router_socket");

    // 7. Router and routing table.
    auto routing = std::make_shared<RoutingComponent>(
        build_routing(*config, router_config, std::move(transport), std::move(router_socket), clock));

    // 8. Peer, session and discovery tables; the channel roster.
    auto peers_component = peers::build_peers(node_id, routing->routing_table);
    channel::ChannelSettings channel_settings;
    channel_settings.penalties.threshold = config->membership_failure_threshold;
    auto channel_component = channel::build_channel(channel_settings, clock);

    // 9, 10. Folds with their expiry tasks, the record registry, its 0x1000 slot.
    auto folds_component = folds::build_folds(runtime, clock);
    auto fold_record_slot =
        std::make_shared<HandlerSlot>(std::make_shared<FoldRecordSlotHandler>(folds_component->records));

    // 11. Phase 3: sensing tables, admission limits check, organisation authority records.
    auto sensing = sensing::build_sensing(*config, identity->entity_id(), node_id);
    auto liveness = std::make_shared<LivenessComponent>();
    liveness->heartbeat_map = make_node_map<uint64_t, uint64_t>();
    liveness->receive_peer_map = make_node_map<uint64_t, uint64_t>();
    liveness->send_path_map = make_node_map<uint64_t, uint64_t>();
    liveness->session_refresh_cell = std::make_shared<peers::SessionRefreshCell>();
    if (auto bad = authority::check_rate_limit_config(config->admission_rate_limit)) {
        const std::string text = "invalid admission rate-limit config: " + *bad;
        QEL_BUG(text.c_str());
    }
    auto shutdown_flag = std::make_shared<std::atomic<bool>>(false);
    auto org = std::make_shared<OrgComponent>();
    org->authority = authority::make_authority_component(authority::build_org_authority_state(clock),
                                                         identity->entity_id(), std::nullopt, shutdown_flag, clock);

    // 12. Phase 4: peer liveness and its hooks, subnet fields, admission guards.
    liveness->session_refresh = std::make_shared<peers::SessionRefresh>();
    {
        peers::PeerFailureHook::Parts parts;
        parts.sensing_admission_window = config->sensing_admission_window;
        parts.own_node_id = node_id;
        parts.local_entity_id = sensing->local_entity_id;
        parts.sensing_admission_flag = config->sensing_admission_flag;
        parts.sensing_send_on_peer_failure = config->sensing_send_on_peer_failure;
        parts.clock = clock;
        parts.peers = peers_component;
        parts.steps = failure_steps(channel_component, sensing, liveness, folds_component);
        liveness->failure_hook = std::make_shared<const peers::PeerFailureHook>(std::move(parts));
    }
    {
        peers::PeerRecoveryHook::Parts parts;
        parts.session_refresh_interval = config->session_refresh_interval;
        parts.route_lookup = peers_component->route_lookup;
        parts.session_refresh_cell = liveness->session_refresh_cell;
        parts.session_refresh = liveness->session_refresh;
        parts.clock = clock;
        parts.runtime = runtime;
        parts.notify_peer_change = [sensing] { sensing->notify_change(); };
        parts.sensing_admission_flag = config->sensing_admission_flag;
        parts.peers = peers_component;
        liveness->recovery_hook = std::make_shared<const peers::PeerRecoveryHook>(std::move(parts));
    }
    liveness->notify_peer_change = [sensing] { sensing->notify_change(); };
    peers::PeerLivenessSettings liveness_settings;
    liveness_settings.failure_timeout = config->session_timeout;
    if (hooks.eviction_timeout) liveness_settings.eviction_timeout = *hooks.eviction_timeout;
    liveness->peer_liveness =
        peers::build_peer_liveness(liveness_settings, liveness->failure_hook, liveness->recovery_hook,
                                   clock->monotonic_ns(), *peers_component->route_lookup);
    auto subnet = zere::subnet::build_subnet(*config, export_map);
    org->admission_rate_limiter = authority::AdmissionRateLimiter::create(config->admission_rate_limit);
    org->admission_replay_set = authority::OrgAdmissionReplay::create(config->admission_replay);

    // 13. Phase 5.
    liveness->departures_seen = std::make_shared<peers::DepartureFilter>();
    liveness->departure_tasks = std::make_shared<std::atomic<uint64_t>>(0);
    liveness->maintenance_hooks = std::make_shared<maintenance::MaintenanceHooks>();
    liveness->redials = std::make_shared<connect::Redials>();
    build_sensing_counters(*sensing);
    auto traversal = traversal::build_traversal(*config);
    auto islands = build_islands();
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
    capabilities->announcement_version = std::make_shared<std::atomic<uint64_t>>(clock->wall_ns() / 1000);
    capabilities->reannounce_flag = org->authority->reannounce_flag;
    capabilities->announce_generation = org->authority->announce_generation;
    capabilities->org_capability_index = std::make_shared<org::OrgScopedIndex>();
    capabilities->org_capability_generation = std::make_shared<GenerationWatch>(0);
    liveness->announcement_push = std::make_shared<connect::AnnouncementPush>();
    build_nat_state(*traversal);
    auto dispatch = receive::build_dispatch_slots();
    auto receive = receive::build_receive();
    build_subnet_tables(*subnet);
    subnet->subnet_fact_tables = std::make_shared<zere::subnet::SubnetAuth>(config->subnet_authorities.size());
    subnet->subnet_floors = std::make_shared<zere::subnet::SubnetFloors>(config->subnet_authorities.size());
    subnet->peer_attachments = std::make_shared<zere::subnet::PeerAttachmentTable>();

    // 14. Phase 6 and assembly.
    auto lifecycle = build_lifecycle(shutdown_flag, org->authority->self_handle);
    auto streams = build_streams(config->num_shards, config->stream_credit_node_cap_bytes);

    std::shared_ptr<ZereNode> node(new ZereNode());
    node->identity_ = std::move(identity);
    node->config_ = std::move(config);
    node->runtime_ = runtime;
    node->clock_ = clock;
    node->routing_ = std::move(routing);
    node->peers_ = std::move(peers_component);
    node->folds_ = std::move(folds_component);
    node->fold_record_slot_ = std::move(fold_record_slot);
    node->sensing_ = std::move(sensing);
    node->org_ = std::move(org);
    node->liveness_ = std::move(liveness);
    node->subnet_ = std::move(subnet);
    node->dispatch_ = std::move(dispatch);
    node->traversal_ = std::move(traversal);
    node->islands_ = std::move(islands);
    node->capabilities_ = std::move(capabilities);
    // Windows that grow on sub-millisecond rounds arrive in bursts: they stay within what the node's
    // socket receive buffer holds (the kernel reports about twice the datagram bytes it keeps).
    streams->credit_ledger->set_socket_room(
        static_cast<uint64_t>(std::max(0, node->routing_->transport->recv_buffer_bytes())) / 2);
    node->streams_ = std::move(streams);
    node->lifecycle_ = std::move(lifecycle);
    node->receive_ = std::move(receive);
    node->static_keypair_ = std::move(static_keypair);
    node->node_id_ = node_id;
    node->trace_ = trace;
    node->channel_ = std::move(channel_component);
    export_map.reset();  // the subnet component holds it now

    // Floors reach the capability index and the organisation index through these hooks, and floors
    // written to the state file by another process are picked up by the recheck task.
    node->org_->authority->floor_hooks->store(std::make_shared<org::NodeFloorHooks>(
        node->folds_->capability_index, node->capabilities_->org_capability_generation));
    org::install_revocation_recheck(*node->lifecycle_->start_registry, org::kRevocationRecheckPeriod,
                                    std::make_shared<org::RevocationRecheck>(node->org_->authority->revocation_store));

    // Authority installation, only when step 2 loaded a directory. The installation takes the loaded
    // state over; a failure drops the assembled node.
    if (loaded_authority) {
        if (hooks.before_authority_install) hooks.before_authority_install(*node);
        auto installed = authority::SensingOrgAudience::build(*node->org_->authority, std::move(loaded_authority));
        if (!installed) {
            auto err = NodeError::fatal("node authority install: " + installed.error().to_string());
            node.reset();
            return std::unexpected(std::move(err));
        }
        if (node->config_->emit_owner_cert) {
            if (hooks.before_owner_cert_emission) hooks.before_owner_cert_emission(*node);
            auto flagged = authority::flag_authority_reannounce(*node->org_->authority);
            if (!flagged) {
                auto err = NodeError::fatal("owner-cert emission: " + flagged.error().to_string());
                node.reset();
                return std::unexpected(std::move(err));
            }
        }
    }
    // The liveness hooks' session refresh sends the node's pingwave burst.
    assembly::install_observers(*node);
    assembly::install_sensing_plane(*node);
    // The stream bookkeeping of received data and the stream sweep. Every packet of a reliable stream,
    // duplicates included, queues a selective ack for the control sender.
    assembly::install_stream_layer(*node, [weak = std::weak_ptr<StreamsComponent>(node->streams_)](
                                              uint64_t from_node, uint64_t stream_id, StreamState& state, bool) {
        if (!state.reliable) return;
        if (auto s = weak.lock()) streams::note_ack_due(*s, from_node, stream_id);
    });
    // NAT traversal: the rendezvous and punch handlers, the classification task, the upgrade pass.
    assembly::install_traversal(*node);
    // Channels: the 0x0A00 arm (admission on the publisher side, Acks for own requests), delivery of
    // channel frames to registered handlers, the authorisation upkeep task.
    assembly::install_channel_layer(*node, node->channel_);
    // Control: the 0x0C00 announcement and 0x0C01 departure arms, departure notices on peer loss.
    assembly::install_control(*node);
    // Announcing: the greeting of new peers, the re-announce and NAT classification loops.
    node->announce_ = assembly::build_announce_component(*node);
    assembly::install_announce_layer(*node, node->announce_);
    // RPC: the serving and calling tables; its served services drive the announce path's.
    node->rpc_ = rpc::build_rpc(node->node_id_, node->identity_->entity_id(), node->channel_->handlers,
                                node->channel_->registry, node->announce_->served, node->clock_);
    node->rpc_->default_deadline_ns = node->config_->call_deadline.as_nanos_saturating();
    assembly::link_sensing_served_services(*node);
    // The organisation component's scoped side: the 0x0C04 receiver, the index expiry loop,
    // organisation routing.
    assembly::install_org_scoped(*node);
    // Organisation admission of the protected services' REQUESTs.
    node->rpc_->org_admission->install(org::make_node_org_admission(*node));
    // Capability garbage collection: expires the organisation capability entries that fell due.
    (void)capability::install_capability_gc(*node->lifecycle_->start_registry, node->config_->capability_gc_interval,
                                            node->capabilities_->org_capability_generation,
                                            node->capabilities_->org_capability_index);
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
