#include "zere/streams/send.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detail/throw_error.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/invariant.hpp"
#include "zere/node/node.hpp"
#include "zere/node/receive_slots.hpp"
#include "zere/node/routing.hpp"
#include "zere/node/streams.hpp"
#include "zere/streams/control.hpp"
#include "zere/streams/credit.hpp"
#include "zere/streams/pacing.hpp"
#include "zere/streams/path_room.hpp"
#include "zere/wire/crypto_workers.hpp"
#include "zere/wire/outbound.hpp"

namespace qel::zere::streams {

using namespace std::chrono_literals;

namespace {

using SendResult = Result<void, StreamSendError>;

SendResult fail(StreamSendError e) { return std::unexpected(std::move(e)); }

// The node's peer-failure board, when the context has one.
std::shared_ptr<const peers::PeerFailures> failure_board(const StreamSendContext& ctx) {
    return ctx.peers ? ctx.peers->peer_failures : nullptr;
}

// A send waiting on a peer holds this while it waits, so that the liveness probe watches the peer and
// finds it dead fast; none while nothing waits (the hot path takes no lock for it).
std::optional<peers::PeerFailures::Interest> wait_interest(const StreamSendContext& ctx, uint64_t peer) {
    if (!ctx.peers || !ctx.peers->peer_failures) return std::nullopt;
    return peers::PeerFailures::interest(ctx.peers->peer_failures, peer);
}

enum class Reserve { Reserved, Backpressure, NotFound };

struct Reservation {
    Reserve outcome = Reserve::NotFound;
    std::shared_ptr<StreamState> stream;
    uint64_t sequence = 0;
};

ReliableStream* reliable_mode(StreamState& s) {
    return s.reliable ? static_cast<ReliableStream*>(s.reliability.get()) : nullptr;
}

// One packet's reservation: ordinal check, reliable room, credit (unless the batch paid for all its
// packets up front), then the sequence.
Reservation reserve_send(Session& session, const StreamHandle& h, uint32_t cost, uint64_t now_wall, bool prepaid,
                         CreditLedger* ledger) {
    Reservation r;
    r.stream = session.streams().get(h.stream_id);
    if (!r.stream || r.stream->ordinal != h.ordinal) return r;
    StreamState& s = *r.stream;
    if (!take_reliable_slot(r.stream, ledger)) {
        r.outcome = Reserve::Backpressure;
        return r;
    }
    if (s.tx_window != 0 && !prepaid) {
        uint32_t credit = s.tx_credit_remaining.load(std::memory_order_acquire);
        for (;;) {
            if (credit < cost) {
                s.backpressure_events.fetch_add(1, std::memory_order_relaxed);
                give_back_reliable_slot(s);
                r.outcome = Reserve::Backpressure;
                return r;
            }
            if (s.tx_credit_remaining.compare_exchange_weak(credit, credit - cost, std::memory_order_acq_rel)) break;
        }
        s.tx_bytes_sent.fetch_add(cost, std::memory_order_acq_rel);
    }
    s.touch(now_wall);
    r.sequence = s.tx_seq.fetch_add(1, std::memory_order_acq_rel);
    r.outcome = Reserve::Reserved;
    return r;
}

// Not connected; when the handle's incarnation gave up, the error says which of its accepted events
// were not confirmed delivered.
StreamSendError gone(Session& session, const StreamHandle& h) {
    if (auto report = session.streams().give_up_report(h.stream_id, h.ordinal))
        return StreamSendError{StreamSendError::Kind::NotConnected, report->to_string(), 0, 0};
    return StreamSendError::not_connected();
}

// Gives the sequence back when nothing took a later one meanwhile.
void roll_back_sequence(Session& session, const StreamHandle& h, uint64_t seq) {
    auto s = session.streams().get(h.stream_id);
    if (!s || s->ordinal != h.ordinal) return;
    uint64_t expected = seq + 1;
    s->tx_seq.compare_exchange_strong(expected, seq, std::memory_order_acq_rel);
}

// Packets of up to this many events stay in flight as references to their events; larger ones as
// their frame (one buffer instead of a reference per event).
constexpr size_t kReferencedEvents = 8;

// What a reliable stream keeps of a sent packet for its resends: `framed` when the send framed it,
// else the events themselves.
StreamPacket in_flight_packet(uint64_t sequence, Bytes framed, std::span<const Bytes> events, uint8_t flags,
                              uint64_t first_event) {
    StreamPacket packet{sequence, Bytes(), {}, flags};
    if (framed.empty()) {
        packet.events.assign(events.begin(), events.end());
    } else {
        packet.framed = std::move(framed);
        packet.framed_events = static_cast<uint32_t>(events.size());
    }
    packet.first_event = first_event;
    return packet;
}

// A packet holding its reservation, waiting to leave with the others of its batch: sealed already
// (`wire`), or, when it is large, only framed, to be sealed with the others of its batch at once on
// the crypto workers (`wire` empty until then).
struct PendingPacket {
    std::shared_ptr<StreamState> stream;
    uint64_t sequence = 0;
    Bytes wire;    // what leaves (the sealed packet, behind the session's route header when it has one)
    Bytes framed;  // the payload as framed for sealing, kept in flight for a reliable stream
    std::span<const Bytes> events;
    uint32_t cost = 0;
    bool holds_slot = false;
    uint8_t flags = 0;
    StreamCreditGuard guard;
    // When its system call began (a reliable stream's clock), recorded as its send time: the packets
    // are recorded in flight only once the whole flush is out (which may wait out a full device queue,
    // or a busy processor), and a later stamp would make their round trips read short.
    std::optional<Clock::time_point> left_at;
};

// Payloads from this size on are sealed in batches (the crypto workers share batches of such
// packets); smaller ones are sealed at once, as a lone small message needs no hand-over.
constexpr size_t kBatchSealPayload = CryptoWorkers::kMinPacketBytes;

// Large packets are sealed in turns of kSealTurn (send.hpp): a turn is handed to the workers as soon as
// its packets are framed, while the sender frames the next ones, and at the flush each turn leaves
// once sealed. A call holds at most kTurnsAhead turns (a flush is at most Transport::kSendBatch
// packets); a flush with more, or with fewer than kOverlapFrom large packets, is sealed whole before
// it leaves.
constexpr size_t kTurnsAhead = 8;
struct TurnSet;

struct CallState {
    bool may_wait = false;
    // The bound of the whole call's credit waits (monotonic ns; send_blocking's deadline), and what a
    // wait that reaches it says.
    uint64_t not_after_ns = UINT64_MAX;
    const std::string* deadline_text = nullptr;
    // The whole batch's credit was taken before its first packet (see send_on_stream).
    bool prepaid = false;
    uint64_t sent_cost = 0;    // credit of the packets that left
    uint64_t sent_events = 0;  // events of the batch that left
    // Sealed packets not sent yet: they leave together, in order, before any wait and at the end.
    std::vector<PendingPacket> pending;
    // The turns of pending[0, kSealTurn * kTurnsAhead) handed to the workers (made at the first turn a
    // call hands over, kept for its later flushes); last, so that their workers are done before the
    // packets they read go.
    std::unique_ptr<TurnSet> turns;
};

// Takes `total` bytes of credit at once, or nothing (then a back-pressure event is counted).
bool take_batch_credit(StreamState& s, uint64_t total) {
    uint32_t credit = s.tx_credit_remaining.load(std::memory_order_acquire);
    for (;;) {
        if (credit < total) {
            s.backpressure_events.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        if (s.tx_credit_remaining.compare_exchange_weak(credit, credit - static_cast<uint32_t>(total),
                                                        std::memory_order_acq_rel))
            break;
    }
    s.tx_bytes_sent.fetch_add(total, std::memory_order_acq_rel);
    return true;
}

// True when an attempt on `h` refused for room may pass now: the stream's credit covers `cost` (the
// refused packet's) and a reliable stream's window takes one more packet. Also true when there is
// nothing left to wait for (the session stopped, the incarnation is gone, the node failed the peer):
// the next look then fails at once.
bool room_for(Session& session, const StreamHandle& h, uint32_t cost, const peers::PeerFailures* board) {
    if (!session.active()) return true;
    if (board && board->failure_of(h.peer_node_id)) return true;
    auto s = session.streams().get(h.stream_id);
    if (!s || s->ordinal != h.ordinal) return true;
    if (s->awaiting_peer_close.load(std::memory_order_acquire)) return false;
    if (s->tx_window != 0 && s->tx_credit_remaining.load(std::memory_order_acquire) < cost) return false;
    if (ReliableStream* r = reliable_mode(*s)) {
        std::lock_guard lock(s->mutex);
        return r->can_send();
    }
    return true;
}

// Sleeps until `until_ns`, or less once `h` has room for `cost` after a room notice of the session
// (`room`, registered before the refused attempt). The notice fires for a grant or an acknowledgement
// on any stream of the session, and for the node's failure of the peer (watch_peer_failures); one that
// brings this stream no room sleeps on to the same end, so a retry is spent only on a look that can
// pass.
rt::Task<void> sleep_until_room(std::shared_ptr<rt::NodeClock> clock, uint64_t until_ns,
                                std::shared_ptr<Session> session, StreamHandle h, uint32_t cost, rt::Notified room,
                                std::shared_ptr<const peers::PeerFailures> board) {
    std::optional<rt::Notified> next(std::move(room));
    for (;;) {
        rt::Notified notice = std::move(*next);
        const bool woken = co_await sleep_until_or(clock, until_ns, std::move(notice));
        if (!woken) break;
        // Registered before the look, so that room made right after it still ends the sleep.
        next.emplace(session->streams().send_room().notified());
        if (room_for(*session, h, cost, board.get())) break;
    }
}

// One back-off step of a credit wait inside a batch: the stall error at the deadline (the call's own
// text when the call's bound is the one reached), otherwise a sleep of `delay` (never past the
// deadline) cut short once the stream has room for `cost`, after which `delay` doubles up to the
// maximum.
rt::Task<SendResult> wait_for_room_step(const StreamSendContext& ctx, const std::shared_ptr<Session>& session,
                                        const StreamHandle& h, uint32_t cost, uint64_t deadline_ns,
                                        const CallState& call, std::chrono::milliseconds& delay, rt::Notified room) {
    const uint64_t now = ctx.clock->monotonic_ns();
    if (now >= deadline_ns) {
        const bool call_bound = call.deadline_text && deadline_ns >= call.not_after_ns;
        co_return fail(StreamSendError::transport(call_bound ? *call.deadline_text : std::string(kCreditStalled)));
    }
    const uint64_t until = std::min(rt::NodeClock::deadline_after(now, delay), deadline_ns);
    co_await sleep_until_room(ctx.clock, until, session, h, cost, std::move(room), failure_board(ctx));
    delay = std::min(delay * 2, kMaxBackoff);
    co_return SendResult{};
}

// One back-off step of a wait for the scheduler's queue: the stall error at the deadline, otherwise a
// sleep of `delay` cut short by `notice` (the session's room notice: its stop, a grant or
// acknowledgement on it, or the node's failure of the peer), after which `delay` doubles up to the
// maximum.
rt::Task<SendResult> wait_for_queue_step(const std::shared_ptr<rt::NodeClock>& clock, uint64_t deadline_ns,
                                         const CallState& call, std::chrono::milliseconds& delay, rt::Notified notice) {
    if (clock->monotonic_ns() >= deadline_ns) {
        const bool call_bound = call.deadline_text && deadline_ns >= call.not_after_ns;
        co_return fail(StreamSendError::transport(call_bound ? *call.deadline_text : std::string(kCreditStalled)));
    }
    co_await sleep_or_room(clock, delay, std::move(notice));
    delay = std::min(delay * 2, kMaxBackoff);
    co_return SendResult{};
}

// The framed packets of call.pending[from, to) (those not sealed yet) as one batch for the sealer, with
// where each came from; at most N.
template <size_t N>
struct SealTurn {
    std::array<PacketBuilder::FramedPacket, N> batch;
    std::array<size_t, N> at{};
    std::array<Result<Bytes, PacketError>, N> out;
    size_t n = 0;
    std::optional<PooledBuilder> builder;
    // Last: a turn given up before its end (its task destroyed) waits here for the workers before the
    // batch, the results and the builder they use go.
    CryptoWorkers::Started started;

    // Collects the framed packets of [from, to); at most N. Returns where it stopped.
    size_t collect(const StreamHandle& h, const CallState& call, size_t from, size_t to) {
        n = 0;
        size_t i = from;
        for (; i < to && n < batch.size(); ++i) {
            const PendingPacket& p = call.pending[i];
            if (!p.wire.empty()) continue;
            // A packet of one event is sealed from the event itself (it has no frame).
            const Bytes* event = p.framed.empty() && p.events.size() == 1 ? &p.events[0] : nullptr;
            batch[n] = PacketBuilder::FramedPacket{
                h.stream_id, p.sequence, p.framed.span(), static_cast<uint16_t>(p.events.size()), p.flags, 0, event};
            at[n++] = i;
        }
        return i;
    }
    // Puts the sealed packets in their places, behind the session's route header when it has one.
    SendResult place(Session& session, CallState& call) {
        for (size_t k = 0; k < n; ++k) {
            if (!out[k]) return fail(StreamSendError::transport(out[k].error().to_string()));
            call.pending[at[k]].wire = relay::outbound(session, std::move(*out[k]));
        }
        n = 0;
        return SendResult{};
    }
    // Hands the collected packets to the workers.
    void start(Session& session) {
        if (n == 0) return;
        builder.emplace(session.pool().acquire());
        if (!builder->on_loan()) QEL_BUG("BUG: PooledBuilder used after drop");
        started = (*builder)->start_seal_framed_batch(std::span(batch.data(), n), std::span(out.data(), n));
    }
    // Waits for the workers (running what none took) and places the packets.
    SendResult finish(Session& session, CallState& call) {
        started.finish();
        builder.reset();
        return place(session, call);
    }
};

struct TurnSet {
    std::array<SealTurn<kSealTurn>, kTurnsAhead> turns;
    size_t started = 0;  // turns [0, started) were handed over, pending[0, started * kSealTurn)
};

// Hands the last kSealTurn pending packets to the workers when they are the next whole turn, all of them
// framed and large (called as each large packet joins pending).
void seal_ahead(Session& session, const StreamHandle& h, CallState& call) {
    const size_t size = call.pending.size();
    if (size % kSealTurn != 0 || size > kSealTurn * kTurnsAhead) return;
    if (CryptoWorkers::shared().helpers() == 0) return;
    const size_t t = size / kSealTurn - 1;
    if (!call.turns) {
        // Only a batch of at least two turns is worth the hand-over; the first turn waits for the second.
        if (t == 0) return;
        call.turns = std::make_unique<TurnSet>();
    }
    TurnSet& set = *call.turns;
    while (set.started <= t) {
        SealTurn<kSealTurn>& turn = set.turns[set.started];
        const size_t from = set.started * kSealTurn;
        (void)turn.collect(h, call, from, from + kSealTurn);
        turn.start(session);
        ++set.started;
    }
}

// Seals the pending packets of [from, to) that are only framed, in batches (consecutive session
// counters in the batch's order, the sealing shared among the crypto workers), and puts each behind the
// session's route header when it has one. A packet that cannot be sealed fails before anything of the
// range leaves.
SendResult seal_pending(Session& session, const StreamHandle& h, CallState& call, size_t from, size_t to) {
    SealTurn<PacketBuilder::kSealBatchMax> turn;
    size_t i = from;
    while (i < to) {
        i = turn.collect(h, call, i, to);
        if (turn.n == 0) break;
        {
            PooledBuilder builder = session.pool().acquire();
            if (!builder.on_loan()) QEL_BUG("BUG: PooledBuilder used after drop");
            builder->seal_framed_batch(std::span(turn.batch.data(), turn.n), std::span(turn.out.data(), turn.n));
        }
        if (auto placed = turn.place(session, call); !placed) return placed;
    }
    return SendResult{};
}

// Sends call.pending[from, to) (sealed), adding what left to `sent`; false when not all of it left
// (`error` then holds why, when it was an error).
rt::Task<bool> send_range(const StreamSendContext& ctx, const SocketAddr& addr, CallState& call, size_t from, size_t to,
                          size_t& sent, std::optional<platform::OsError>& error) {
    std::array<Bytes, kSealTurn> few;
    std::vector<Bytes> many;
    std::span<const Bytes> wires;
    if (to - from <= few.size()) {
        for (size_t i = from; i < to; ++i) few[i - from] = call.pending[i].wire;
        wires = std::span<const Bytes>(few.data(), to - from);
    } else {
        many.reserve(to - from);
        for (size_t i = from; i < to; ++i) many.push_back(call.pending[i].wire);
        wires = many;
    }
    if (const auto& s = call.pending[from].stream; s && s->reliable) {
        std::optional<Clock::time_point> now;
        {
            std::lock_guard lock(s->mutex);
            if (ReliableStream* r = reliable_mode(*s)) now = r->clock_now();
        }
        for (size_t i = from; i < to; ++i) call.pending[i].left_at = now;
    }
    auto out = co_await ctx.transport->send_batch(wires, std::span<const SocketAddr>(&addr, 1));
    sent += out.sent;
    error = out.error;
    co_return out.sent == to - from;
}

// Sends the pending packets in as few system calls as the socket allows, then records those that left
// as sent (in flight for a reliable stream). Those that did not leave give back their reservation, the
// latest first, so that their sequences return when nothing took a later one.
rt::Task<SendResult> flush_pending(const StreamSendContext& ctx, const std::shared_ptr<Session>& session,
                                   const SocketAddr& addr, const StreamHandle& h, CallState& call) {
    if (call.pending.empty()) co_return SendResult{};
    const size_t count = call.pending.size();
    size_t framed = 0;
    for (const PendingPacket& p : call.pending) framed += p.wire.empty() ? 1 : 0;
    const bool ahead = call.turns && call.turns->started > 0;
    const bool overlap =
        count <= kSealTurn * kTurnsAhead && CryptoWorkers::shared().helpers() > 0 && (ahead || framed >= kOverlapFrom);
    size_t sent = 0;
    std::optional<platform::OsError> error;
    SendResult outcome;
    if (!overlap) {
        // Sealed whole (with what was handed over ahead), then sent.
        if (ahead) {
            for (size_t t = 0; t < call.turns->started; ++t)
                if (auto placed = call.turns->turns[t].finish(*session, call); !placed && outcome)
                    outcome = std::move(placed);
            call.turns->started = 0;
        }
        if (outcome) outcome = seal_pending(*session, h, call, 0, count);
        if (outcome) (void)co_await send_range(ctx, addr, call, 0, count, sent, error);
    } else {
        if (!call.turns) call.turns = std::make_unique<TurnSet>();
        TurnSet& set = *call.turns;
        const size_t turns = (count + kSealTurn - 1) / kSealTurn;
        // A turn not handed over yet (the last, partial one, or all of a flush that came at once) is
        // handed over now; the first, when nothing runs ahead of it, is sealed here.
        if (set.started == 0) {
            outcome = seal_pending(*session, h, call, 0, std::min(count, kSealTurn));
            set.started = 1;
        }
        for (size_t t = 0; outcome && t < turns; ++t) {
            if (t + 1 < turns && set.started == t + 1) {
                SealTurn<kSealTurn>& next = set.turns[t + 1];
                const size_t from = (t + 1) * kSealTurn;
                (void)next.collect(h, call, from, std::min(count, from + kSealTurn));
                next.start(*session);
                set.started = t + 2;
            }
            if (auto placed = set.turns[t].finish(*session, call); !placed) {
                outcome = std::move(placed);
                break;
            }
            const size_t from = t * kSealTurn;
            if (!co_await send_range(ctx, addr, call, from, std::min(count, from + kSealTurn), sent, error)) break;
        }
        // What was handed over and did not leave is waited for before its packets are given back.
        for (size_t t = 0; t < set.started; ++t) {
            set.turns[t].started.finish();
            set.turns[t].builder.reset();
            set.turns[t].n = 0;
        }
        set.started = 0;
    }
    for (size_t i = 0; i < sent; ++i) {
        PendingPacket& p = call.pending[i];
        p.guard.disarm();
        const uint64_t first_event = p.stream->tx_events_accepted.fetch_add(p.events.size(), std::memory_order_acq_rel);
        if (p.holds_slot) {
            // The sealed bytes are not kept: a resend is sealed afresh (a new counter).
            StreamPacket packet = in_flight_packet(p.sequence, std::move(p.framed), p.events, p.flags, first_event);
            if (p.stream == call.pending.front().stream) packet.left_at = p.left_at;
            const bool first_in_flight = record_in_flight(*session, p.stream, h.stream_id, std::move(packet));
            if (first_in_flight && ctx.in_flight_wake) ctx.in_flight_wake->notify_one();
        }
        call.sent_cost += p.cost;
        call.sent_events += p.events.size();
    }
    for (size_t i = call.pending.size(); i-- > sent;) {
        PendingPacket& p = call.pending[i];
        if (p.holds_slot) give_back_reliable_slot(*p.stream);
        roll_back_sequence(*session, h, p.sequence);
    }
    call.pending.clear();  // the guards of packets that did not leave give their credit back here
    if (!outcome) co_return outcome;
    if (error) co_return fail(StreamSendError::transport("send failed: " + error->message));
    co_return SendResult{};
}

rt::Task<SendResult> send_packet_on_stream(const StreamSendContext& ctx, const std::shared_ptr<Session>& session,
                                           const SocketAddr& addr, const StreamHandle& h, std::span<const Bytes> events,
                                           size_t payload_len, CallState& call) {
    const uint32_t cost = packet_cost(payload_len);
    auto backoff = kInitialBackoff;
    const uint64_t deadline =
        std::min(rt::NodeClock::deadline_after(ctx.clock->monotonic_ns(), kPacketCreditBudget), call.not_after_ns);
    const uint8_t flags = h.config.reliable ? kFlagReliable : 0;
    std::optional<peers::PeerFailures::Interest> waiting_on_peer;
    for (;;) {
        // Registered before the attempt, so room made between a refusal and the wait is not missed
        // (nor a failure of the peer, which fires the same notice).
        std::optional<rt::Notified> room;
        if (call.may_wait) room.emplace(session->streams().send_room().notified());
        // A session the node's shutdown marked inactive (which wakes this wait) carries nothing more.
        if (!session->active()) co_return fail(StreamSendError::not_connected());
        // Nor does a peer the node failed, however much of the batch is left.
        if (auto failed = peer_failure(ctx, h.peer_node_id))
            co_return fail(StreamSendError::peer_failed(std::move(*failed)));
        Reservation r = reserve_send(*session, h, cost, ctx.clock->wall_ns(), call.prepaid,
                                     ctx.streams ? ctx.streams->credit_ledger.get() : nullptr);
        if (r.outcome == Reserve::NotFound) co_return fail(gone(*session, h));
        if (r.outcome == Reserve::Backpressure) {
            if (!call.may_wait) co_return fail(StreamSendError::backpressure());
            // What is sealed leaves before the wait: the receiver's answer to it may be the room.
            if (auto f = co_await flush_pending(ctx, session, addr, h, call); !f) co_return f;
            if (!waiting_on_peer) waiting_on_peer = wait_interest(ctx, h.peer_node_id);
            auto w = co_await wait_for_room_step(ctx, session, h, cost, deadline, call, backoff, std::move(*room));
            if (!w) co_return w;
            continue;
        }
        // A prepaid batch gives back what it did not send in one sum at its end.
        StreamCreditGuard guard(session, h.stream_id, h.ordinal, h.config.window_bytes == 0 || call.prepaid ? 0 : cost);
        const bool holds_slot = reliable_mode(*r.stream) != nullptr;

        const bool direct = !(h.config.scheduled && ctx.scheduler);
        if (direct && payload_len >= kBatchSealPayload) {
            // Large: framed now, sealed with the rest of its batch when the batch leaves (flush_pending).
            // One event (a bulk transfer's data) is not framed: it is sealed straight from its bytes,
            // and a reliable stream keeps a reference to it in flight instead of a frame.
            Bytes framed = events.size() == 1 ? Bytes() : frame_events(events);
            // A reliable stream keeps the frame in flight; a fire-and-forget one drops it once sealed.
            call.pending.push_back(PendingPacket{r.stream, r.sequence, Bytes(), std::move(framed), events, cost,
                                                 holds_slot, flags, std::move(guard)});
            seal_ahead(*session, h, call);
            call.may_wait = true;
            co_return SendResult{};
        }

        Bytes datagram;
        // A reliable stream keeps the packet in flight. A packet of many events keeps them as its
        // frame: they are framed once, into the buffer kept, and sealed from there (the cipher reads
        // the frame and writes the packet); a packet of a few keeps references to them instead.
        Bytes framed;
        {
            PooledBuilder builder = session->pool().acquire();
            if (!builder.on_loan()) QEL_BUG("BUG: PooledBuilder used after drop");
            if (holds_slot && events.size() > kReferencedEvents) framed = frame_events(events);
            auto built = !framed.empty() ? builder->seal_framed(h.stream_id, r.sequence, framed.span(),
                                                                static_cast<uint16_t>(events.size()), flags, 0)
                                         : builder->build(h.stream_id, r.sequence, events, flags);
            if (!built) {
                if (holds_slot) give_back_reliable_slot(*r.stream);
                roll_back_sequence(*session, h, r.sequence);
                co_return fail(StreamSendError::transport(built.error().to_string()));
            }
            datagram = std::move(*built);
        }

        if (direct) {
            // Direct sends leave in batches (flush_pending), in order, without a task hop per packet.
            Bytes wire = relay::outbound(*session, std::move(datagram));
            call.pending.push_back(PendingPacket{r.stream, r.sequence, std::move(wire), std::move(framed), events, cost,
                                                 holds_slot, flags, std::move(guard)});
            call.may_wait = true;
            co_return SendResult{};
        }

        enum class Outcome { Sent, QueueFull, Error } outcome = Outcome::Sent;
        std::string error;
        if (h.config.scheduled && ctx.scheduler) {
            QueuedPacket q{addr, relay::outbound(*session, datagram), h.stream_id, false};
            if (!ctx.scheduler->enqueue(std::move(q))) outcome = Outcome::QueueFull;
        } else {
            // Named, not a temporary of the co_await expression: g++ 12 may destroy such temporaries twice.
            Bytes wire = relay::outbound(*session, datagram);
            auto sent = co_await ctx.transport->send_to(std::move(wire), addr);
            if (!sent) {
                outcome = Outcome::Error;
                error = "send failed: " + sent.error().message;
            }
        }

        if (outcome == Outcome::Sent) {
            guard.disarm();
            const uint64_t first_event =
                r.stream->tx_events_accepted.fetch_add(events.size(), std::memory_order_acq_rel);
            if (holds_slot) {
                StreamPacket p = in_flight_packet(r.sequence, std::move(framed), events, flags, first_event);
                const bool first_in_flight = record_in_flight(*session, r.stream, h.stream_id, std::move(p));
                if (first_in_flight && ctx.in_flight_wake) ctx.in_flight_wake->notify_one();
            }
            call.may_wait = true;
            call.sent_cost += cost;
            call.sent_events += events.size();
            co_return SendResult{};
        }
        if (holds_slot) give_back_reliable_slot(*r.stream);
        roll_back_sequence(*session, h, r.sequence);
        if (outcome == Outcome::Error) co_return fail(StreamSendError::transport(std::move(error)));
        // Queue full: the guard gives the credit back at the end of this iteration.
        if (!call.may_wait) co_return fail(StreamSendError::backpressure());
        { StreamCreditGuard released = std::move(guard); }
        // The back-off ends at once when the session stops or the node fails the peer (both fire the
        // session's room notice; the next look then finds it inactive, or the failure).
        rt::Notified stop = session->streams().send_room().notified();
        if (!session->active()) co_return fail(StreamSendError::not_connected());
        if (!waiting_on_peer) waiting_on_peer = wait_interest(ctx, h.peer_node_id);
        auto w = co_await wait_for_queue_step(ctx.clock, deadline, call, backoff, std::move(stop));
        if (!w) co_return w;
    }
}

}  // namespace

rt::Task<bool> sleep_until_or(std::shared_ptr<rt::NodeClock> clock, uint64_t deadline_ns, rt::Notified notice) {
    auto ex = co_await boost::asio::this_coro::executor;
    // Both sides end through their values when they lose (nothing thrown); only a cancellation of
    // this task itself still ends it by throwing.
    auto sleep = clock->sleep_until_unless_cancelled(deadline_ns);
    auto wait = notice.wait_unless_cancelled();
    auto [order, sleep_ex, slept, notice_ex, woken] =
        co_await boost::asio::experimental::make_parallel_group(
            boost::asio::co_spawn(ex, std::move(sleep), boost::asio::deferred),
            boost::asio::co_spawn(ex, std::move(wait), boost::asio::deferred))
            .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
    if (order[0] == 0 && sleep_ex) std::rethrow_exception(sleep_ex);
    if (!(order[0] == 0 ? slept : (!notice_ex && woken)))
        boost::asio::detail::throw_error(boost::asio::error::operation_aborted, "co_await");
    co_return order[0] == 1;
}

rt::Task<void> sleep_or_room(std::shared_ptr<rt::NodeClock> clock, std::chrono::milliseconds delay, rt::Notified room) {
    const uint64_t deadline = rt::NodeClock::deadline_after(clock->monotonic_ns(), delay);
    (void)co_await sleep_until_or(std::move(clock), deadline, std::move(room));
}

rt::Task<Result<void, StreamSendError>> wait_for_credit_step(rt::NodeClock& clock, uint64_t deadline_ns,
                                                             std::chrono::milliseconds& delay,
                                                             std::chrono::milliseconds max_delay) {
    if (clock.monotonic_ns() >= deadline_ns) co_return fail(StreamSendError::transport(kCreditStalled));
    co_await clock.sleep(delay);
    delay = std::min(delay * 2, max_delay);
    co_return SendResult{};
}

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

std::optional<std::string> peer_failure(const StreamSendContext& ctx, uint64_t peer) {
    if (!ctx.peers || !ctx.peers->peer_failures) return std::nullopt;
    return ctx.peers->peer_failures->failure_of(peer);
}

void watch_peer_failures(const std::shared_ptr<peers::PeersComponent>& peers, std::shared_ptr<const void> owner) {
    if (!peers || !peers->peer_failures || !owner) return;
    // The table, not the component: the board lives in the component and keeps its listeners.
    std::weak_ptr<peers::PeerMap> table = peers->peers;
    peers->peer_failures->listen(std::move(owner), [table](const peers::PeerFailure& f) {
        auto live = table.lock();
        if (!live) return;
        auto session = live->with(f.peer, [](const peers::PeerInfo& p) { return p.session; });
        if (session && *session) (*session)->streams().send_room().notify_all();
    });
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

std::optional<std::vector<PacketSpan>> pack_events(std::span<const Bytes> events, size_t room) {
    std::vector<PacketSpan> out;
    PacketSpan cur;
    const size_t bound = std::min(room, kMaxPayload) + 1;
    for (size_t i = 0; i < events.size(); ++i) {
        const size_t n = events[i].size();
        // An event no packet can carry refuses the whole batch before anything leaves.
        if (n + 4 > kMaxPayload) return std::nullopt;
        if (cur.end == cur.begin || cur.payload_len + n + 4 < bound) {
            if (cur.end == cur.begin) cur.begin = cur.end = i;
            cur.end = i + 1;
            cur.payload_len += n + 4;
        } else {
            out.push_back(cur);
            cur = PacketSpan{i, i + 1, n + 4};
        }
    }
    if (cur.end > cur.begin) out.push_back(cur);
    return out;
}

rt::Task<size_t> pace_burst(std::shared_ptr<rt::NodeClock> clock, std::shared_ptr<StreamState> s, BurstBooking booking,
                            std::shared_ptr<Session> session) {
    uint64_t wait = 0;
    size_t burst = Transport::kSendBatch;
    if (!s) co_return burst;
    {
        std::lock_guard lock(s->mutex);
        if (auto* r = reliable_mode(*s); r && r->pacing_rate()) {
            burst = kPacedBurst;
            const uint64_t now = clock->monotonic_ns();
            if (booking == BurstBooking::AfterSend) {
                wait = r->pacing_wait_ns(now);
            } else if (!r->idle()) {
                wait = r->pacing_wait_ns(now);
                r->pacing_sent(now, burst * ReliableStream::kPacingPacketBytes);
            }
        }
    }
    if (wait >= kMinPacingSleepNs) {
        const uint64_t deadline = rt::NodeClock::deadline_after(clock->monotonic_ns(), std::chrono::nanoseconds(wait));
        // Registered before the check, so that a stop between the two still ends the sleep.
        rt::Notified stop = session->stopped().notified();
        if (session->active()) (void)co_await sleep_until_or(clock, deadline, std::move(stop));
    }
    co_return burst;
}

namespace {

// One attempt. `whole_batch`: a batch that fits the window needs credit for all its packets before the
// first leaves (the single-attempt send); otherwise only the first packet needs credit and the later
// ones wait for it (the retrying sends, which must not wait for a whole window to come back: credit
// returns a quarter window at a time). The waits of the later packets end by `not_after_ns` too (then
// with `deadline_text`). `first_cost`, when given, is set to the credit the first packet needs: what
// a refused retry waits for.
struct AttemptBound {
    uint64_t not_after_ns = UINT64_MAX;
    const std::string* deadline_text = nullptr;
    uint32_t* first_cost = nullptr;
};

rt::Task<Result<void, StreamSendError>> attempt_send(const StreamSendContext& ctx, const StreamHandle& h,
                                                     const std::vector<Bytes>& events, bool whole_batch,
                                                     AttemptBound bound = {}) {
    // A peer the node holds for failed is not sent to until it is heard again.
    if (auto failed = peer_failure(ctx, h.peer_node_id))
        co_return fail(StreamSendError::peer_failed(std::move(*failed)));
    auto peer = ctx.peers->peers->with(h.peer_node_id, [](const peers::PeerInfo& p) {
        return std::pair<SocketAddr, std::shared_ptr<Session>>(peers::path_addr(p.path), p.session);
    });
    // A session the node's shutdown marked inactive carries nothing more.
    if (!peer || !peer->second || !peer->second->active()) co_return fail(StreamSendError::not_connected());
    const SocketAddr addr = peer->first;
    std::shared_ptr<Session> session = peer->second;
    if (ctx.partitioned && ctx.partitioned->contains(addr)) co_return SendResult{};
    auto stream = session->streams().get(h.stream_id);
    if (!stream || stream->ordinal != h.ordinal) co_return fail(gone(*session, h));

    auto packets = pack_events(events, path_payload_room(session->streams(), addr, ctx.clock->monotonic_ns()));
    if (!packets) {
        size_t largest = 0;
        for (const auto& e : events) largest = std::max(largest, e.size());
        co_return fail(StreamSendError::transport(
            fmt::format("{}{} bytes; an event carries at most {} bytes", kEventTooLarge, largest, kMaxEventLen)));
    }
    if (packets->empty()) co_return SendResult{};
    if (bound.first_cost) *bound.first_cost = packet_cost(packets->front().payload_len);
    if (h.config.reliable) {
        // Until the peer confirmed the close of the incarnation before this one, nothing of this one
        // leaves (the peer might take it for the old one's duplicates).
        if (stream->awaiting_peer_close.load(std::memory_order_acquire))
            co_return fail(StreamSendError::backpressure());
        std::lock_guard lock(stream->mutex);
        if (!stream->reliability->can_send()) co_return fail(StreamSendError::backpressure());
    }

    CallState call;
    call.not_after_ns = bound.not_after_ns;
    call.deadline_text = bound.deadline_text;
    // The single attempt sends a batch that fits the window whole or not at all: its credit is taken
    // before anything leaves, so a full window answers back-pressure at once instead of sending part
    // of the batch and waiting for the rest. Otherwise the batch goes piecewise (its later packets
    // wait for credit), and a failure tells how many of its events left.
    uint64_t total = 0;
    for (const PacketSpan& p : *packets) total += packet_cost(p.payload_len);
    if (whole_batch && stream->tx_window != 0 && total <= stream->tx_window) {
        if (!take_batch_credit(*stream, total)) co_return fail(StreamSendError::backpressure());
        call.prepaid = true;
    }
    size_t burst = Transport::kSendBatch;
    for (size_t i = 0; i <= packets->size(); ++i) {
        SendResult r;
        if (i < packets->size()) {
            const PacketSpan& p = (*packets)[i];
            if (call.pending.empty() && h.config.reliable)
                burst = co_await pace_burst(ctx.clock, stream, BurstBooking::BeforeWait, session);
            r = co_await send_packet_on_stream(ctx, session, addr, h,
                                               std::span<const Bytes>(events).subspan(p.begin, p.end - p.begin),
                                               p.payload_len, call);
            if (r && call.pending.size() >= burst) r = co_await flush_pending(ctx, session, addr, h, call);
        } else {
            r = co_await flush_pending(ctx, session, addr, h, call);
        }
        if (!r) {
            // Packets sealed before the failure still leave, as they would have one by one.
            (void)co_await flush_pending(ctx, session, addr, h, call);
            if (call.prepaid && stream->ordinal == h.ordinal)
                stream->release_credit(static_cast<uint32_t>(total - call.sent_cost));
            StreamSendError e = std::move(r.error());
            e.accepted = call.sent_events;
            e.batch = events.size();
            co_return fail(std::move(e));
        }
    }
    session->set_last_send_ns(ctx.clock->wall_ns());
    co_return SendResult{};
}

}  // namespace

rt::Task<Result<void, StreamSendError>> send_on_stream(StreamSendContext ctx, StreamHandle h,
                                                       std::vector<Bytes> events) {
    co_return co_await attempt_send(ctx, h, events, true);
}

namespace {

// Attempts until one passes or fails otherwise than by back-pressure, at most `attempts` times, with a
// back-off after every refusal (5 ms doubling to 200 ms, never past `not_after_ns`). At `not_after_ns`
// the wait ends with back-pressure carrying `deadline_text`.
rt::Task<Result<void, StreamSendError>> retry_send(const StreamSendContext& ctx, const StreamHandle& h,
                                                   const std::vector<Bytes>& events, uint64_t attempts,
                                                   uint64_t not_after_ns, const std::string* deadline_text) {
    auto delay = kInitialBackoff;
    std::optional<peers::PeerFailures::Interest> waiting_on_peer;
    while (attempts-- > 0) {
        // The session's room notice, registered before the attempt: room that comes while this attempt
        // is refused ends the back-off sleep early.
        auto session = peer_session(ctx, h.peer_node_id);
        std::optional<rt::Notified> room;
        if (session) room.emplace(session->streams().send_room().notified());
        uint32_t first_cost = 0;
        auto r = co_await attempt_send(ctx, h, events, false, AttemptBound{not_after_ns, deadline_text, &first_cost});
        if (r || r.error().kind != StreamSendError::Kind::Backpressure) co_return r;
        const uint64_t now = ctx.clock->monotonic_ns();
        if (now >= not_after_ns) {
            StreamSendError e = StreamSendError::backpressure();
            if (deadline_text) e.message = *deadline_text;
            co_return fail(std::move(e));
        }
        const uint64_t until = std::min(rt::NodeClock::deadline_after(now, delay), not_after_ns);
        if (!waiting_on_peer) waiting_on_peer = wait_interest(ctx, h.peer_node_id);
        if (room)
            co_await sleep_until_room(ctx.clock, until, std::move(session), h, first_cost, std::move(*room),
                                      failure_board(ctx));
        else
            co_await ctx.clock->sleep_until(until);
        delay = std::min(delay * 2, kMaxBackoff);
    }
    co_return fail(StreamSendError::backpressure());
}

}  // namespace

rt::Task<Result<void, StreamSendError>> send_with_retry(StreamSendContext ctx, StreamHandle h,
                                                        std::vector<Bytes> events, uint64_t max_retries) {
    const uint64_t attempts = max_retries == UINT64_MAX ? UINT64_MAX : max_retries + 1;
    co_return co_await retry_send(ctx, h, events, attempts, UINT64_MAX, nullptr);
}

rt::Task<Result<void, StreamSendError>> send_blocking(StreamSendContext ctx, StreamHandle h,
                                                      std::vector<Bytes> events) {
    std::chrono::nanoseconds bound = ctx.call_deadline;
    if (bound.count() <= 0) bound = kDefaultBlockingDeadline;
    const uint64_t not_after = rt::NodeClock::deadline_after(ctx.clock->monotonic_ns(), bound);
    const std::string text = fmt::format(
        "{} of {} ms (stream {:#x} to peer {:#x}; the peer granted no credit back in that time: its reader "
        "takes nothing, or the peer does not answer)",
        kBlockingDeadline, std::chrono::duration_cast<std::chrono::milliseconds>(bound).count(), h.stream_id,
        h.peer_node_id);
    co_return co_await retry_send(ctx, h, events, UINT64_MAX, not_after, &text);
}

namespace {

// Takes the slot under the stream's mutex; the packets the stream then holds (0: refused).
uint64_t take_slot_locked(StreamState& s, ReliableStream& r) {
    std::lock_guard lock(s.mutex);
    const uint64_t used = r.in_flight_count() + r.reserved();
    if (used >= r.window()) return 0;
    if ((used + 1) * kMaxPacketCost > kStreamCreditCap) return 0;
    // Last: the session's window, which the reservation takes from.
    if (!r.reserve()) return 0;
    return used + 1;
}

}  // namespace

bool take_reliable_slot(StreamState& s) {
    ReliableStream* r = reliable_mode(s);
    if (!r) return true;
    if (s.awaiting_peer_close.load(std::memory_order_acquire)) return false;
    return take_slot_locked(s, *r) > 0;
}

bool take_reliable_slot(const std::shared_ptr<StreamState>& s, CreditLedger* ledger) {
    ReliableStream* r = reliable_mode(*s);
    if (!r) return true;
    if (s->awaiting_peer_close.load(std::memory_order_acquire)) return false;
    const uint64_t held = take_slot_locked(*s, *r);
    if (held == 0) return false;
    // The stream's mutex is not held here: the ledger comes first in the lock order.
    if (ledger && held > kUncountedHeldPackets && !ledger->hold(s, held)) {
        give_back_reliable_slot(*s);
        return false;
    }
    return true;
}

std::shared_ptr<rt::AsyncMutex> credit_line(StreamState& s) {
    std::lock_guard lock(s.mutex);
    if (!s.credit_line) s.credit_line = std::make_shared<rt::AsyncMutex>();
    return s.credit_line;
}

void give_back_reliable_slot(StreamState& s) {
    ReliableStream* r = reliable_mode(s);
    if (!r) return;
    std::lock_guard lock(s.mutex);
    r->unreserve();
}

bool record_in_flight(Session& session, const std::shared_ptr<StreamState>& stream, uint64_t stream_id,
                      StreamPacket packet) {
    auto live = session.streams().get(stream_id);
    std::lock_guard lock(stream->mutex);
    ReliableStream* r = reliable_mode(*stream);
    if (live != stream) {
        if (r) r->unreserve();
        return false;
    }
    const bool first_in_flight = !stream->reliability->has_in_flight();
    stream->reliability->on_send(std::move(packet));
    return first_in_flight;
}

rt::Task<Result<void, StreamSendError>> send_stream_packet(std::shared_ptr<Transport> transport,
                                                           std::shared_ptr<Session> session, SocketAddr to,
                                                           uint64_t stream_id, StreamPacket packet) {
    Bytes datagram;
    {
        PooledBuilder builder = session->pool().acquire();
        if (!builder.on_loan()) QEL_BUG("BUG: PooledBuilder used after drop");
        builder->set_channel_hint(packet.channel_hint);
        if (packet.origin_hash) builder->set_origin_hash(*packet.origin_hash);
        auto built = packet.framed.empty()
                         ? builder->build(stream_id, packet.sequence, packet.events, packet.flags)
                         : builder->seal_framed(stream_id, packet.sequence, packet.framed.span(),
                                                static_cast<uint16_t>(packet.framed_events), packet.flags, 0);
        // The pool resets the origin field on the next acquire, not the hint.
        builder->set_channel_hint(0);
        if (!built) co_return fail(StreamSendError::transport(built.error().to_string()));
        datagram = std::move(*built);
    }
    // Named, not a temporary of the co_await expression: g++ 12 may destroy such temporaries twice.
    Bytes wire = relay::outbound(*session, std::move(datagram));
    auto sent = co_await transport->send_to(std::move(wire), to);
    if (!sent) co_return fail(StreamSendError::transport("send failed: " + sent.error().message));
    co_return SendResult{};
}

}  // namespace qel::zere::streams
