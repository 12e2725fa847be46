#include "zere/channel/publish_frame.hpp"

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

namespace {

// One try of the send: a stream short of credit is an outcome of its own here, so that a caller may
// wait for room and try again.
enum class Attempt { Sent, NoSession, Backpressured };

// What every subscriber's copy of one frame shares: the events framed once, the header fields.
struct PublishFrame {
    std::span<const Bytes> events;
    Bytes framed;
    Bytes framed_tail;  // the framed payload's last bytes, where they lie (see FramedPayload)
    uint32_t cost = 0;
    uint64_t stream_id = 0;
    bool reliable = false;
    uint8_t flags = 0;
    uint16_t channel_hint = 0;
    uint64_t origin_hash = 0;
    uint16_t event_count = 0;

    // `events` must fit one packet (the caller checked the payload).
    static PublishFrame of(const PublishSendContext& ctx, std::span<const Bytes> events, uint64_t channel_hash,
                           uint64_t stream_id, bool reliable) {
        PublishFrame f;
        f.events = events;
        f.framed = frame_events(events);
        f.event_count = static_cast<uint16_t>(events.size());
        f.cost = publish_frame_cost(events);
        f.stream_id = stream_id;
        f.reliable = reliable;
        f.flags = reliable ? kFlagReliable : 0;
        f.channel_hint = static_cast<uint16_t>(channel_hash & 0xFFFF);
        f.origin_hash = ctx.origin_hash();
        return f;
    }

    // A frame of one event framed by the caller (u32 length, then the event): no events kept, the
    // packet in flight holds the framed payload.
    void set_framed_event(FramedPayload framed_event) {
        events = {};
        framed = std::move(framed_event.framed);
        framed_tail = std::move(framed_event.tail);
        event_count = 1;
        const uint64_t n = framed.size() + framed_tail.size() + kHeaderLen + kTagLen;
        cost = static_cast<uint32_t>(std::min<uint64_t>(n, std::numeric_limits<uint32_t>::max()));
    }
};

// One subscriber's sealed copy with the reservations it holds until it left (or failed to).
struct PreparedFrame {
    Attempt outcome = Attempt::Sent;
    std::shared_ptr<Session> session;
    std::shared_ptr<StreamState> stream;
    std::optional<StreamCreditGuard> guard;
    bool tracked = false;  // holds a reliable slot, passed to the packet in flight once it left
    uint64_t sequence = 0;
    Bytes packet;
    Bytes datagram;  // what leaves: the packet, or the packet inside a route header
    platform::SocketAddr to;

    PreparedFrame() = default;
    PreparedFrame(PreparedFrame&&) noexcept = default;
    PreparedFrame& operator=(PreparedFrame&&) = delete;
    ~PreparedFrame() {
        if (tracked && stream) streams::give_back_reliable_slot(*stream);
    }
};

// Where one subscriber's frame goes: its session, the path's address and the stream, opened on first
// use (window 65536; the first open wins). One peer lookup and one stream lookup serve the send turn,
// the wait for room and the reservation of a frame.
struct SendTarget {
    Attempt outcome = Attempt::Sent;  // NoSession: nothing else is set
    std::shared_ptr<Session> session;
    platform::SocketAddr addr;
    std::shared_ptr<StreamState> stream;
};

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

// The subscriber's session and the notification of room on its streams, registered before a try so
// that a grant between a refusal and the wait is not missed (no session: no room to wait for).
struct RoomWatch {
    std::shared_ptr<Session> session;
    std::optional<rt::Notified> room;
};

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

namespace {

// One wait of a send that found the stream short of credit (`room` registered before its try): false
// when it gives up (no session, or `deadline` passed). The senders of one stream wait for room one
// at a time, in arrival order: the first wait takes the stream's line and returns at once (room may
// have come while it waited there); the later ones sleep until room comes or the back-off `delay`
// passes, which then doubles up to the maximum.
// The failure while the node holds `subscriber` for failed: a send waiting for room on its stream
// ends then (nothing will acknowledge what is in flight, so room never comes).
std::optional<AdapterError> failed_subscriber(const PublishSendContext& ctx, uint64_t subscriber) {
    if (!ctx.peers || !ctx.peers->peer_failures) return std::nullopt;
    return ctx.peers->peer_failures->error_of(subscriber);
}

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

}  // namespace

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

namespace {

// A few objects of one kind that sends finished with, kept per thread and handed out again instead of
// allocated afresh. Several sends run at once on a thread; a thread that has none to give makes one.
template <class T, size_t kKeep>
struct ThreadSpares {
    static std::vector<T>& list() {
        thread_local std::vector<T> spare;
        return spare;
    }
    static std::optional<T> take() {
        auto& spare = list();
        if (spare.empty()) return std::nullopt;
        std::optional<T> t(std::move(spare.back()));
        spare.pop_back();
        return t;
    }
    static void give_back(T t) {
        auto& spare = list();
        if (spare.size() < kKeep) spare.push_back(std::move(t));
    }
};

ReliableStream* reliable_of(StreamState& s) {
    return s.reliable ? static_cast<ReliableStream*>(s.reliability.get()) : nullptr;
}

// One turn's builder, lent with the batch's channel hint and origin, and its batch on the workers.
struct FrameSealTurn {
    std::optional<PooledBuilder> builder;
    // Last: finished (waited for) before the builder goes.
    CryptoWorkers::Started started;

