#include "zere/inbound/push.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "base/invariant.hpp"
#include "zere/connect/connect.hpp"
#include "zere/wire/outbound.hpp"

namespace qel::zere::inbound {

rt::Task<Result<void, AdapterError>> push_to(streams::StreamSendContext ctx, SocketAddr addr,
                                             std::shared_ptr<const EventBatch> batch) {
    using Out = Result<void, AdapterError>;
    auto node_id = ctx.peers->addr_index->get(addr);
    if (!node_id) co_return std::unexpected(AdapterError::connection("unknown peer"));
    auto peer = ctx.peers->peers->with(*node_id, [](const peers::PeerInfo& p) {
        return std::pair<SocketAddr, std::shared_ptr<Session>>(peers::path_addr(p.path), p.session);
    });
    if (!peer || !peer->second) co_return std::unexpected(AdapterError::connection("unknown peer"));
    const SocketAddr to = peer->first;
    std::shared_ptr<Session> session = std::move(peer->second);
    if (ctx.partitioned && ctx.partitioned->contains(to)) co_return Out{};
    if (!batch || batch->events.empty()) co_return Out{};

    std::vector<Bytes> events;
    events.reserve(batch->events.size());
    for (const Event& e : batch->events) events.push_back(e.raw);
    auto packets = streams::pack_events(events);
    if (!packets) {
        size_t largest = 0;
        for (const auto& e : events) largest = std::max(largest, e.size());
        co_return std::unexpected(AdapterError::fatal(fmt::format("{}{} bytes; an event carries at most {} bytes",
                                                                  streams::kEventTooLarge, largest, kMaxEventLen)));
    }

    const uint64_t stream_id = batch->shard_id;
    auto state = session->streams().get_or_create_default(stream_id);
    for (const streams::PacketSpan& p : *packets) {
        state->touch(ctx.clock->wall_ns());
        const uint64_t seq = state->tx_seq.fetch_add(1, std::memory_order_acq_rel);
        Bytes datagram;
        {
            PooledBuilder builder = session->pool().acquire();
            if (!builder.on_loan()) QEL_BUG("BUG: PooledBuilder used after drop");
            auto built =
                builder->build(stream_id, seq, std::span<const Bytes>(events).subspan(p.begin, p.end - p.begin), 0);
            if (!built) {
                uint64_t expected = seq + 1;
                state->tx_seq.compare_exchange_strong(expected, seq, std::memory_order_acq_rel);
                co_return std::unexpected(AdapterError::fatal(built.error().to_string()));
            }
            datagram = std::move(*built);
        }
        // Named, not a temporary of the co_await expression (see the g++ 12 note in runtime/runtime.hpp).
        Bytes framed = relay::outbound(*session, std::move(datagram));
        auto sent = co_await ctx.transport->send_to(std::move(framed), to);
        if (!sent) {
            // No gap is left when nothing else took a later number meanwhile.
            uint64_t expected = seq + 1;
            state->tx_seq.compare_exchange_strong(expected, seq, std::memory_order_acq_rel);
            co_return std::unexpected(AdapterError::connection("send failed: " + sent.error().message));
        }
    }
    session->set_last_send_ns(ctx.clock->wall_ns());
    co_return Out{};
}

rt::Task<Result<void, AdapterError>> push_to(streams::StreamSendContext ctx, node::NodeShutdown shutdown,
                                             SocketAddr addr, std::shared_ptr<const EventBatch> batch) {
    if (shutdown.is_set()) co_return std::unexpected(AdapterError::connection(connect::kNodeShutDownText));
    auto task = push_to(std::move(ctx), addr, std::move(batch));
    auto r = co_await std::move(task);
    co_return r;
}

}  // namespace qel::zere::inbound
