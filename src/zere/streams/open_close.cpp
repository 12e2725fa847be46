// Opening, statistics and closing of streams, the send errors' text, and what a send needs of the
// node.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "zere/node/node.hpp"
#include "zere/node/receive_slots.hpp"
#include "zere/node/routing.hpp"
#include "zere/node/streams.hpp"
#include "zere/streams/control.hpp"
#include "zere/streams/send.hpp"

namespace qel::zere::streams {

std::string StreamSendError::to_string() const {
    std::string text;
    switch (kind) {
        case Kind::Backpressure:
            text = message.empty() ? "backpressure: stream credit exhausted" : "backpressure: " + message;
            break;
        case Kind::NotConnected: text = message.empty() ? "not connected" : "not connected: " + message; break;
        case Kind::Transport: text = message; break;
    }
    if (accepted > 0) text += fmt::format(" ({} of the {} events of this batch were sent)", accepted, batch);
    return text;
}

StreamSendContext StreamSendContext::from_node(const node::ZereNode& n) {
    StreamSendContext c;
    c.peers = n.peers();
    c.transport = n.routing()->transport;
    const auto& receive = n.receive();
    c.partitioned = std::shared_ptr<const PartitionSet>(receive, &receive->suppressed_addrs);
    c.scheduler = n.routing()->scheduler;
    c.clock = n.clock();
    c.in_flight_wake = n.streams()->retransmit_wake;
    c.streams = n.streams();
    c.call_deadline = std::chrono::nanoseconds(
        static_cast<int64_t>(std::min<uint64_t>(n.config().call_deadline.as_nanos_saturating(), INT64_MAX)));
    return c;
}

std::shared_ptr<Session> peer_session(const StreamSendContext& ctx, uint64_t peer) {
    auto s = ctx.peers->peers->with(peer, [](const peers::PeerInfo& p) { return p.session; });
    return s ? *s : nullptr;
}

Result<StreamHandle, TextError> open_stream(const StreamSendContext& ctx, uint64_t peer, uint64_t stream_id,
                                            StreamConfig config, uint64_t stream_limit) {
    auto session = peer_session(ctx, peer);
    if (!session) return text_error(fmt::format("open_stream: no session for peer {:#x}", peer));
    auto state = session->streams().open(stream_id, config);
    if (ctx.scheduler) ctx.scheduler->open_stream_queue(stream_id, config.fairness_weight);
    if (session->streams().size() > stream_limit) session->streams().sweep(UINT64_MAX, stream_limit);
    return StreamHandle{peer, stream_id, state->ordinal, config};
}

std::optional<StreamStats> stream_stats(const StreamSendContext& ctx, uint64_t peer, uint64_t stream_id) {
    auto session = peer_session(ctx, peer);
    if (!session) return std::nullopt;
    auto state = session->streams().get(stream_id);
    if (!state) return std::nullopt;
    return StreamStats::of(*state);
}

void close_stream(const StreamSendContext& ctx, uint64_t peer, uint64_t stream_id) {
    auto session = peer_session(ctx, peer);
    if (!session) return;
    auto state = session->streams().get(stream_id);
    if (!state) return;
    // A reliable stream's close must reach the peer before a new incarnation under the id sends: the
    // reset goes again until the peer confirms it (the retransmission sender resends it). The wait
    // begins before the close, so that an open on another thread right after it finds it.
    const bool confirmed = ctx.streams && state->reliable;
    if (confirmed)
        session->streams().await_close_confirmation(stream_id, next_reset_sequence(*session),
                                                    ctx.clock->monotonic_ns());
    if (!session->streams().close(stream_id) || !ctx.streams) return;
    if (confirmed && ctx.in_flight_wake) ctx.in_flight_wake->notify_one();
    queue_reset(*ctx.streams, peer, stream_id, static_cast<uint8_t>(ResetReason::Closed));
}

void close_stream_locally(const StreamSendContext& ctx, uint64_t peer, uint64_t stream_id) {
    auto session = peer_session(ctx, peer);
    if (!session) return;
    auto state = session->streams().get(stream_id);
    if (!state || !session->streams().close(stream_id)) return;
    // What this end received is acknowledged once more: the ack the last packets queued may not have
    // left before the close took the stream's state, and the sender would then keep resending them
    // (packets of a closed stream are dropped unanswered) and wait on them until it gives up.
    if (!ctx.streams || !state->reliable) return;
    uint64_t base = 0;
    std::vector<std::pair<uint64_t, uint64_t>> held;
    {
        std::lock_guard lock(state->mutex);
        base = state->reliability->expected();
        for (const SeqRange& r : state->reliability->received_ranges(kMaxAckRanges)) held.emplace_back(r.start, r.end);
    }
    if (base == 0 && held.empty()) return;
    queue_final_ack(*ctx.streams, peer, stream_id, base, std::move(held));
}

}  // namespace qel::zere::streams
