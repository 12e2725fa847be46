#include "zere/streams/control.hpp"

#include "base/le_bytes.hpp"
#include "runtime/sync.hpp"

#include <algorithm>

#include "zere/receive/dispatcher.hpp"
#include "zere/streams/credit.hpp"
#include "zere/wire/stream_table.hpp"

namespace qel::zere::streams {
namespace {

void put_u64(std::vector<uint8_t>& out, uint64_t v) { le::put(out, v); }

uint64_t get_u64(std::span<const uint8_t> b, size_t at) { return le::get<uint64_t>(b, at); }

Bytes pair_message(uint64_t a, uint64_t b) {
    std::vector<uint8_t> out;
    out.reserve(16);
    put_u64(out, a);
    put_u64(out, b);
    return Bytes(std::move(out));
}

}  // namespace

SelectiveAck SelectiveAck::of(uint64_t stream_id, uint64_t base_sequence, std::span<const SeqRange> held) {
    SelectiveAck ack{stream_id, base_sequence, {}};
    const size_t n = std::min(held.size(), kMaxAckRanges);
    ack.ranges.assign(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(n));
    if (ack.ranges.empty()) ack.ranges.push_back(SeqRange{base_sequence, base_sequence});
    return ack;
}

Bytes SelectiveAck::encode() const {
    std::vector<uint8_t> out;
    out.reserve(16 + 16 * ranges.size());
    put_u64(out, stream_id);
    put_u64(out, base_sequence);
    for (const SeqRange& r : ranges) {
        put_u64(out, r.start);
        put_u64(out, r.end);
    }
    return Bytes(std::move(out));
}

Bytes encode(const CreditGrant& m) { return pair_message(m.stream_id, m.consumed); }
Bytes encode(const StreamNack& m) { return pair_message(m.stream_id, m.missing); }

Bytes encode(const StreamReset& m) {
    std::vector<uint8_t> out;
    out.reserve(9);
    put_u64(out, m.stream_id);
    out.push_back(m.reason);
    return Bytes(std::move(out));
}

std::optional<CreditGrant> decode_credit_grant(std::span<const uint8_t> b) {
    if (b.size() != 16) return std::nullopt;
    return CreditGrant{get_u64(b, 0), get_u64(b, 8)};
}

std::optional<StreamNack> decode_nack(std::span<const uint8_t> b) {
    if (b.size() != 16) return std::nullopt;
    return StreamNack{get_u64(b, 0), get_u64(b, 8)};
}

std::optional<StreamReset> decode_stream_reset(std::span<const uint8_t> b) {
    if (b.size() != 9) return std::nullopt;
    return StreamReset{get_u64(b, 0), b[8]};
}

std::optional<SelectiveAck> decode_selective_ack(std::span<const uint8_t> b) {
    if (b.size() < 32 || b.size() > 16 + 16 * kMaxAckRanges || b.size() % 16 != 0) return std::nullopt;
    SelectiveAck ack{get_u64(b, 0), get_u64(b, 8), {}};
    for (size_t at = 16; at < b.size(); at += 16) ack.ranges.push_back(SeqRange{get_u64(b, at), get_u64(b, at + 8)});
    return ack;
}

// ---- the receiving side ------------------------------------------------------------------------------

namespace {

std::shared_ptr<Session> session_of(const ControlArmsContext& ctx, uint64_t node_id) {
    auto peer = ctx.peers->peers->get(node_id);
    return peer ? peer->session : nullptr;
}

// The live state of a stream that control messages may act on.
std::shared_ptr<StreamState> live_stream(Session& session, uint64_t stream_id) {
    if (session.streams().recently_closed(stream_id)) return nullptr;
    return session.streams().get(stream_id);
}

// Unacknowledged packets of a reliable stream; under its mutex.
size_t in_flight(const StreamState& s) {
    return static_cast<const ReliableStream*>(s.reliability.get())->in_flight_count();
}

class ControlArm final : public node::SubprotocolHandler {
public:
    ControlArm(std::shared_ptr<const ControlArmsContext> ctx, uint16_t id) : ctx_(std::move(ctx)), id_(id) {}
    void handle(const node::InboundEvent& event) override {
        handle_control_event(*ctx_, id_, event.from_node, event.bytes, event.sequence, event.packet_counter);
    }

private:
    std::shared_ptr<const ControlArmsContext> ctx_;
    uint16_t id_;
};

}  // namespace

void handle_control_event(const ControlArmsContext& ctx, uint16_t subprotocol_id, uint64_t from_node,
                          std::span<const uint8_t> event, uint64_t packet_sequence, uint64_t packet_counter) {
    ControlCounters& counters = *ctx.counters;
    std::shared_ptr<Session> session = session_of(ctx, from_node);
    if (!session) {
        bump(counters, ControlCounter::Ignored);
        return;
    }
    switch (subprotocol_id) {
        case kCreditGrantId: {
            auto m = decode_credit_grant(event);
            auto s = m ? live_stream(*session, m->stream_id) : nullptr;
            if (!s) break;
            bump(counters, ControlCounter::GrantsReceived);
            s->touch(session->streams().clock()->wall_ns());
            if (s->apply_grant(m->consumed) > 0) session->streams().send_room().notify_all();
            return;
        }
        case kNackId: {
            auto m = decode_nack(event);
            auto s = m ? live_stream(*session, m->stream_id) : nullptr;
            if (!s || m->missing >= s->tx_seq.load(std::memory_order_acquire)) break;
            bump(counters, ControlCounter::NacksReceived);
            std::vector<StreamPacket> again;
            {
                std::lock_guard lock(s->mutex);
                again = s->reliability->on_loss_report(m->missing, 0);
            }
            for (StreamPacket& p : again) ctx.resends->push({from_node, m->stream_id, std::move(p)});
            return;
        }
        case kStreamResetId: {
            auto m = decode_stream_reset(event);
            if (!m) break;
            bump(counters, ControlCounter::ResetsReceived);
            auto s = session->streams().get(m->stream_id);
            // A reset sealed before the first packet of the incarnation held here (a late copy, or a
            // resend overtaken on the path, of the close of an earlier one) leaves it open. It is
            // still confirmed: the peer ignores a confirmation it no longer waits for.
            const uint64_t first = s ? s->first_rx_counter.load(std::memory_order_acquire) : 0;
            if (first != 0 && packet_counter < first) {
                bump(counters, ControlCounter::Ignored);
                if (ctx.streams) queue_close_confirmation(*ctx.streams, from_node, m->stream_id, packet_sequence);
                return;
            }
            // A fetch opens its transfer stream on the session of the holder it asks, and only there:
            // a reset from any other peer (whose data at most made an implicit state, ordinal 0)
            // never reaches the fetch.
            if (s && s->ordinal != 0 && receive::is_transfer_stream(m->stream_id) && ctx.on_transfer_reset)
                ctx.on_transfer_reset(m->stream_id);
            session->streams().close(m->stream_id, !s || s->reliable);
            if (s && m->reason == static_cast<uint8_t>(ResetReason::RetransmitExhausted))
                ctx.peers->stream_give_ups->notify(
                    {from_node, m->stream_id, peers::GaveUpSide::Peer,
                     "the peer's stream gave up (this node acknowledged nothing for its give-up silence)"});
            // Confirmed whether or not a state was here: a repeated reset (the first confirmation was
            // lost) needs its answer as much as the first.
            if (ctx.streams) queue_close_confirmation(*ctx.streams, from_node, m->stream_id, packet_sequence);
            return;
        }
        case kSelectiveAckId: {
            auto m = decode_selective_ack(event);
            // The confirmation of a close of ours: looked at before the stream itself, which may be a
            // new incarnation waiting for it (or gone).
            if (m && m->base_sequence == 0 && m->ranges.size() == 1 && m->ranges[0].start == m->ranges[0].end &&
                session->streams().confirm_close(m->stream_id, m->ranges[0].start)) {
                bump(counters, ControlCounter::AcksReceived);
                return;
            }
            auto s = m ? live_stream(*session, m->stream_id) : nullptr;
            if (!s) break;
            if (s->reliable && m->base_sequence > s->tx_seq.load(std::memory_order_acquire)) {
                // The peer still expects an older incarnation's sequences.
                if (ctx.streams)
                    queue_reset(*ctx.streams, from_node, m->stream_id, static_cast<uint8_t>(ResetReason::Closed));
                break;
            }
            bump(counters, ControlCounter::AcksReceived);
            s->touch(session->streams().clock()->wall_ns());
            bool freed = false;
            std::vector<StreamPacket> again;
            {
                std::lock_guard lock(s->mutex);
                const size_t before = s->reliable ? in_flight(*s) : 0;
                s->reliability->on_ack_ranges(m->base_sequence, m->ranges);
                freed = s->reliable && in_flight(*s) < before;
                // Packets a timeout judged lost go again as soon as the acknowledgement made room
                // for them, before any new data (which waits until none is left to resend).
                if (freed) again = static_cast<ReliableStream*>(s->reliability.get())->take_resends();
            }
            for (StreamPacket& p : again) ctx.resends->push({from_node, m->stream_id, std::move(p)});
            if (freed) session->streams().send_room().notify_all();
            return;
        }
        default: break;
    }
    bump(counters, ControlCounter::Ignored);
}

void install_control_arms(receive::ReceiveComponent& receive, ControlArmsContext ctx) {
    auto shared = std::make_shared<const ControlArmsContext>(std::move(ctx));
    for (uint16_t id = kCreditGrantId; id <= kSelectiveAckId; ++id)
        receive.stream_control[id - kCreditGrantId].install(std::make_shared<ControlArm>(shared, id));
}

}  // namespace qel::zere::streams