    void begin(PacketPool& pool, const PublishFrame& shape) {
        builder.emplace(pool.acquire());
        if (!builder->on_loan()) QEL_BUG("BUG: PooledBuilder used after drop");
        (*builder)->set_channel_hint(shape.channel_hint);
        (*builder)->set_origin_hash(shape.origin_hash);
    }
    // Waits for the turn's sealing (running what no worker took) and gives the builder back.
    void end() {
        started.finish();
        if (builder) (*builder)->set_channel_hint(0);
        builder.reset();
    }
};

// What a send of frames in pieces works in: the frames of one batch with their reservations, and the
// batch's sealing and send arrays (about 30 KiB). Made afresh for every message, each of them was a
// block beyond the allocator's per-thread cache, and the sealing arrays made the flush's coroutine
// frame too large for the runtime's frame cache: four large allocations a message in pieces, and a
// consolidation of the allocator's free lists at many of them. Kept a few per thread instead.
struct FramedSendScratch {
    std::vector<PublishFrame> frames;
    std::vector<PreparedFrame> pending;
    std::array<PacketBuilder::FramedPacket, PacketBuilder::kSealBatchMax> batch;
    std::array<Result<Bytes, PacketError>, PacketBuilder::kSealBatchMax> sealed;
    std::vector<Bytes> datagrams;
    std::vector<platform::SocketAddr> targets;

