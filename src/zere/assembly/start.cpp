// Starting and stopping a node: the tasks `start` spawns (router, receive loop, heartbeat and
// maintenance, fold-generation sweep, then the registered start slots and organisation routing), the
// direct-path upgrade loop, and the ordered shutdown. This is the one place that knows every
// component's task; the components hand theirs in through the node's start registry.

#include "zere/node/lifecycle.hpp"

#include "base/saturating.hpp"

#include <array>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zere/announce/completion.hpp"
#include "zere/connect/connect.hpp"
#include "zere/connect/redial.hpp"
#include "zere/folds/folds.hpp"
#include "zere/folds/generations.hpp"
#include "zere/islands/component.hpp"
#include "zere/maintenance/give_up.hpp"
#include "zere/maintenance/liveness_component.hpp"
#include "zere/maintenance/maintenance.hpp"
#include "zere/maintenance/probe.hpp"
#include "zere/node/node.hpp"
#include "zere/node/routing.hpp"
#include "zere/peers/install.hpp"
#include "zere/proximity/burst.hpp"
#include "zere/proximity/pingwave.hpp"
#include "zere/receive/receive_loop.hpp"
#include "zere/relay/routed_handler.hpp"
#include "zere/sensing/component.hpp"
#include "zere/sensing/plane.hpp"
#include "zere/streams/senders.hpp"

