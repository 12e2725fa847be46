#include "zere/connect/connect.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/le_bytes.hpp"
#include "base/secure.hpp"
#include "platform/sys.hpp"
#include "zere/connect/deadline.hpp"
#include "zere/maintenance/liveness_component.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/node/pending_routed.hpp"
#include "zere/node/proximity_graph.hpp"
#include "zere/node/routing.hpp"
#include "zere/wire/crypto_workers.hpp"
#include "zere/wire/heartbeat.hpp"
#include "zere/wire/outbound.hpp"
#include "zere/wire/protocol.hpp"
#include "zere/wire/route_header.hpp"

namespace qel::zere::connect {

MeshPsk::~MeshPsk() { qel::secure_zero(bytes.data(), bytes.size()); }

Bytes handshake_datagram(std::span<const uint8_t> noise_message) {
    // Handshake datagrams are never sealed: the builder's key is all zero and never used.
    auto builder = PacketBuilder::for_handshake(Key32{});
    return builder->build_handshake(noise_message);
}

void trigger_pingwave_burst(const BurstTrigger& t, uint8_t extra_rounds) {
    if (t.cell && t.refresh && t.clock && t.runtime)
        peers::schedule_session_refresh(t.cell, t.min_interval, t.refresh, t.clock, t.runtime, extra_rounds);
    if (t.peer_change_enabled && t.advance_peer_change) t.advance_peer_change();
}

BurstTrigger BurstTrigger::from_node(const node::ZereNode& node) {
    BurstTrigger t;
    t.cell = node.liveness()->session_refresh_cell;
    t.refresh = node.liveness()->session_refresh;
    t.min_interval = node.config().session_refresh_interval;
    t.clock = node.clock();
    t.runtime = node.runtime();
    t.advance_peer_change = node.liveness()->notify_peer_change;
    t.peer_change_enabled = node.config().sensing_admission_flag;
    return t;
}

ConnectContext ConnectContext::from_node(const node::ZereNode& node) {
    ConnectContext c;
    const auto& config = node.config();
    c.node_id = node.node_id();
    c.static_keypair = std::make_shared<const crypto::NoiseStaticKeypair>(node.static_keypair());
    c.psk = std::make_shared<const MeshPsk>(config.psk);
    c.transport = node.routing()->transport;
    c.install.peers = node.peers();
    c.install.departures = node.liveness()->departures_seen;
    c.install.packet_pool_size = static_cast<size_t>(config.packet_pool_size);
    c.install.default_reliable = false;
    c.install.stream_limit = config.maintenance_count;
    c.install.clock = node.clock();
    c.install.own_node_id = node.node_id();
    c.install.liveness = node.liveness()->peer_liveness;
    c.liveness = node.liveness()->peer_liveness;
    c.announcement = node.liveness()->announcement_push;
    c.burst = BurstTrigger::from_node(node);
    c.started = node.lifecycle()->started;
    c.accepts_in_progress = node.lifecycle()->pending_accepts;
    c.clock = node.clock();
    c.handshake_timeout = config.handshake_timeout.to_chrono();
    c.handshake_retries = config.handshake_retries;
    c.max_answered_sessions = config.max_answered_sessions;
    c.max_answered_sessions_per_source = config.max_answered_sessions_per_source;
    return c;
}

rt::Task<void> prove_session(const ConnectContext& ctx, uint64_t peer) {
    struct Target {
        std::shared_ptr<Session> session;
        SocketAddr addr;
    };
    auto target = ctx.install.peers->peers->with(peer, [](const peers::PeerInfo& p) {
        return Target{p.session, peers::path_addr(p.path)};
    });
    if (!target || !target->session) co_return;
    Bytes hb = build_heartbeat(target->session->pool());
    // Named, not a temporary of the co_await expression (see the g++ 12 note in runtime/runtime.hpp).
    Bytes datagram = relay::outbound(*target->session, std::move(hb));
    (void)co_await ctx.transport->send_to(std::move(datagram), target->addr);
}

void release_answer_mark(relay::PendingRouted& pending, uint64_t peer) {
    (void)pending.take_if(relay::PendingRouted::key_of(peer),
                          [](const relay::PendingRouted::Entry& e) { return !e.state; });
}

rt::Task<void> push_local_announcement(std::shared_ptr<AnnouncementPush> announcement, uint64_t peer) {
    if (!announcement) co_return;
    if (auto push = announcement->get(); push && *push) {
        co_await (*push)(peer);
    } else {
        announcement->count_unfilled();
    }
}

}  // namespace qel::zere::connect
