#include "zere/control/fan_out.hpp"

#include <chrono>
#include <span>
#include <vector>

#include "runtime/time.hpp"
#include "zere/control/relay_pace.hpp"
#include "zere/peers/subprotocol_send.hpp"
#include "zere/wire/subprotocol.hpp"
#include "zere/wire/transport.hpp"

namespace qel::zere::control {

namespace {

struct Neighbour {
    uint64_t node_id = 0;
    SocketAddr addr;
    std::shared_ptr<Session> session;
};

// The neighbours a relay of `origin`'s announcement from `sender` goes to: every connected one but the
// sender and the best route towards the origin, none at a suppressed address.
std::vector<Neighbour> relay_targets(const ControlContext& ctx, uint64_t origin, uint64_t sender) {
    const std::optional<SocketAddr> next = ctx.routing->best_route(origin);
    std::vector<Neighbour> out;
    ctx.peers->peers->for_each([&](const uint64_t& id, const peers::PeerInfo& p) {
        if (id == sender || !p.session) return;
        const SocketAddr addr = peers::path_addr(p.path);
        if (next && addr == *next) return;
        if (ctx.send.partitioned && ctx.send.partitioned->contains(addr)) return;
        out.push_back(Neighbour{id, addr, p.session});
    });
    return out;
}

// The sends of one fan-out that wait for room end by then, as a single datagram's.
constexpr std::chrono::seconds kFanOutDeadline{5};

}  // namespace

rt::Task<void> capability_fan_out(ControlContext ctx, Bytes payload, uint64_t origin, uint64_t sender) {
    const std::vector<Neighbour> neighbours = relay_targets(ctx, origin, sender);
    auto& counters = ctx.state->counters;
    // Every copy is sealed first, then they leave together, several per system call.
    std::vector<Bytes> datagrams;
    std::vector<SocketAddr> to;
    std::vector<std::shared_ptr<Session>> sessions;
    datagrams.reserve(neighbours.size());
    to.reserve(neighbours.size());
    sessions.reserve(neighbours.size());
    for (const Neighbour& n : neighbours) {
        if (!relay_within_pace(ctx, n.node_id, origin, payload)) continue;
        counters.fan_out_sends.fetch_add(1, std::memory_order_relaxed);
        auto sealed = node::seal_subprotocol(ctx.send, n.node_id, kAnnouncementSubprotocol, payload);
        if (!sealed) {
            counters.fan_out_failures.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        if (!*sealed) continue;  // cut off since the snapshot: nothing sent, as a single send does
        datagrams.push_back(std::move((*sealed)->datagram));
        to.push_back((*sealed)->addr);
        sessions.push_back(std::move((*sealed)->session));
    }
    size_t from = 0;
    while (from < datagrams.size()) {
        auto sent = co_await rt::timeout(kFanOutDeadline,
                                         ctx.send.transport->send_batch(std::span<const Bytes>(datagrams).subspan(from),
                                                                        std::span<const SocketAddr>(to).subspan(from)));
        const size_t left = sent ? sent->sent : 0;
        for (size_t i = from; i < from + left; ++i) sessions[i]->set_last_send_ns(ctx.clock->wall_ns());
        from += left;
        if (!sent || !sent->error) break;
        // Refused for good (an unreachable neighbour): passed over, the rest still go.
        counters.fan_out_failures.fetch_add(1, std::memory_order_relaxed);
        ++from;
    }
    if (from < datagrams.size())
        counters.fan_out_failures.fetch_add(datagrams.size() - from, std::memory_order_relaxed);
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
            // Nothing is sealed now: the relay is left to each neighbour's catch-up, which brings it
            // at the neighbour's pace.
            ctx.state->counters.fan_out_busy.fetch_add(1, std::memory_order_relaxed);
            for (const Neighbour& n : relay_targets(ctx, origin, sender))
                (void)relay_within_pace(ctx, n.node_id, origin, payload, false);
            return false;
        }
        rt::spawn(ctx.runtime, fan_out_holding(ctx, std::move(payload), origin, sender, std::move(*permit))).detach();
        return true;
    }
    rt::spawn(ctx.runtime, capability_fan_out(ctx, std::move(payload), origin, sender)).detach();
    return true;
}

}  // namespace qel::zere::control
