#include "zere/channel/publish_frame.hpp"

#include "zere/channel/publish_frame_steps.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/invariant.hpp"
#include "runtime/node_clock.hpp"
#include "runtime/sync.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/identity/node_id.hpp"
#include "zere/node/node.hpp"
#include "zere/node/receive_slots.hpp"
#include "zere/node/routing.hpp"
#include "zere/node/streams.hpp"
#include "zere/streams/pacing.hpp"
#include "zere/streams/send.hpp"
#include "zere/wire/crypto_workers.hpp"
#include "zere/wire/outbound.hpp"
#include "zere/wire/packet_pool.hpp"
#include "zere/wire/protocol.hpp"
#include "zere/wire/route_header.hpp"
#include "zere/wire/routing_table.hpp"
#include "zere/wire/subprotocol.hpp"
#include "zere/wire/transport.hpp"

namespace qel::zere::channel {

namespace {

constexpr uint32_t kPublishWindow = 65536;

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
    c.own_origin_hash = {c.own_entity, derive_origin_hash(c.own_entity)};
    c.in_flight_wake = n.streams()->retransmit_wake;
    return c;
}

uint64_t PublishSendContext::origin_hash() const noexcept {
    if (own_origin_hash.first == own_entity && own_origin_hash.second != 0) return own_origin_hash.second;
    return derive_origin_hash(own_entity);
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

namespace frame_steps {

std::unexpected<AdapterError> connection_error(std::string message) {
    return std::unexpected(AdapterError::connection(std::move(message)));
}

Result<SendTarget, AdapterError> find_send_target(const PublishSendContext& ctx, uint64_t subscriber,
                                                  uint64_t stream_id, bool reliable) {
    SendTarget t;
    std::optional<platform::SocketAddr> peer_addr;
    ctx.peers->peers->with(subscriber, [&](const peers::PeerInfo& info) {
        // A session the node's shutdown marked inactive carries nothing more (its deactivation wakes
        // the senders waiting for room on it, which end here).
        if (!info.session || !info.session->active()) return;
        t.session = info.session;
        peer_addr = peers::path_addr(info.path);
    });
    if (!t.session) {
        t.outcome = Attempt::NoSession;
        return t;
    }
    t.addr = *peer_addr;
    if (ctx.partitioned && ctx.partitioned->contains(t.addr))
        return connection_error(fmt::format("publish: peer {:#x} is partitioned", subscriber));
    auto& table = t.session->streams();
    t.stream = table.get(stream_id);
    if (!t.stream) {
        (void)table.open(stream_id, StreamConfig{kPublishWindow, 1, reliable, false});
        t.stream = table.get(stream_id);
    }
    if (!t.stream) return connection_error(fmt::format("publish: stream {:#x} closed", stream_id));
    return t;
}

// The turn of a reliable stream's senders (StreamState::send_turn): held from a sender's first
// reservation until its packets left, so that one stream's packets reach the socket in sequence order.
// Two senders whose reservations and sends interleave would otherwise put later sequences on the wire
// first, and the receiver reports every gap it sees as a loss: the sender resends what was never lost
// and shrinks its congestion window each time (64 concurrent 1 MiB calls had one batch in thirteen
// overtaken, and the window stayed near its start). No turn for a fire-and-forget stream, whose
// packets carry no order: nullptr.
std::shared_ptr<rt::AsyncMutex> send_turn_of(StreamState& s, bool reliable) {
    if (!reliable || !s.reliable) return nullptr;
    std::lock_guard lock(s.mutex);
    if (!s.send_turn) s.send_turn = std::make_shared<rt::AsyncMutex>();
    return s.send_turn;
}

// The turn of the target's stream, taken only when it is free: a whole frame goes without it rather
// than wait in line for another sender's send (64 callers of 8000 B lost a fifth of their calls
// waiting so); it may then overtake a batch still in the socket, as any frame could before.
std::optional<rt::MutexGuard> try_send_turn(const SendTarget& t, bool reliable) {
    if (!t.stream) return std::nullopt;
    auto turn = send_turn_of(*t.stream, reliable);
    if (!turn) return std::nullopt;
    return turn->try_lock();
}

// The reservations of one subscriber's send on its target: reliable slot, credit and sequence (`to`:
// the peer's own address); `now_wall_ns` marks the stream's activity. Nothing here waits.
PreparedFrame reserve_on_target(const PublishFrame& frame, const SendTarget& t, uint64_t now_wall_ns) {
    PreparedFrame p;
    p.session = t.session;
    StreamState& current = *t.stream;
    // A reliable frame is kept in flight until it is acknowledged and sent again when it is lost: the
    // receiver delivers a reliable stream in order, so one frame lost for good would stall the stream.
    const bool tracked = frame.reliable && current.reliable;
    if (tracked && !streams::take_reliable_slot(current)) {
        p.outcome = Attempt::Backpressured;
        return p;
    }
    const auto seq = take_credit(current, frame.cost, now_wall_ns);
    if (!seq) {
        // The slot goes back at once, not when the sender is done waiting for credit: the senders of
        // a stream wait in line, and slots kept by those behind the head would fill a congestion
        // window that shrank meanwhile, with nothing in flight to grow it again.
        if (tracked) streams::give_back_reliable_slot(current);
        p.outcome = Attempt::Backpressured;
        return p;
    }
    p.stream = t.stream;
    p.tracked = tracked;
    p.sequence = *seq;
    p.guard.emplace(p.session, frame.stream_id, current.ordinal, current.tx_window == 0 ? 0 : frame.cost);
    p.to = t.addr;
    return p;
}

// The same from the subscriber's id: the target looked up first.
Result<PreparedFrame, AdapterError> reserve_publish_frame(const PublishSendContext& ctx, const PublishFrame& frame,
                                                          uint64_t subscriber) {
    auto t = find_send_target(ctx, subscriber, frame.stream_id, frame.reliable);
    if (!t) return std::unexpected(std::move(t.error()));
    if (t->outcome == Attempt::NoSession) {
        PreparedFrame p;
        p.outcome = Attempt::NoSession;
        return p;
    }
    return reserve_on_target(frame, *t, ctx.clock->wall_ns());
}

// The datagram of a sealed frame: the packet itself, or inside a route header when the best route to
// the subscriber runs through another node.
void route_publish_frame(const PublishSendContext& ctx, uint64_t subscriber, PreparedFrame& p) {
    const platform::SocketAddr addr = p.to;
    const auto next_hop = ctx.routing_table ? ctx.routing_table->best_route(subscriber) : std::nullopt;
    if (next_hop) p.to = *next_hop;
    if (relay::is_relayed(*p.session) || p.to == addr) {
        p.datagram = relay::outbound(*p.session, p.packet);
    } else {
        // The best route runs through another node: the frame names its destination so that node can
        // pass it on.
        p.datagram = relay::routed_frame(relay::RouteHeader::fresh(ctx.own_node_id, subscriber), p.packet.span());
    }
}

// Gives a reserved frame's sequence back when nothing took a later one meanwhile (a frame that never
// left must leave no gap in a reliable stream's sequences); false when a later one holds the next.
bool roll_back_sequence(PreparedFrame& p) {
    if (!p.stream) return true;
    uint64_t expected = p.sequence + 1;
    return p.stream->tx_seq.compare_exchange_strong(expected, p.sequence, std::memory_order_acq_rel);
}

// A reserved frame sealed, with its destination; a failed seal gives the sequence back.
Result<void, AdapterError> seal_reserved_frame(const PublishSendContext& ctx, const PublishFrame& frame,
                                               uint64_t subscriber, PreparedFrame* p) {
    {
        PooledBuilder builder = p->session->pool().acquire();
        if (!builder.on_loan()) QEL_BUG("BUG: PooledBuilder used after drop");
        builder->set_channel_hint(frame.channel_hint);
        builder->set_origin_hash(frame.origin_hash);
        auto built = builder->seal_framed(frame.stream_id, p->sequence, frame.framed.span(), frame.event_count,
                                          frame.flags, 0, frame.framed_tail.span());
        // The pool resets the origin field on the next acquire, not the hint.
        builder->set_channel_hint(0);
        if (!built) {
            roll_back_sequence(*p);
            return connection_error("publish send failed: " + built.error().to_string());
        }
        p->packet = std::move(*built);
    }
    route_publish_frame(ctx, subscriber, *p);
    return {};
}

// Everything of one subscriber's send but the datagram's departure: reservation, sealing and
// destination. Nothing here waits.
Result<PreparedFrame, AdapterError> prepare_publish_frame(const PublishSendContext& ctx, const PublishFrame& frame,
                                                          uint64_t subscriber) {
    auto p = reserve_publish_frame(ctx, frame, subscriber);
    if (!p || p->outcome != Attempt::Sent) return p;
    if (auto sealed = seal_reserved_frame(ctx, frame, subscriber, &*p); !sealed)
        return std::unexpected(std::move(sealed.error()));
    return p;
}

// The frame left (at `now_wall_ns`): its credit stays spent, and a reliable one goes in flight.
void complete_publish_frame(const PublishSendContext& ctx, const PublishFrame& frame, PreparedFrame& p,
                            uint64_t now_wall_ns) {
    if (p.guard) p.guard->disarm();
    p.session->set_last_send_ns(now_wall_ns);
    if (!p.tracked) return;
    p.tracked = false;  // the slot passes to the packet in flight
    // The sealed bytes are not kept: a resend is sealed afresh from the events, or from the framed
    // payload of a frame that came framed.
    StreamPacket in_flight{
        p.sequence,         Bytes(),          std::vector<Bytes>(frame.events.begin(), frame.events.end()), frame.flags,
        frame.channel_hint, frame.origin_hash};
    if (frame.events.empty()) {
        in_flight.framed = frame.framed;
        in_flight.framed_tail = frame.framed_tail;
        in_flight.framed_events = frame.event_count;
    }
    if (streams::record_in_flight(*p.session, p.stream, frame.stream_id, std::move(in_flight)) && ctx.in_flight_wake)
        ctx.in_flight_wake->notify_one();
}

// A reserved frame whose datagram did not leave. Its sequence goes back when nothing took a later one
// meanwhile, and the failure stands (false). Otherwise the receiver, which delivers a reliable stream in
// order, would wait on that sequence for good: a tracked frame goes in flight as a lost packet, the
// stream's resends carry it, and it counts as sent (true).
bool settle_unsent_frame(const PublishSendContext& ctx, const PublishFrame& frame, PreparedFrame& p) {
    if (roll_back_sequence(p) || !p.tracked) return false;
    complete_publish_frame(ctx, frame, p, ctx.clock->wall_ns());
    return true;
}

RoomWatch watch_room(const std::shared_ptr<Session>& session) {
    RoomWatch w;
    if (session) {
        w.session = session;
        w.room.emplace(session->streams().send_room().notified());
    }
    return w;
}

// One try of a whole frame: one lookup of the subscriber's target; `watch`, when given, is registered
// for room on the target's session before anything is reserved.
rt::Task<Result<Attempt, AdapterError>> attempt_publish_frame(const PublishSendContext& ctx,
                                                              std::span<const Bytes> events, uint64_t subscriber,
                                                              uint64_t channel_hash, uint64_t stream_id, bool reliable,
                                                              RoomWatch* watch = nullptr) {
    // No receiver accepts a packet whose payload is larger than this; refusing it here keeps it from
    // taking credit and a sequence and then vanishing.
    const uint64_t payload = publish_frame_payload(events);
    if (payload > kMaxPayload)
        co_return connection_error(fmt::format(
            "publish: frame payload of {} bytes exceeds the packet limit of {} bytes", payload, kMaxPayload));
    auto target = find_send_target(ctx, subscriber, stream_id, reliable);
    if (!target) co_return std::unexpected(std::move(target.error()));
    if (target->outcome == Attempt::NoSession) co_return Attempt::NoSession;
    if (watch) *watch = watch_room(target->session);
    const PublishFrame frame = PublishFrame::of(ctx, events, channel_hash, stream_id, reliable);
    const std::optional<rt::MutexGuard> turn = try_send_turn(*target, reliable);
    PreparedFrame prepared = reserve_on_target(frame, *target, ctx.clock->wall_ns());
    if (prepared.outcome != Attempt::Sent) co_return prepared.outcome;
    if (auto sealed = seal_reserved_frame(ctx, frame, subscriber, &prepared); !sealed)
        co_return std::unexpected(std::move(sealed.error()));
    auto sent = co_await ctx.transport->send_to(prepared.datagram, prepared.to);
    if (!sent) {
        if (!settle_unsent_frame(ctx, frame, prepared))
            co_return connection_error("publish send failed: " + sent.error().to_string());
        co_return Attempt::Sent;
    }
    complete_publish_frame(ctx, frame, prepared, ctx.clock->wall_ns());
    co_return Attempt::Sent;
}

std::unexpected<AdapterError> backpressured(uint64_t stream_id) {
    return connection_error(fmt::format("publish: stream {:#x} backpressured", stream_id));
}

}  // namespace frame_steps

using namespace frame_steps;

rt::Task<Result<FrameOutcome, AdapterError>> send_publish_frame(const PublishSendContext& ctx,
                                                                std::span<const Bytes> events, uint64_t subscriber,
                                                                uint64_t channel_hash, uint64_t stream_id,
                                                                bool reliable) {
    auto r = co_await attempt_publish_frame(ctx, events, subscriber, channel_hash, stream_id, reliable);
    if (!r) co_return std::unexpected(std::move(r.error()));
    if (*r == Attempt::Backpressured) co_return backpressured(stream_id);
    co_return *r == Attempt::Sent ? FrameOutcome::Sent : FrameOutcome::NoSession;
}

namespace frame_steps {

// The failure while the node holds `subscriber` for failed: a send waiting for room on its stream
// ends then (nothing will acknowledge what is in flight, so room never comes).
std::optional<AdapterError> failed_subscriber(const PublishSendContext& ctx, uint64_t subscriber) {
    if (!ctx.peers || !ctx.peers->peer_lives) return std::nullopt;
    return ctx.peers->peer_lives->error_of(subscriber);
}

// One wait of a send that found the stream short of credit (`room` registered before its try): false
// when it gives up (no session, or `deadline` passed). The senders of one stream wait for room one
// at a time, in arrival order: the first wait takes the stream's line and returns at once (room may
// have come while it waited there); the later ones sleep until room comes or the back-off `delay`
// passes, which then doubles up to the maximum.

rt::Task<bool> wait_for_room(const PublishSendContext& ctx, const std::shared_ptr<Session>& session, uint64_t stream_id,
                             std::optional<rt::Notified>& room, uint64_t deadline,
                             std::optional<rt::MutexGuard>& in_line, std::chrono::milliseconds& delay) {
    if (!room || ctx.clock->monotonic_ns() >= deadline) co_return false;
    if (!in_line) {
        if (auto state = session->streams().get(stream_id)) {
            const std::shared_ptr<rt::AsyncMutex> line = streams::credit_line(*state);
            rt::MutexGuard head = co_await line->lock();
            in_line.emplace(std::move(head));
            co_return true;
        }
    }
    co_await streams::sleep_or_room(ctx.clock, delay, std::move(*room));
    delay = std::min(delay * 2, streams::kMaxBackoff);
    co_return true;
}

}  // namespace frame_steps

rt::Task<Result<FrameOutcome, AdapterError>> send_publish_frame_awaiting_credit(
    const PublishSendContext& ctx, std::span<const Bytes> events, uint64_t subscriber, uint64_t channel_hash,
    uint64_t stream_id, bool reliable, uint64_t not_after_ns) {
    auto delay = streams::kInitialBackoff;
    const uint64_t deadline =
        std::min(not_after_ns, rt::NodeClock::deadline_after(ctx.clock->monotonic_ns(), streams::kPacketCreditBudget));
    // Held once this frame found the stream short: the senders of one stream wait for room one at a
    // time, in arrival order, and the rest wait in the line without a timer of their own. The head
    // keeps the same deadline as before, so every sender in the line ends by its own deadline (those
    // ahead of it have earlier ones).
    std::optional<rt::MutexGuard> in_line;
    for (;;) {
        RoomWatch watch;
        auto r = co_await attempt_publish_frame(ctx, events, subscriber, channel_hash, stream_id, reliable, &watch);
        if (!r) co_return std::unexpected(std::move(r.error()));
        if (*r != Attempt::Backpressured) co_return *r == Attempt::Sent ? FrameOutcome::Sent : FrameOutcome::NoSession;
        if (auto failed = failed_subscriber(ctx, subscriber)) co_return std::unexpected(std::move(*failed));
        if (!co_await wait_for_room(ctx, watch.session, stream_id, watch.room, deadline, in_line, delay))
            co_return backpressured(stream_id);
    }
}

namespace frame_steps {

Result<void, AdapterError> delivered_or_error(Result<FrameOutcome, AdapterError> r, uint64_t subscriber) {
    if (!r) return std::unexpected(std::move(r.error()));
    if (*r == FrameOutcome::NoSession)
        return std::unexpected(
            AdapterError::no_session(fmt::format("publish: no session for subscriber {:#x}", subscriber)));
    return {};
}

}  // namespace frame_steps

rt::Task<Result<void, AdapterError>> send_to_subscriber(const PublishSendContext& ctx, std::span<const Bytes> events,
                                                        uint64_t subscriber, uint64_t channel_hash, uint64_t stream_id,
                                                        bool reliable) {
    auto r = co_await send_publish_frame(ctx, events, subscriber, channel_hash, stream_id, reliable);
    co_return delivered_or_error(std::move(r), subscriber);
}

rt::Task<Result<void, AdapterError>> send_to_subscriber_awaiting_credit(const PublishSendContext& ctx,
                                                                        std::span<const Bytes> events,
                                                                        uint64_t subscriber, uint64_t channel_hash,
                                                                        uint64_t stream_id, bool reliable,
                                                                        uint64_t not_after_ns) {
    auto r = co_await send_publish_frame_awaiting_credit(ctx, events, subscriber, channel_hash, stream_id, reliable,
                                                         not_after_ns);
    co_return delivered_or_error(std::move(r), subscriber);
}

}  // namespace qel::zere::channel
