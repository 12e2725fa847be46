#include "zere/traversal/sends.hpp"

#include "base/clock.hpp"
#include "base/invariant.hpp"

namespace qel::zere::traversal {

rt::Task<Result<void, TextError>> send_on_session(std::shared_ptr<Transport> transport,
                                                  std::shared_ptr<Session> session, SocketAddr to,
                                                  uint16_t subprotocol_id, Bytes message) {
    Bytes datagram;
    {
        PooledBuilder builder = session->pool().acquire();
        if (!builder.on_loan()) QEL_BUG("BUG: PooledBuilder used after drop");
        auto stream = session->streams().get_or_create_default(subprotocol_id);
        stream->touch(qel::wall_ns());
        const uint64_t seq = stream->tx_seq.fetch_add(1, std::memory_order_acq_rel);
        const Bytes events[1] = {std::move(message)};
        auto built = builder->build_subprotocol(subprotocol_id, seq, events, 0, subprotocol_id);
        if (!built) co_return text_error(built.error().to_string());
        datagram = std::move(*built);
    }  // the builder goes back before the wait
    auto sent = co_await send_datagram_with_timeout(std::move(transport), std::move(datagram), to);
    if (!sent) co_return std::unexpected(sent.error());
    session->set_last_send_ns(qel::wall_ns());
    co_return Result<void, TextError>{};
}

rt::Task<Result<void, TextError>> send_subprotocol_to(const TraversalComponent& layer, SocketAddr addr,
                                                      uint16_t subprotocol_id, Bytes message) {
    auto owner = layer.peers->addr_index->get(addr);
    if (!owner) co_return text_error("connection error: unknown peer");
    auto link = layer.peer_link(*owner);
    if (!link || !link->session) co_return text_error("connection error: unknown peer");
    if (layer.suppressed(link->addr)) co_return Result<void, TextError>{};
    auto sent =
        co_await send_on_session(layer.transport, link->session, link->addr, subprotocol_id, std::move(message));
    if (!sent) co_return text_error("connection error: " + sent.error().to_string());
    co_return Result<void, TextError>{};
}

namespace {
rt::Task<void> rendezvous_send_task(std::shared_ptr<Transport> transport, std::shared_ptr<Session> session,
                                    SocketAddr to, Bytes message) {
    (void)co_await send_on_session(std::move(transport), std::move(session), to, kRendezvousSubprotocol,
                                   std::move(message));
}
}  // namespace

void spawn_rendezvous_send(const std::shared_ptr<TraversalComponent>& layer, uint64_t to_node,
                           const RendezvousMessage& message) {
    auto link = layer->peer_link(to_node);
    if (!link || !link->session) return;
    const auto bytes = encode(message);
    rt::spawn(layer->runtime, rendezvous_send_task(layer->transport, link->session, link->addr,
                                                   Bytes::copy_from(std::span<const uint8_t>(bytes))))
        .detach();
}

}  // namespace qel::zere::traversal