namespace qel::zere::node {

// ---- the node's tasks ----------------------------------------------------------------------------

namespace {

using FoldSequences = folds::FoldGenerationTable;

rt::Task<void> fold_generation_sweep_loop(NodeShutdown shutdown, std::shared_ptr<rt::NodeClock> clock,
                                          std::shared_ptr<FoldSequences> sequences) {
    // Named, not a temporary of the co_await expression (see the g++ 12 note in runtime/runtime.hpp).
    std::function<rt::Task<void>()> sweep = [clock, sequences]() -> rt::Task<void> {
        folds::sweep_fold_generations(*sequences, clock->wall_ns() / 1000);
        co_return;
    };
    co_await run_periodic(std::move(shutdown), clock, folds::kFoldGenerationSweepPeriod, std::move(sweep));
}

// The direct-path upgrade loop: a pass every second, the first at once, until the node is gone or
// shuts down. It ends at once unless `auto_direct_upgrade` is set. The pass itself belongs to the
// traversal component; the loop ticks without work until it is installed. A pass without peers has
// nothing to upgrade: with none the loop sleeps until the peer view changes (every installation
// publishes it), and its next pass comes a second after it woke, as the next tick would have.
rt::Task<void> direct_upgrade_loop(std::weak_ptr<ZereNode> node, bool enabled, NodeShutdown shutdown,
                                   std::shared_ptr<rt::NodeClock> clock,
                                   std::shared_ptr<std::atomic<std::shared_ptr<const UpgradePass>>> pass_cell) {
    if (!enabled || node.expired()) co_return;
    constexpr uint64_t kPeriod = 1'000'000'000ULL;
    uint64_t next = clock->monotonic_ns();
    for (;;) {
        if (!co_await shutdown.sleep_until(*clock, next)) co_return;
        if (shutdown.is_set() || node.expired()) co_return;
        if (auto pass = pass_cell->load(std::memory_order_acquire); pass && *pass) {
            if (!co_await shutdown.race_void((*pass)())) co_return;
        }
        for (;;) {
            std::optional<rt::watch::Receiver<uint64_t>> changes;
            if (auto n = node.lock()) {
                // Subscribed before the look, so an installation after it is seen as a change.
                changes.emplace(n->peers()->peer_view->subscribe());
                if (!n->peers()->peers->empty()) break;
            } else {
                co_return;
            }
            // Named, not a temporary of the co_await expression (see the g++ 12 note in runtime/runtime.hpp).
            auto changed = changes->changed();
            auto woke = co_await shutdown.race(std::move(changed));
            if (!woke) co_return;
            if (!*woke) break;  // the view's sender is gone with the node: the next look ends the loop
        }
        const uint64_t now = clock->monotonic_ns();
        next = saturating_add(next, kPeriod);
        if (next <= now) next = saturating_add(now, kPeriod);  // overrun or slept-through ticks are skipped
    }
}

// The attestation task serves the producer interest table: a node produces only with one.
bool has_sensing_state(const ZereNode& node) {
    const auto& plane = node.sensing()->plane;
    if (!plane) return false;
    std::lock_guard lock(plane->producer_lock);
    return plane->producer.has_value();
}

// The node's cut-off addresses: the receive path's suppressed set, which every control send and every
// pingwave skips.
std::shared_ptr<const PartitionSet> partitioned(const ZereNode& node) {
    return std::shared_ptr<const PartitionSet>(node.receive(), &node.receive()->suppressed_addrs);
}

proximity::PingwaveBurstInputs pingwave_inputs(const ZereNode& node) {
    proximity::PingwaveBurstInputs in;
    in.graph = node.peers()->proximity_graph;
    in.transport = node.routing()->transport;
    in.peers = node.peers()->peers;
    in.partitioned = partitioned(node);
    in.clock = node.clock();
    return in;
}

receive::PingwaveEntry pingwave_entry(const ZereNode& node) {
    proximity::PingwavePath path;
    path.graph = node.peers()->proximity_graph;
    path.addr_index = node.peers()->addr_index;
    path.routing_table = node.routing()->routing_table;
    path.transport = node.routing()->transport;
    path.partitioned = partitioned(node);
    path.clock = node.clock();
    return proximity::make_pingwave_entry(std::move(path), node.runtime());
}

// The static key a peer's signed announcement in the index names. Only a signed announcement may name a
// peer's key: with unsigned ones taken, anybody could. Empty when the node takes unsigned ones.
std::function<std::optional<std::array<uint8_t, 32>>(uint64_t)> signed_key_lookup(const ZereNode& node) {
    if (!node.config().require_signed_capabilities) return {};
    return [index = node.folds()->capability_index](uint64_t peer) {
        return announce::announced_static_key(*index, peer);
    };
}

// A peer the heartbeat loop evicts is dialled again by this node when it knows a static key of the peer
// (it dialled the evicted session, or the peer's signed announcement names one), until the peer is back
// (a cut healed) or the re-dial gives up. The dialer lives as long as the loop (and the re-dials it
// started).
std::function<void(const maintenance::EvictedPeer&)> redial_evicted(const ZereNode& node) {
    auto dialer = std::make_shared<connect::Dialer>();
    dialer->connect = connect::ConnectContext::from_node(node);
    dialer->connect.yields_to_peer_dial = true;
    dialer->settings =
        connect::RedialSettings::for_intervals(node.config().heartbeat_interval, node.config().handshake_timeout);
    dialer->shutdown = node.lifecycle()->shutdown();
    dialer->runtime = node.runtime();
    dialer->announced_key = signed_key_lookup(node);
    node.liveness()->redials->arm(dialer);
    return [dialer, table = node.liveness()->redials](const maintenance::EvictedPeer& peer) {
        table->evicted(dialer, peer);
    };
}

maintenance::MaintenanceParts maintenance_parts(const ZereNode& node) {
    maintenance::MaintenanceParts p;
    p.shutdown = node.lifecycle()->shutdown();
    p.clock = node.clock();
    p.heartbeat_interval = node.config().heartbeat_interval;
    p.handshake_timeout = node.config().handshake_timeout;
    p.transport = node.routing()->transport;
    p.peers = node.peers();
    p.liveness = node.liveness()->peer_liveness;
    p.departures = node.liveness()->departures_seen;
    p.routing_table = node.routing()->routing_table;
    p.route_max_age_ns = node.routing()->route_max_age_ns;
    p.stream_idle_timeout = node.config().maintenance_duration;
    p.stream_limit = node.config().maintenance_count;
    p.hooks = node.liveness()->maintenance_hooks;
    p.send_own_pingwave = proximity::make_own_pingwave_send(pingwave_inputs(node));
    p.own_pingwave_period =
        maintenance::own_pingwave_period(node.config().heartbeat_interval, node.config().session_timeout);
    p.on_evicted = redial_evicted(node);
    // A peer that restarted with a new key is dialled by the same re-dials, which go on with the key
    // its announcement names.
    p.on_new_key = p.on_evicted;
    p.announced_key = signed_key_lookup(node);
    return p;
}

maintenance::ProbeParts probe_parts(const ZereNode& node) {
    maintenance::ProbeParts p;
    p.shutdown = node.lifecycle()->shutdown();
    p.clock = node.clock();
    p.transport = node.routing()->transport;
    p.peers = node.peers();
    p.liveness = node.liveness()->peer_liveness;
    return p;
}

// Greets each of `peers` again, one after another.
rt::Task<void> greet_again(std::shared_ptr<connect::AnnouncementPush> push, std::vector<uint64_t> peers) {
    for (const uint64_t peer : peers) co_await connect::push_local_announcement(push, peer);
}

}  // namespace

void start(ZereNode& node) {
    auto& l = *node.lifecycle();
    if (l.shutdown_flag->load(std::memory_order_acquire)) return;
    // Accept increments its count and then reads the flag; start exchanges the flag and then reads the
    // count. Sequentially consistent on both sides, so at least one of them sees the other.
    if (l.started->exchange(true, std::memory_order_seq_cst)) return;
    if (l.pending_accepts->load(std::memory_order_seq_cst) != 0) {
        l.started->store(false, std::memory_order_seq_cst);
        return;
    }

    // The stream control arms and senders, unless something installed them before start. A reset of
    // a transfer stream reaches the blob engine through its slot, when one is installed.
    (void)streams::install_stream_control(node, [slot = std::weak_ptr<receive::DispatchSlots::BlobEngineSlot>(
                                                     node.dispatch()->blob_transfer_engine)](uint64_t stream_id) {
        auto s = slot.lock();
        if (!s) return;
        std::function<void(uint64_t)> reset;
        {
            std::lock_guard lock(s->lock);
            reset = s->on_stream_reset;
        }
        if (reset) reset(stream_id);
    });

    const rt::RuntimeHandle& runtime = node.runtime();
    const NodeShutdown shutdown = l.shutdown();
    auto keep = [&l](rt::JoinHandle<void> handle) {
        std::lock_guard lock(l.task_handles->lock);
        l.task_handles->handles.push_back(std::move(handle));
    };

    if (auto router = node.routing()->router->start(runtime)) keep(std::move(*router));

    auto path =
        receive::ReceivePath::from_node(node, node.receive(), node.peers()->pending_handshakes, pingwave_entry(node));
    (void)relay::install_routed_handler(node, path);
    keep(rt::spawn(runtime, receive::receive_loop(std::move(path), shutdown)));

    // The greetings of handshakes made before start can be lost: the peer, or this node while it was
    // still handshaking with others on its socket, was not reading them yet. Now that this node reads,
    // it greets each peer it holds a session with again (a copy the peer holds already is dropped there).
    {
        std::vector<uint64_t> met;
        node.peers()->peers->for_each([&](const uint64_t& id, const peers::PeerInfo&) { met.push_back(id); });
        if (!met.empty()) keep(rt::spawn(runtime, greet_again(node.liveness()->announcement_push, std::move(met))));
    }

    // A reliable stream of this node's that gave up fails its peer when the peer is silent too
    // (maintenance/give_up.hpp): every other wait on the peer would otherwise find that out one by one.
    // The peer's own give-up (its reset said so) is not one: that reset came from the peer, alive, and
    // only the calls on that stream end (the RPC listener ends them).
    {
        const auto& peers = node.peers();
        std::weak_ptr<peers::PeerLives> board = peers->peer_lives;
        peers->stream_give_ups->listen(
            peers->peer_lives,
            [board, tables = std::weak_ptr<peers::PeersComponent>(peers), clock = node.clock(),
             bound =
                 maintenance::give_up_alive_bound_ns(node.config().heartbeat_interval)](const peers::StreamGiveUp& g) {
            auto b = board.lock();
            auto t = tables.lock();
            if (b && t) (void)maintenance::fail_on_stream_give_up(*t, *b, g, *clock, bound);
            },
            /*last=*/true);
    }
    keep(rt::spawn(runtime, maintenance::heartbeat_loop(maintenance_parts(node))));
    // The liveness probe runs while the maintenance loop does (a node that turned heartbeats off
    // turned off what its peers' probes would hear, and its own).
    if (!node.config().heartbeat_interval.is_max())
        keep(rt::spawn(runtime, maintenance::probe_loop(probe_parts(node))));

    keep(rt::spawn(runtime, fold_generation_sweep_loop(shutdown, node.clock(), node.islands()->fold_record_sequences)));

    const StartContext ctx{shutdown, runtime, node.clock(), l.self_handle};
    for (size_t i = 0; i < kStartSlotCount; ++i) {
        const auto slot = static_cast<StartSlot>(i);
        if (slot == StartSlot::OrgRouting) continue;
        auto factory = l.start_registry->get(slot);
        if (!factory || !*factory) continue;
        if (slot == StartSlot::SensingAttestation && !has_sensing_state(node)) continue;
        for (auto& task : (*factory)(ctx)) keep(rt::spawn(runtime, std::move(task)));
    }

    // Organisation routing: once per node, never while shutting down.
    if (auto factory = l.start_registry->get(StartSlot::OrgRouting); factory && *factory) {
        std::lock_guard lock(l.task_slot->lock);
        if (!l.task_slot->spawned && !shutdown.is_set()) {
            auto tasks = (*factory)(ctx);
            if (!tasks.empty()) {
                l.task_slot->spawned = true;
                l.task_slot->handle = rt::spawn(runtime, std::move(tasks.front()));
            }
        }
    }
}

void start_arc(const std::shared_ptr<ZereNode>& node) {
    auto& l = *node->lifecycle();
    l.self_handle->set(std::weak_ptr<ReannounceTarget>(node));
    start(*node);
    // One upgrade loop per node, however often start_arc is called.
    if (l.upgrade_launched->exchange(true, std::memory_order_acq_rel)) return;
    rt::spawn(node->runtime(), direct_upgrade_loop(std::weak_ptr<ZereNode>(node), node->config().auto_direct_upgrade,
                                                   l.shutdown(), node->clock(), l.upgrade_pass))
        .detach();
}

rt::Task<void> shutdown(ZereNode& node) {
    // Clones first: nothing below touches the node after its first wait.
    auto lifecycle = node.lifecycle();  // NOLINT(performance-unnecessary-copy-initialization): kept past the node
    auto router = node.routing()->router;
    auto peers = node.peers()->peers;

    lifecycle->shutdown().raise();
    router->stop();

    std::optional<rt::JoinHandle<void>> org_routing;
    {
        std::lock_guard lock(lifecycle->task_slot->lock);
        org_routing = std::exchange(lifecycle->task_slot->handle, std::nullopt);
    }
    if (org_routing) (void)co_await org_routing->join();

    peers->for_each([](const uint64_t&, const peers::PeerInfo& p) {
        if (p.session) p.session->deactivate();
    });

    std::vector<rt::JoinHandle<void>> tasks;
    {
        std::lock_guard lock(lifecycle->task_handles->lock);
        tasks.swap(lifecycle->task_handles->handles);
    }
    // Each outcome, a panic included, is discarded like a normal end.
    for (auto& task : tasks) (void)co_await task.join();
}

std::vector<std::pair<SocketAddr, std::shared_ptr<Session>>> peer_sessions_except(const ZereNode& node,
                                                                                  uint64_t except_node_id) {
    std::vector<std::pair<SocketAddr, std::shared_ptr<Session>>> out;
    node.peers()->peers->for_each([&](const uint64_t& id, const peers::PeerInfo& p) {
        if (id != except_node_id && p.session) out.emplace_back(peers::path_addr(p.path), p.session);
    });
    return out;
}

}  // namespace qel::zere::node
