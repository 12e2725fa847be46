#include "redex/replication/transport.hpp"

#include "base/random.hpp"
#include "runtime/node_clock.hpp"
#include "zere/peers/peers.hpp"

namespace qel::redex::replication {

NodeTransport::NodeTransport(zere::node::SubprotocolSendContext ctx) : ctx_(std::move(ctx)), next_message_id_(0) {
    // Message ids start at a random point, so a restarted sender does not reuse the ids of fragments a
    // receiver may still hold from before.
    next_message_id_.store(random_u64(), std::memory_order_relaxed);
}

rt::Task<SendResult> NodeTransport::send(uint64_t peer, MessageBody message) {
    return send_paced(peer, std::move(message), kBurstPauseNs);
}

rt::Task<SendResult> NodeTransport::send_paced(uint64_t peer, MessageBody message, uint64_t burst_pause_ns) {
    auto known = ctx_.peers->peers->get(peer);
    if (!known || !known->session) co_return std::unexpected(ReplicationError::unknown_peer(peer));
    known.reset();
    const ChannelId channel = std::visit([](const auto& m) { return m.channel_id; }, message);
    auto events = split_for_send(encode(message), channel, next_message_id_.fetch_add(1, std::memory_order_relaxed));
    for (size_t i = 0; i < events.size(); ++i) {
        if (i > 0 && i % kFragmentBurst == 0 && burst_pause_ns > 0)
            co_await ctx_.clock->sleep_until(ctx_.clock->monotonic_ns() + burst_pause_ns);
        auto& ev = events[i];
        auto sent = co_await zere::node::send_subprotocol(ctx_, peer, kSubprotocol, std::move(ev));
        if (!sent) {
            // A session that went while the message was leaving is told as such, by the peer table
            // rather than by the wording of the send's error.
            auto still = ctx_.peers->peers->get(peer);
            if (!still || !still->session) co_return std::unexpected(ReplicationError::unknown_peer(peer));
            co_return std::unexpected(ReplicationError::send_failed(sent.error().to_string()));
        }
    }
    co_return SendResult{};
}

}  // namespace qel::redex::replication
