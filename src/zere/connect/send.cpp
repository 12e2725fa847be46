#include "zere/connect/send.hpp"

#include "base/invariant.hpp"
#include "zere/node/node.hpp"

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

std::optional<RouteSendPlan> send_subprotocol_via_route(const RouteSendContext& ctx, uint64_t dest,
                                                        uint64_t stream_id, uint16_t subprotocol_id,
                                                        std::vector<uint8_t> payload) {
    const peers::PeersComponent& c = *ctx.peers;
    std::optional<SocketAddr> next_hop =
        c.peers->with(dest, [](const peers::PeerInfo& p) { return peers::path_addr(p.path); });
    if (!next_hop) next_hop = c.route_lookup->routing_table()->best_route(dest);
    if (!next_hop) return std::nullopt;
    if (ctx.partitioned && ctx.partitioned->contains(*next_hop)) return std::nullopt;

    auto hop_node = c.addr_index->get(*next_hop);
    if (!hop_node || *hop_node == ctx.local_node_id) return std::nullopt;
    auto session = c.peers->with(*hop_node, [](const peers::PeerInfo& p) { return p.session; });
    if (!session || !*session) return std::nullopt;

    RouteSendPlan plan{*next_hop, *hop_node, 0};
    Bytes datagram;
    {
        auto stream = (*session)->streams().get_or_create_default(stream_id);
        stream->touch(qel::wall_ns());
        plan.sequence = stream->tx_seq.fetch_add(1, std::memory_order_acq_rel);
        PooledBuilder builder = (*session)->pool().acquire();
        if (!builder.on_loan()) QEL_BUG("BUG: PooledBuilder used after drop");
        const Bytes events[1] = {Bytes(std::move(payload))};
        auto built = builder->build_subprotocol(stream_id, plan.sequence, events, 0, subprotocol_id);
        if (!built) return std::nullopt;  // a payload no receiver would accept
        datagram = std::move(*built);
    }
    rt::spawn(ctx.runtime, send_detached(ctx.transport, *next_hop, std::move(datagram))).detach();
    return plan;
}

}  // namespace qel::zere::connect