    FramedSendScratch() {
        frames.reserve(PacketBuilder::kSealBatchMax);
        pending.reserve(PacketBuilder::kSealBatchMax);
        datagrams.reserve(PacketBuilder::kSealBatchMax);
        targets.reserve(PacketBuilder::kSealBatchMax);
    }
};

using SpareScratch = ThreadSpares<std::unique_ptr<FramedSendScratch>, 4>;

// One send's scratch, taken from the thread's spares and given back (to the thread the send ends on)
// holding nothing of the send: no frame, reservation, packet or datagram.
class ScratchLease {
public:
    ScratchLease() : s_(SpareScratch::take().value_or(nullptr)) {
        if (!s_) s_ = std::make_unique<FramedSendScratch>();
    }
    ScratchLease(const ScratchLease&) = delete;
    ScratchLease& operator=(const ScratchLease&) = delete;
    ~ScratchLease() {
        s_->pending.clear();  // reservations not flushed go back here, as they did with the send's own lists
        s_->frames.clear();
        s_->datagrams.clear();
        s_->targets.clear();
        for (auto& r : s_->sealed) r = Bytes();
        SpareScratch::give_back(std::move(s_));
    }
    FramedSendScratch& operator*() const noexcept { return *s_; }

private:
    std::unique_ptr<FramedSendScratch> s_;
};

// The reserved frames of one batch, sealed together and sent in as few system calls as the socket
// takes; those that left are complete (in flight when tracked), the others are settled the latest
// first (settle_unsent_frame), so that their sequences return when nothing took a later one.
// Returns how many left or went in flight for the resends, and the error that stopped the rest when
// any of them gave its sequence back.
rt::Task<std::pair<size_t, std::optional<AdapterError>>> flush_framed(const PublishSendContext& ctx,
                                                                      FramedSendScratch& scratch, uint64_t subscriber) {
    using Out = std::pair<size_t, std::optional<AdapterError>>;
    std::vector<PublishFrame>& frames = scratch.frames;
    std::vector<PreparedFrame>& pending = scratch.pending;
    if (pending.empty()) co_return Out{0, std::nullopt};
    // The frames from `from` on did not leave: how many of them still count as sent. Once one cannot
    // give its sequence back none before it can, so the frames kept come first.
    auto give_back = [&](size_t from) {
        size_t kept = 0;
        for (size_t i = pending.size(); i-- > from;)
            if (settle_unsent_frame(ctx, frames[i], pending[i])) ++kept;
        pending.clear();  // slots and credit of what did not leave and was not kept come back here
        frames.clear();
        return kept;
    };
    auto& batch = scratch.batch;
    auto& sealed = scratch.sealed;
    const size_t n = pending.size();
    if (n > batch.size()) QEL_BUG("BUG: flush_framed given more than one seal batch");
    for (size_t i = 0; i < n; ++i) {
        batch[i] = PacketBuilder::FramedPacket{frames[i].stream_id,   pending[i].sequence, frames[i].framed.span(),
                                               frames[i].event_count, frames[i].flags,     0};
        batch[i].framed_tail = frames[i].framed_tail.span();
    }
    // A batch of large frames is sealed in turns on the crypto workers, each turn leaving once it is
    // sealed while the workers seal the turns after it (counters are taken in the turns' order, so the
    // packets still leave in counter order); a smaller batch is sealed whole, then sent.
    const bool in_turns =
        n >= streams::kOverlapFrom && CryptoWorkers::shared().helpers() > 0 &&
        frames.front().framed.size() + frames.front().framed_tail.size() >= CryptoWorkers::kMinPacketBytes;
    const size_t turn_len = in_turns ? streams::kSealTurn : n;
    const size_t turn_count = (n + turn_len - 1) / turn_len;
    // Destroyed before the batch and the results are reused (they are the send's): a turn given up
    // (this task destroyed) waits for the workers first.
    std::array<FrameSealTurn, PacketBuilder::kSealBatchMax / streams::kSealTurn> turns;
    for (size_t t = 0; t < turn_count; ++t) {
        const size_t from = t * turn_len, len = std::min(turn_len, n - from);
        turns[t].begin(pending.front().session->pool(), frames.front());
        if (in_turns)
            turns[t].started = (*turns[t].builder)
                                   ->start_seal_framed_batch(std::span(batch.data() + from, len),
                                                             std::span(sealed.data() + from, len));
        else
            (*turns[t].builder)
                ->seal_framed_batch(std::span(batch.data() + from, len), std::span(sealed.data() + from, len));
    }
    size_t sent_total = 0;
    std::optional<std::string> error;
    for (size_t t = 0; t < turn_count && !error;) {
        // This turn leaves with the turns after it that are sealed already, in one system call.
        const size_t from = t * turn_len;
        const size_t end = in_turns ? streams::sealed_turns_from(turns, t, turn_count) : t + 1;
        // A turn that failed to seal leaves nothing of its own, nor of the turns after it.
        size_t len = 0;
        for (size_t k = t; k < end && !error; ++k) {
            turns[k].end();
            const size_t to = std::min(n, (k + 1) * turn_len);
            for (size_t i = k * turn_len; i < to && !error; ++i) {
                if (!sealed[i]) {
                    error = "publish send failed: " + sealed[i].error().to_string();
                    break;
                }
                pending[i].packet = std::move(*sealed[i]);
                route_publish_frame(ctx, subscriber, pending[i]);
            }
            if (!error) len = to - from;
        }
        t = end;
        if (len == 0) break;
        auto& datagrams = scratch.datagrams;
        auto& targets = scratch.targets;
        datagrams.clear();
        targets.clear();
        for (size_t i = from; i < from + len; ++i) {
            datagrams.push_back(pending[i].datagram);
            targets.push_back(pending[i].to);
        }
        auto sent = co_await ctx.transport->send_batch(datagrams, targets);
        datagrams.clear();
        sent_total += sent.sent;
        if (sent.sent < len) error = "publish send failed: " + (sent.error ? sent.error->to_string() : "not sent");
    }
    // The turns not sent are waited for before their frames are given back.
    for (size_t t = 0; t < turn_count; ++t) turns[t].end();
    if (sent_total > 0) {
        // The burst that left is booked against the stream's pacing.
        uint64_t bytes = 0;
        for (size_t i = 0; i < sent_total; ++i) bytes += frames[i].cost;
        StreamState& s = *pending.front().stream;
        std::lock_guard lock(s.mutex);
        if (auto* r = reliable_of(s)) r->pacing_sent(ctx.clock->monotonic_ns(), bytes);
    }
    const uint64_t now = ctx.clock->wall_ns();
    for (size_t i = 0; i < sent_total; ++i) complete_publish_frame(ctx, frames[i], pending[i], now);
    for (size_t i = 0; i < n; ++i) sealed[i] = Bytes();  // what did not leave is not kept for the next batch
    const size_t left = sent_total + give_back(sent_total);
    if (error && left < n) co_return Out{left, AdapterError::connection(*error)};
    co_return Out{left, std::nullopt};
}

}  // namespace

rt::Task<Result<FrameOutcome, AdapterError>> send_framed_frames_awaiting_credit(
    const PublishSendContext& ctx, std::span<const FramedPayload> framed, uint64_t subscriber, uint64_t channel_hash,
    uint64_t stream_id, bool reliable, uint64_t not_after_ns) {
    for (const FramedPayload& f : framed)
        if (f.size() > kMaxPayload)
            co_return connection_error(fmt::format(
                "publish: frame payload of {} bytes exceeds the packet limit of {} bytes", f.size(), kMaxPayload));
    if (framed.empty()) co_return FrameOutcome::Sent;
    const PublishFrame shape = PublishFrame::of(ctx, {}, channel_hash, stream_id, reliable);
    const ScratchLease scratch;
    std::vector<PreparedFrame>& pending = (*scratch).pending;
    size_t left = 0;  // frames that left
    auto delay = streams::kInitialBackoff;
    // Each frame waits for credit up to its budget from when its wait began (when it first found the
    // stream short), never past `not_after_ns`.
    std::optional<uint64_t> deadline;
    // The stream's activity mark of the frames of one batch: one clock read a batch.
    uint64_t batch_wall_ns = 0;
    std::optional<rt::MutexGuard> in_line;  // as in send_publish_frame_awaiting_credit, per frame
    std::optional<rt::MutexGuard> turn;     // the stream's send turn, held for one batch at a time
    bool batch_begun = false;               // this batch's turn taken and its pacing waited
    size_t burst = Transport::kSendBatch;
    size_t i = 0;
    while (i < framed.size()) {
        // One lookup of the subscriber's session and stream for each frame.
        auto target = find_send_target(ctx, subscriber, stream_id, reliable);
        if (!target) {
            (void)co_await flush_framed(ctx, *scratch, subscriber);
            co_return std::unexpected(std::move(target.error()));
        }
        if (target->outcome == Attempt::NoSession) {
            // Only before anything left may the frames take another way.
            if (left == 0 && pending.empty()) co_return FrameOutcome::NoSession;
            (void)co_await flush_framed(ctx, *scratch, subscriber);
            co_return connection_error("publish: session lost while sending a frame in pieces");
        }
        if (reliable && !batch_begun) {
            // A batch begins: the stream's turn, then its pacing; the target is looked up afresh after
            // these waits.
            if (!turn) {
                if (auto line = send_turn_of(*target->stream, reliable)) {
                    if (auto now = line->try_lock())
                        turn = std::move(*now);
                    else
                        turn = co_await line->lock();
                }
            }
            burst = co_await streams::pace_burst(ctx.clock, target->stream, streams::BurstBooking::AfterSend,
                                                 target->session);
            batch_begun = true;
            continue;
        }
        RoomWatch watch = watch_room(target->session);
        PublishFrame frame = shape;
        frame.set_framed_event(framed[i]);
        if (pending.empty()) batch_wall_ns = ctx.clock->wall_ns();
        PreparedFrame p = reserve_on_target(frame, *target, batch_wall_ns);
        if (p.outcome == Attempt::Backpressured) {
            if (!deadline)
                deadline = std::min(not_after_ns, rt::NodeClock::deadline_after(ctx.clock->monotonic_ns(),
                                                                                streams::kPacketCreditBudget));
            // What is reserved leaves before the wait: the receiver's answer to it may be the room.
            auto [n, error] = co_await flush_framed(ctx, *scratch, subscriber);
            left += n;
            if (error) co_return std::unexpected(std::move(*error));
            turn.reset();  // the others' packets may leave while this one waits
            batch_begun = false;
            if (auto failed = failed_subscriber(ctx, subscriber)) co_return std::unexpected(std::move(*failed));
            if (!co_await wait_for_room(ctx, watch.session, stream_id, watch.room, *deadline, in_line, delay))
                co_return backpressured(stream_id);
            continue;
        }
        // Reserved: the next frame waits afresh.
        in_line.reset();
        delay = streams::kInitialBackoff;
        deadline.reset();
        (*scratch).frames.push_back(std::move(frame));
        pending.push_back(std::move(p));
        ++i;
        if (pending.size() >= burst) {
            auto [n, error] = co_await flush_framed(ctx, *scratch, subscriber);
            left += n;
            if (error) co_return std::unexpected(std::move(*error));
            turn.reset();  // the senders of the stream take turns a batch at a time
            batch_begun = false;
        }
    }
    auto [n, error] = co_await flush_framed(ctx, *scratch, subscriber);
    (void)n;
    if (error) co_return std::unexpected(std::move(*error));
    co_return FrameOutcome::Sent;
}

namespace {

Result<void, AdapterError> delivered_or_error(Result<FrameOutcome, AdapterError> r, uint64_t subscriber) {
    if (!r) return std::unexpected(std::move(r.error()));
    if (*r == FrameOutcome::NoSession)
        return std::unexpected(
            AdapterError::no_session(fmt::format("publish: no session for subscriber {:#x}", subscriber)));
    return {};
}

}  // namespace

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

namespace {

// The lists of prepared copies that fan-outs finished with, a few per thread. A list for a chunk of
// subscribers is beyond the allocator's per-thread cache (200 bytes a copy), and one allocated afresh
// for every publish regrew the heap, a system call, about every time it was freed.
using SpareReadyLists = ThreadSpares<std::vector<PreparedFrame>, 4>;

std::vector<PreparedFrame> take_ready_list(size_t room) {
    std::vector<PreparedFrame> list = SpareReadyLists::take().value_or(std::vector<PreparedFrame>{});
    list.reserve(room);
    return list;
}

void give_back_ready_list(std::vector<PreparedFrame> list) {
    list.clear();  // what a copy still holds goes back here
    if (list.capacity() <= Transport::kSendBatch) SpareReadyLists::give_back(std::move(list));
}

}  // namespace

rt::Task<std::vector<Result<void, AdapterError>>> fan_out_frame(const PublishSendContext& ctx,
                                                                std::span<const Bytes> events,
                                                                std::span<const uint64_t> subscribers,
                                                                uint64_t channel_hash, uint64_t stream_id,
                                                                bool reliable, uint32_t max_inflight) {
    std::vector<Result<void, AdapterError>> out;
    out.reserve(subscribers.size());
    const uint64_t payload = publish_frame_payload(events);
    if (payload > kMaxPayload) {
        for (size_t i = 0; i < subscribers.size(); ++i)
            out.push_back(connection_error(fmt::format(
                "publish: frame payload of {} bytes exceeds the packet limit of {} bytes", payload, kMaxPayload)));
        co_return out;
    }
    const PublishFrame frame = PublishFrame::of(ctx, events, channel_hash, stream_id, reliable);
    const size_t chunk = std::min<size_t>(std::max<uint32_t>(1, max_inflight), Transport::kSendBatch);
    // Sized once for the largest chunk: growing them copy by copy cost a fan-out four allocations per
    // doubling, more than the subscribers' sealed packets.
    const size_t room = std::min(chunk, subscribers.size());
    std::vector<PreparedFrame> ready = take_ready_list(room);
    std::vector<size_t> index;  // out[] position of each ready frame
    std::vector<Bytes> datagrams;
    std::vector<platform::SocketAddr> targets;
    index.reserve(room);
    datagrams.reserve(room);
    targets.reserve(room);
    for (size_t begin = 0; begin < subscribers.size(); begin += chunk) {
        const size_t end = std::min(subscribers.size(), begin + chunk);
        ready.clear();
        index.clear();
        datagrams.clear();
        targets.clear();
        for (size_t i = begin; i < end; ++i) {
            auto p = prepare_publish_frame(ctx, frame, subscribers[i]);
            if (!p) {
                out.push_back(std::unexpected(std::move(p.error())));
            } else if (p->outcome == Attempt::NoSession) {
                out.push_back(delivered_or_error(FrameOutcome::NoSession, subscribers[i]));
            } else if (p->outcome == Attempt::Backpressured) {
                out.push_back(backpressured(stream_id));
            } else {
                out.push_back(Result<void, AdapterError>{});
                index.push_back(out.size() - 1);
                datagrams.push_back(p->datagram);
                targets.push_back(p->to);
                ready.push_back(std::move(*p));
            }
        }
        // A failed datagram fails its subscriber alone; the sends go on with the next one.
        size_t done = 0;
        while (done < ready.size()) {
            auto sent =
                co_await ctx.transport->send_batch(std::span<const Bytes>(datagrams).subspan(done),
                                                   std::span<const platform::SocketAddr>(targets).subspan(done));
            const uint64_t now = ctx.clock->wall_ns();
            for (size_t k = done; k < done + sent.sent; ++k) complete_publish_frame(ctx, frame, ready[k], now);
            done += sent.sent;
            if (sent.error) {
                if (!settle_unsent_frame(ctx, frame, ready[done]))
                    out[index[done]] = connection_error("publish send failed: " + sent.error->to_string());
                ++done;
            }
        }
    }
    give_back_ready_list(std::move(ready));
    co_return out;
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
