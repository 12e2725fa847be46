// A send call's packets leaving together: sealed in batches (large ones on the crypto workers, in
// turns), sent in as few system calls as the socket takes, then recorded as sent or given back.
#include <algorithm>
#include <array>
#include <memory>
#include <optional>

#include "base/invariant.hpp"
#include "zere/node/streams.hpp"
#include "zere/streams/send.hpp"
#include "zere/streams/send_call.hpp"
#include "zere/wire/crypto_workers.hpp"
#include "zere/wire/outbound.hpp"

namespace qel::zere::streams::sending {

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

CallState::CallState() = default;
CallState::~CallState() = default;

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

namespace {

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
    std::array<Bytes, Transport::kSendBatch> few;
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

// Records what left of call.pending[0, sent): the packets that hold a reliable slot go in flight in
// runs of one stream, each run under one look-up of the stream and one hold of its lock rather than
// one a packet.
void record_sent(const StreamSendContext& ctx, Session& session, const StreamHandle& h, CallState& call, size_t sent) {
    constexpr size_t kRun = 16;
    std::array<StreamPacket, kRun> run;
    size_t n = 0;
    const std::shared_ptr<StreamState>* run_stream = nullptr;
    auto flush_run = [&] {
        if (n == 0) return;
        if (record_in_flight(session, *run_stream, h.stream_id, std::span(run.data(), n)) && ctx.in_flight_wake)
            ctx.in_flight_wake->notify_one();
        n = 0;
    };
    for (size_t i = 0; i < sent; ++i) {
        PendingPacket& p = call.pending[i];
        p.guard.disarm();
        const uint64_t first_event = p.stream->tx_events_accepted.fetch_add(p.events.size(), std::memory_order_acq_rel);
        if (p.holds_slot) {
            if (n == kRun || (n > 0 && *run_stream != p.stream)) flush_run();
            // The sealed bytes are not kept: a resend is sealed afresh (a new counter).
            run[n] = in_flight_packet(p.sequence, std::move(p.framed), p.events, p.flags, first_event);
            if (p.stream == call.pending.front().stream) run[n].left_at = p.left_at;
            run_stream = &p.stream;
            ++n;
        }
        call.sent_cost += p.cost;
        call.sent_events += p.events.size();
    }
    flush_run();
}

}  // namespace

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
        for (size_t t = 0; outcome && t < turns;) {
            // The turn after this one is with the workers while this one leaves.
            while (set.started < std::min(turns, t + 2)) {
                SealTurn<kSealTurn>& next = set.turns[set.started];
                const size_t from = set.started * kSealTurn;
                (void)next.collect(h, call, from, std::min(count, from + kSealTurn));
                next.start(*session);
                ++set.started;
            }
            // A turn that failed to seal leaves nothing of its own, nor of the turns after it.
            size_t end = sealed_turns_from(set.turns, t, std::min(turns, set.started));
            for (size_t k = t; k < end; ++k)
                if (auto placed = set.turns[k].finish(*session, call); !placed) {
                    outcome = std::move(placed);
                    end = k;
                }
            if (end == t) break;
            const size_t from = t * kSealTurn;
            if (!co_await send_range(ctx, addr, call, from, std::min(count, end * kSealTurn), sent, error)) break;
            t = end;
        }
        // What was handed over and did not leave is waited for before its packets are given back.
        for (size_t t = 0; t < set.started; ++t) {
            set.turns[t].started.finish();
            set.turns[t].builder.reset();
            set.turns[t].n = 0;
        }
        set.started = 0;
    }
    record_sent(ctx, *session, h, call, sent);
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

}  // namespace qel::zere::streams::sending
