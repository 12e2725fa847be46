#include "zere/channel/publish_frame.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "base/invariant.hpp"
#include "runtime/node_clock.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/identity/node_id.hpp"
#include "zere/node/node.hpp"
#include "zere/node/routing.hpp"
#include "zere/node/streams.hpp"
#include "zere/receive/slots.hpp"
#include "zere/streams/send.hpp"
#include "zere/wire/outbound.hpp"
#include "zere/wire/protocol.hpp"
#include "zere/wire/route_header.hpp"
#include "zere/wire/routing_table.hpp"
#include "zere/wire/subprotocol.hpp"
#include "zere/wire/transport.hpp"

namespace qel::zere::channel {

namespace {

constexpr uint32_t kPublishWindow = 65536;

std::unexpected<AdapterError> connection_error(std::string message) {
    return std::unexpected(AdapterError::connection(std::move(message)));
}

// Takes `cost` bytes of the stream's credit (when it has a window) and the next sequence; nothing
// when the credit is short (counted as a back-pressure event).
std::optional<uint64_t> take_credit(StreamState& s, uint32_t cost, uint64_t now_wall_ns) {
    if (s.tx_window != 0) {
        uint32_t credit = s.tx_credit_remaining.load(std::memory_order_acquire);
        for (;;) {
            if (credit < cost) {
                s.backpressure_events.fetch_add(1, std::memory_order_relaxed);
                return std::nullopt;
            }
            if (s.tx_credit_remaining.compare_exchange_weak(credit, credit - cost, std::memory_order_acq_rel)) break;
        }
        s.tx_bytes_sent.fetch_add(cost, std::memory_order_acq_rel);
    }
    s.touch(now_wall_ns);
    return s.tx_seq.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace

PublishSendContext PublishSendContext::from_node(const node::ZereNode& n) {
    PublishSendContext c;
    c.peers = n.peers();
    c.transport = n.routing()->transport;
    const auto& receive = n.receive();
    c.partitioned = std::shared_ptr<const PartitionSet>(receive, &receive->suppressed_addrs);
    c.routing_table = n.routing()->routing_table;
    c.clock = n.clock();
    c.own_node_id = n.node_id();
    c.own_entity = n.identity().entity_id();
    c.in_flight_wake = n.streams()->retransmit_wake;
    return c;
}

uint64_t publish_frame_payload(std::span<const Bytes> events) noexcept {
    uint64_t n = 0;
    for (const auto& e : events) n += 4 + static_cast<uint64_t>(e.size());
    return n;
}

uint32_t publish_frame_cost(std::span<const Bytes> events) noexcept {
    const uint64_t n = publish_frame_payload(events) + kHeaderLen + kTagLen;
    return n > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(n);
}

namespace {

// One try of the send: a stream short of credit is an outcome of its own here, so that a caller may
// wait for room and try again.
enum class Attempt { Sent, NoSession, Backpressured };

rt::Task<Result<Attempt, AdapterError>> attempt_publish_frame(const PublishSendContext& ctx,
                                                             std::span<const Bytes> events, uint64_t subscriber,
                                                             uint64_t channel_hash, uint64_t stream_id,
                                                             bool reliable) {
    auto peer = ctx.peers->peers->get(subscriber);
    if (!peer || !peer->session) co_return Attempt::NoSession;
    const platform::SocketAddr addr = peers::path_addr(peer->path);
    std::shared_ptr<Session> session = std::move(peer->session);
    peer.reset();

    if (ctx.partitioned && ctx.partitioned->contains(addr))
        co_return connection_error(fmt::format("publish: peer {:#x} is partitioned", subscriber));
    // No receiver accepts a packet whose payload is larger than this; refusing it here keeps it from
    // taking credit and a sequence and then vanishing.
    const uint64_t payload = publish_frame_payload(events);
    if (payload > kMaxPayload)
        co_return connection_error(fmt::format("publish: frame payload of {} bytes exceeds the packet limit of {} bytes",
                                               payload, kMaxPayload));

    auto stream = session->streams().open(stream_id, StreamConfig{kPublishWindow, 1, reliable, false});
    const uint32_t cost = publish_frame_cost(events);
    auto current = session->streams().get(stream_id);
    if (!current) co_return connection_error(fmt::format("publish: stream {:#x} closed", stream_id));
    // A reliable frame is kept in flight until it is acknowledged and sent again when it is lost: the
    // receiver delivers a reliable stream in order, so one frame lost for good would stall the stream.
    const bool tracked = reliable && current->reliable;
    if (tracked && !streams::take_reliable_slot(*current)) co_return Attempt::Backpressured;
    const auto seq = take_credit(*current, cost, ctx.clock->wall_ns());
    if (!seq) {
        if (tracked) streams::give_back_reliable_slot(*current);
        co_return Attempt::Backpressured;
    }
    StreamCreditGuard guard(session, stream_id, current->ordinal, current->tx_window == 0 ? 0 : cost);
    struct SlotGuard {
        StreamState* stream;
        ~SlotGuard() {
            if (stream) streams::give_back_reliable_slot(*stream);
        }
    } slot{tracked ? current.get() : nullptr};

    const uint8_t flags = reliable ? kFlagReliable : 0;
    const uint16_t channel_hint = static_cast<uint16_t>(channel_hash & 0xFFFF);
    const uint64_t origin_hash = derive_origin_hash(ctx.own_entity);
    Bytes packet;
    {
        PooledBuilder builder = session->pool().acquire();
        if (!builder.on_loan()) QEL_BUG("BUG: PooledBuilder used after drop");
        builder->set_channel_hint(channel_hint);
        builder->set_origin_hash(origin_hash);
        auto built = builder->build_subprotocol(stream_id, *seq, events, flags, 0);
        // The pool resets the origin field on the next acquire, not the hint.
        builder->set_channel_hint(0);
        if (!built) co_return connection_error("publish send failed: " + built.error().to_string());
        packet = std::move(*built);
    }

    platform::SocketAddr to = addr;
    Bytes datagram;
    const auto next_hop = ctx.routing_table ? ctx.routing_table->best_route(subscriber) : std::nullopt;
    if (next_hop) to = *next_hop;
    if (relay::is_relayed(*session) || to == addr) {
        datagram = relay::outbound(*session, packet);
    } else {
        // The best route runs through another node: the frame names its destination so that node can
        // pass it on.
        datagram = relay::routed_frame(relay::RouteHeader::fresh(ctx.own_node_id, subscriber), packet.span());
    }

    auto sent = co_await ctx.transport->send_to(std::move(datagram), to);
    if (!sent) co_return connection_error("publish send failed: " + sent.error().to_string());
    guard.disarm();
    session->set_last_send_ns(ctx.clock->wall_ns());
    if (tracked) {
        slot.stream = nullptr;  // the slot passes to the packet in flight
        StreamPacket in_flight{*seq, std::move(packet), std::vector<Bytes>(events.begin(), events.end()), flags,
                               channel_hint, origin_hash};
        if (streams::record_in_flight(*session, current, stream_id, std::move(in_flight)) && ctx.in_flight_wake)
            ctx.in_flight_wake->notify_one();
    }
    co_return Attempt::Sent;
}

std::unexpected<AdapterError> backpressured(uint64_t stream_id) {
    return connection_error(fmt::format("publish: stream {:#x} backpressured", stream_id));
}

}  // namespace

rt::Task<Result<FrameOutcome, AdapterError>> send_publish_frame(const PublishSendContext& ctx,
                                                                std::span<const Bytes> events, uint64_t subscriber,
                                                                uint64_t channel_hash, uint64_t stream_id,
                                                                bool reliable) {
    auto r = co_await attempt_publish_frame(ctx, events, subscriber, channel_hash, stream_id, reliable);
    if (!r) co_return std::unexpected(std::move(r.error()));
    if (*r == Attempt::Backpressured) co_return backpressured(stream_id);
    co_return *r == Attempt::Sent ? FrameOutcome::Sent : FrameOutcome::NoSession;
}

rt::Task<Result<FrameOutcome, AdapterError>> send_publish_frame_awaiting_credit(const PublishSendContext& ctx,
                                                                               std::span<const Bytes> events,
                                                                               uint64_t subscriber,
                                                                               uint64_t channel_hash,
                                                                               uint64_t stream_id, bool reliable) {
    auto delay = streams::kInitialBackoff;
    const uint64_t deadline = rt::NodeClock::deadline_after(ctx.clock->monotonic_ns(), streams::kPacketCreditBudget);
    for (;;) {
        // Registered before the try, so a grant between a refusal and the wait is not missed.
        std::optional<rt::Notified> room;
        if (auto peer = ctx.peers->peers->get(subscriber); peer && peer->session)
            room.emplace(peer->session->streams().send_room().notified());
        auto r = co_await attempt_publish_frame(ctx, events, subscriber, channel_hash, stream_id, reliable);
        if (!r) co_return std::unexpected(std::move(r.error()));
        if (*r != Attempt::Backpressured) co_return *r == Attempt::Sent ? FrameOutcome::Sent : FrameOutcome::NoSession;
        if (!room || ctx.clock->monotonic_ns() >= deadline) co_return backpressured(stream_id);
        co_await streams::sleep_or_room(ctx.clock, delay, std::move(*room));
        delay = std::min(delay * 2, streams::kMaxBackoff);
    }
}

namespace {

Result<void, AdapterError> delivered_or_error(Result<FrameOutcome, AdapterError> r, uint64_t subscriber) {
    if (!r) return std::unexpected(std::move(r.error()));
    if (*r == FrameOutcome::NoSession)
        return connection_error(fmt::format("publish: no session for subscriber {:#x}", subscriber));
    return {};
}

}  // namespace

rt::Task<Result<void, AdapterError>> send_to_subscriber(const PublishSendContext& ctx, std::span<const Bytes> events,
                                                        uint64_t subscriber, uint64_t channel_hash,
                                                        uint64_t stream_id, bool reliable) {
    auto r = co_await send_publish_frame(ctx, events, subscriber, channel_hash, stream_id, reliable);
    co_return delivered_or_error(std::move(r), subscriber);
}

rt::Task<Result<void, AdapterError>> send_to_subscriber_awaiting_credit(const PublishSendContext& ctx,
                                                                       std::span<const Bytes> events,
                                                                       uint64_t subscriber, uint64_t channel_hash,
                                                                       uint64_t stream_id, bool reliable) {
    auto r = co_await send_publish_frame_awaiting_credit(ctx, events, subscriber, channel_hash, stream_id, reliable);
    co_return delivered_or_error(std::move(r), subscriber);
}

rt::Task<std::pair<uint64_t, Result<void, AdapterError>>> send_subscriber_frame(
    PublishSendContext ctx, std::shared_ptr<const std::vector<Bytes>> events, uint64_t subscriber,
    std::shared_ptr<rt::Semaphore> limiter, uint64_t channel_hash, uint64_t stream_id, bool reliable) {
    auto permit = co_await limiter->acquire();
    if (!permit) co_return std::pair{subscriber, Result<void, AdapterError>(connection_error("publish: cancelled"))};
    auto r = co_await send_to_subscriber(ctx, *events, subscriber, channel_hash, stream_id, reliable);
    co_return std::pair{subscriber, std::move(r)};
}

}  // namespace qel::zere::channel
