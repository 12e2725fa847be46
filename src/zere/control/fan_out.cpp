#include "zere/control/fan_out.hpp"

#include <vector>

#include "zere/wire/subprotocol.hpp"
#include "zere/wire/transport.hpp"

namespace qel::zere::control {

namespace {

struct Neighbour {
    uint64_t node_id = 0;
    SocketAddr addr;
    std::shared_ptr<Session> session;
};

std::vector<Neighbour> peer_sessions_except(const peers::PeerMap& table, uint64_t except) {
    std::vector<Neighbour> out;
    table.for_each([&](const uint64_t& id, const peers::PeerInfo& p) {
        if (id == except || !p.session) return;
        out.push_back(Neighbour{id, peers::path_addr(p.path), p.session});
    });
    return out;
}

}  // namespace

rt::Task<void> capability_fan_out(ControlContext ctx, Bytes payload, uint64_t origin, uint64_t sender) {
    const std::optional<SocketAddr> next = ctx.routing->best_route(origin);
    const std::vector<Neighbour> neighbours = peer_sessions_except(*ctx.peers->peers, sender);
    auto& counters = ctx.state->counters;
    for (const Neighbour& n : neighbours) {
        if (next && n.addr == *next) continue;
        if (ctx.send.partitioned && ctx.send.partitioned->contains(n.addr)) continue;
        counters.fan_out_sends.fetch_add(1, std::memory_order_relaxed);
        auto task = node::send_subprotocol(ctx.send, n.node_id, kAnnouncementSubprotocol, payload);
        auto sent = co_await std::move(task);
        if (!sent) counters.fan_out_failures.fetch_add(1, std::memory_order_relaxed);
        n.session->set_last_send_ns(ctx.clock->wall_ns());
    }
    counters.fan_out_done.fetch_add(1, std::memory_order_relaxed);
}

namespace {

rt::Task<void> fan_out_holding(ControlContext ctx, Bytes payload, uint64_t origin, uint64_t sender,
                               DetachedBudget::Permit permit) {
    (void)permit;
    co_await capability_fan_out(std::move(ctx), std::move(payload), origin, sender);
}

}  // namespace

bool spawn_capability_fan_out(const ControlContext& ctx, Bytes payload, uint64_t origin, uint64_t sender) {
    std::optional<DetachedBudget::Permit> permit;
    if (ctx.send.transport) {
        permit = ctx.send.transport->detached_budget().try_acquire(DetachedKind::AnnouncementFanOut);
        if (!permit) {
            ctx.state->counters.fan_out_busy.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        rt::spawn(ctx.runtime, fan_out_holding(ctx, std::move(payload), origin, sender, std::move(*permit))).detach();
        return true;
    }
    rt::spawn(ctx.runtime, capability_fan_out(ctx, std::move(payload), origin, sender)).detach();
    return true;
}

}  // namespace qel::zere::control
