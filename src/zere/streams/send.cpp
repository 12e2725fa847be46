// The send path of send.hpp: one packet's reservation and send, one attempt at a batch, and the
// retrying sends over it.
#include "zere/streams/send.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "base/invariant.hpp"
#include "zere/node/streams.hpp"
#include "zere/streams/credit.hpp"
#include "zere/streams/pacing.hpp"
#include "zere/streams/path_room.hpp"
#include "zere/streams/send_call.hpp"
#include "zere/wire/outbound.hpp"

namespace qel::zere::streams {

using namespace std::chrono_literals;

namespace sending {

namespace {

enum class Reserve { Reserved, Backpressure, NotFound };

struct Reservation {
    Reserve outcome = Reserve::NotFound;
    std::shared_ptr<StreamState> stream;
    uint64_t sequence = 0;
};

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

// Packets of up to this many events stay in flight as references to their events; larger ones as
// their frame (one buffer instead of a reference per event).
constexpr size_t kReferencedEvents = 8;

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

}  // namespace

rt::Task<SendResult> send_packet_on_stream(const StreamSendContext& ctx, const std::shared_ptr<Session>& session,
                                           const SocketAddr& addr, const StreamHandle& h, std::span<const Bytes> events,
                                           size_t payload_len, CallState& call) {
    const uint32_t cost = packet_cost(payload_len);
    auto backoff = kInitialBackoff;
    const uint64_t deadline =
        std::min(rt::NodeClock::deadline_after(ctx.clock->monotonic_ns(), kPacketCreditBudget), call.not_after_ns);
    const uint8_t flags = h.config.reliable ? kFlagReliable : 0;
    for (;;) {
        // Registered before the attempt, so room made between a refusal and the wait is not missed
        // (nor a failure of the peer, which fires the same notice).
        std::optional<rt::Notified> room;
        if (call.may_wait) room.emplace(session->streams().send_room().notified());
        // A session the node's shutdown marked inactive (which wakes this wait) carries nothing more.
        if (!session->active()) co_return fail(StreamSendError::not_connected());
        Reservation r = reserve_send(*session, h, cost, ctx.clock->wall_ns(), call.prepaid,
                                     ctx.streams ? ctx.streams->credit_ledger.get() : nullptr);
        if (r.outcome == Reserve::NotFound) co_return fail(gone(*session, h));
        if (r.outcome == Reserve::Backpressure) {
            if (!call.may_wait) co_return fail(StreamSendError::backpressure());
            // What is sealed leaves before the wait: the receiver's answer to it may be the room.
            if (auto f = co_await flush_pending(ctx, session, addr, h, call); !f) co_return f;
            // Nothing waits on a peer the node failed (the failure, which may come during the wait,
            // wakes it: it looks again here).
            if (auto failed = peer_failure(ctx, h.peer_node_id)) co_return fail(StreamSendError::peer_failed(*failed));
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
            // Named, not a temporary of the co_await expression (see the g++ 12 note in runtime/runtime.hpp).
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
        if (auto failed = peer_failure(ctx, h.peer_node_id)) co_return fail(StreamSendError::peer_failed(*failed));
        auto w = co_await wait_for_queue_step(ctx.clock, deadline, call, backoff, std::move(stop));
        if (!w) co_return w;
    }
}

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

// Attempts until one passes or fails otherwise than by back-pressure, at most `attempts` times, with a
// back-off after every refusal (5 ms doubling to 200 ms, never past `not_after_ns`). At `not_after_ns`
// the wait ends with back-pressure carrying `deadline_text`.
rt::Task<Result<void, StreamSendError>> retry_send(const StreamSendContext& ctx, const StreamHandle& h,
                                                   const std::vector<Bytes>& events, uint64_t attempts,
                                                   uint64_t not_after_ns, const std::string* deadline_text) {
    auto delay = kInitialBackoff;
    while (attempts-- > 0) {
        // The session's room notice, registered before the attempt: room that comes while this attempt
        // is refused ends the back-off sleep early.
        auto session = peer_session(ctx, h.peer_node_id);
        std::optional<rt::Notified> room;
        if (session) room.emplace(session->streams().send_room().notified());
        uint32_t first_cost = 0;
        auto r = co_await attempt_send(ctx, h, events, false, AttemptBound{not_after_ns, deadline_text, &first_cost});
        if (r || r.error().kind != StreamSendError::Kind::Backpressure) co_return r;
        // No back-off on a peer the node failed: the failure (which wakes the back-off too) ends it.
        if (auto failed = peer_failure(ctx, h.peer_node_id)) co_return fail(StreamSendError::peer_failed(*failed));
        const uint64_t now = ctx.clock->monotonic_ns();
        if (now >= not_after_ns) {
            StreamSendError e = StreamSendError::backpressure();
            if (deadline_text) e.message = *deadline_text;
            co_return fail(std::move(e));
        }
        const uint64_t until = std::min(rt::NodeClock::deadline_after(now, delay), not_after_ns);
        if (room)
            co_await sleep_until_room(ctx.clock, until, std::move(session), h, first_cost, std::move(*room),
                                      failure_board(ctx));
        else
            co_await ctx.clock->sleep_until(until);
        delay = std::min(delay * 2, kMaxBackoff);
    }
    co_return fail(StreamSendError::backpressure());
}

}  // namespace sending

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

rt::Task<Result<void, StreamSendError>> send_on_stream(StreamSendContext ctx, StreamHandle h,
                                                       std::vector<Bytes> events) {
    auto r = co_await sending::attempt_send(ctx, h, events, true);
    // Room refused on a failed peer says why no room will come.
    if (!r && r.error().kind == StreamSendError::Kind::Backpressure)
        if (auto failed = peer_failure(ctx, h.peer_node_id))
            co_return sending::fail(StreamSendError::peer_failed(*failed));
    co_return r;
}

rt::Task<Result<void, StreamSendError>> send_with_retry(StreamSendContext ctx, StreamHandle h,
                                                        std::vector<Bytes> events, uint64_t max_retries) {
    const uint64_t attempts = max_retries == UINT64_MAX ? UINT64_MAX : max_retries + 1;
    co_return co_await sending::retry_send(ctx, h, events, attempts, UINT64_MAX, nullptr);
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
    co_return co_await sending::retry_send(ctx, h, events, UINT64_MAX, not_after, &text);
}

}  // namespace qel::zere::streams
