#include "zere/peers/subprotocol_send.hpp"

#include <fmt/format.h>

#include "base/invariant.hpp"
#include "runtime/node_clock.hpp"
#include "zere/node/node.hpp"
#include "zere/node/receive_slots.hpp"
#include "zere/node/routing.hpp"
#include "zere/peers/peers.hpp"
#include "zere/wire/outbound.hpp"
#include "zere/wire/subprotocol.hpp"
#include "zere/wire/transport.hpp"

namespace qel::zere::node {

namespace {

std::unexpected<AdapterError> connection_error(std::string message) {
    return std::unexpected(AdapterError::connection(std::move(message)));
}

}  // namespace

SubprotocolSendContext SubprotocolSendContext::from_node(const ZereNode& n) {
    SubprotocolSendContext c;
    c.peers = n.peers();
    c.transport = n.routing()->transport;
    const auto& receive = n.receive();
    c.partitioned = std::shared_ptr<const PartitionSet>(receive, &receive->suppressed_addrs);
    c.clock = n.clock();
    return c;
}

std::optional<uint64_t> get_by_addr(const AddrIndex& addr_map, const platform::SocketAddr& addr) {
    return addr_map.get(addr);
}

Result<std::optional<SealedSubprotocol>, AdapterError> seal_subprotocol(const SubprotocolSendContext& ctx,
                                                                        uint64_t peer_node_id, uint16_t subprotocol_id,
                                                                        Bytes payload) {
    const Bytes events[1] = {std::move(payload)};
    return seal_subprotocol_events(ctx, peer_node_id, subprotocol_id, events);
}

Result<std::optional<SealedSubprotocol>, AdapterError> seal_subprotocol_events(const SubprotocolSendContext& ctx,
                                                                               uint64_t peer_node_id,
                                                                               uint16_t subprotocol_id,
                                                                               std::span<const Bytes> events) {
    auto peer = ctx.peers->peers->get(peer_node_id);
    if (!peer || !peer->session) return connection_error("unknown peer");
    const platform::SocketAddr addr = peers::path_addr(peer->path);
    std::shared_ptr<Session> session = std::move(peer->session);
    peer.reset();
    if (ctx.partitioned && ctx.partitioned->contains(addr)) return std::optional<SealedSubprotocol>();
    // One message is one packet: a longer one would be refused by every receiver, so it is refused
    // here rather than reported as sent.
    size_t total = 0;
    for (const Bytes& e : events) total += e.size();
    if (total > kMaxSubprotocolMessage)
        return connection_error(fmt::format("subprotocol message of {} bytes exceeds the largest of {} bytes", total,
                                            kMaxSubprotocolMessage));

    auto datagram = seal_on_session(*session, subprotocol_id, events, ctx.clock->wall_ns());
    if (!datagram) return std::unexpected(std::move(datagram.error()));
    return std::optional<SealedSubprotocol>(SealedSubprotocol{std::move(*datagram), addr, std::move(session)});
}

Result<Bytes, AdapterError> seal_on_session(Session& session, uint16_t subprotocol_id, std::span<const Bytes> events,
                                            uint64_t wall_ns) {
    Bytes packet;
    {
        PooledBuilder builder = session.pool().acquire();
        if (!builder.on_loan()) QEL_BUG("BUG: PooledBuilder used after drop");
        auto stream = session.streams().get_or_create_default(subprotocol_id);
        stream->touch(wall_ns);
        const uint64_t seq = stream->tx_seq.fetch_add(1, std::memory_order_acq_rel);
        auto built = builder->build_subprotocol(subprotocol_id, seq, events, 0, subprotocol_id);
        if (!built) return connection_error(built.error().to_string());
        packet = std::move(*built);
    }  // the builder goes back to the pool before any wait
    return relay::outbound(session, std::move(packet));
}

rt::Task<Result<void, AdapterError>> send_subprotocol(SubprotocolSendContext ctx, uint64_t peer_node_id,
                                                      uint16_t subprotocol_id, Bytes payload) {
    std::vector<Bytes> events;
    events.push_back(std::move(payload));
    co_return co_await send_subprotocol_events(std::move(ctx), peer_node_id, subprotocol_id, std::move(events));
}

rt::Task<Result<void, AdapterError>> send_subprotocol_events(SubprotocolSendContext ctx, uint64_t peer_node_id,
                                                             uint16_t subprotocol_id, std::vector<Bytes> events) {
    auto sealed = seal_subprotocol_events(ctx, peer_node_id, subprotocol_id, events);
    if (!sealed) co_return std::unexpected(std::move(sealed.error()));
    if (!*sealed) co_return Result<void, AdapterError>{};
    SealedSubprotocol out = std::move(**sealed);
    // Named, not a temporary of the co_await expression (see the g++ 12 note in runtime/runtime.hpp).
    auto sent = co_await send_datagram_with_timeout(ctx.transport, std::move(out.datagram), out.addr);
    if (!sent) co_return connection_error(sent.error().message);
    out.session->set_last_send_ns(ctx.clock->wall_ns());
    co_return Result<void, AdapterError>{};
}

rt::Task<Result<void, AdapterError>> send_subprotocol_to(SubprotocolSendContext ctx, platform::SocketAddr addr,
                                                         uint16_t subprotocol_id, Bytes payload) {
    const auto node_id = get_by_addr(*ctx.peers->addr_index, addr);
    if (!node_id) co_return connection_error("unknown peer");
    co_return co_await send_subprotocol(std::move(ctx), *node_id, subprotocol_id, std::move(payload));
}

}  // namespace qel::zere::node
