#include "zere/connect/send.hpp"

#include "base/invariant.hpp"
#include "zere/node/node.hpp"
#include "zere/node/receive_slots.hpp"
#include "zere/node/routing.hpp"
#include "zere/wire/outbound.hpp"

namespace qel::zere::connect {

RouteSendContext RouteSendContext::from_node(const node::ZereNode& node) {
    RouteSendContext c;
    c.transport = node.routing()->transport;
    c.peers = node.peers();
    const auto& receive = node.receive();
    c.partitioned = std::shared_ptr<const PartitionSet>(receive, &receive->suppressed_addrs);
    c.local_node_id = node.node_id();
    c.runtime = node.runtime();
    return c;
}

namespace {

rt::Task<void> send_detached(std::shared_ptr<Transport> transport, SocketAddr to, Bytes datagram) {
    (void)co_await transport->send_to(std::move(datagram), to);
}

}  // namespace

std::optional<RouteSendPlan> send_subprotocol_via_route(const RouteSendContext& ctx, uint64_t dest, uint64_t stream_id,
                                                        uint16_t subprotocol_id, std::vector<uint8_t> payload) {
    const peers::PeersComponent& c = *ctx.peers;
    struct PeerEntry {
        SocketAddr addr;
        std::shared_ptr<Session> session;
        bool relayed = false;
    };
    auto entry = c.peers->with(dest, [](const peers::PeerInfo& p) {
        return PeerEntry{peers::path_addr(p.path), p.session, std::holds_alternative<peers::RelayedPath>(p.path)};
    });
    std::optional<SocketAddr> next_hop;
    if (entry) next_hop = entry->addr;
    if (!next_hop) next_hop = c.route_lookup->routing_table()->best_route(dest);
    if (!next_hop) return std::nullopt;
    if (ctx.partitioned && ctx.partitioned->contains(*next_hop)) return std::nullopt;

    // A peer reached through a relay has a session of its own: the packet is sealed on it and goes to
    // the relay inside the session's route header. Anything else is sealed for the node at the next hop.
    std::shared_ptr<Session> session;
    uint64_t hop_node = dest;
    if (entry && entry->relayed && entry->session) {
        session = entry->session;
    } else {
        auto at_hop = c.addr_index->get(*next_hop);
        if (!at_hop || *at_hop == ctx.local_node_id) return std::nullopt;
        hop_node = *at_hop;
        auto s = c.peers->with(hop_node, [](const peers::PeerInfo& p) { return p.session; });
        if (!s || !*s) return std::nullopt;
        session = std::move(*s);
    }

    RouteSendPlan plan{*next_hop, hop_node, 0};
    Bytes datagram;
    {
        auto stream = session->streams().get_or_create_default(stream_id);
        stream->touch(qel::wall_ns());
        plan.sequence = stream->tx_seq.fetch_add(1, std::memory_order_acq_rel);
        PooledBuilder builder = session->pool().acquire();
        if (!builder.on_loan()) QEL_BUG("BUG: PooledBuilder used after drop");
        const Bytes events[1] = {Bytes(std::move(payload))};
        auto built = builder->build_subprotocol(stream_id, plan.sequence, events, 0, subprotocol_id);
        if (!built) return std::nullopt;  // a payload no receiver would accept
        datagram = relay::outbound(*session, std::move(*built));
    }
    rt::spawn(ctx.runtime, send_detached(ctx.transport, *next_hop, std::move(datagram))).detach();
    return plan;
}

}  // namespace qel::zere::connect
