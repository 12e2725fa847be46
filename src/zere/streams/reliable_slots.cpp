// A reliable stream's window slots, the record of its packets in flight, and the resend of a stored
// packet.
#include <memory>
#include <mutex>

#include "base/invariant.hpp"
#include "zere/streams/credit.hpp"
#include "zere/streams/send.hpp"
#include "zere/streams/send_call.hpp"
#include "zere/wire/outbound.hpp"

namespace qel::zere::streams {

namespace sending {

void roll_back_sequence(Session& session, const StreamHandle& h, uint64_t seq) {
    auto s = session.streams().get(h.stream_id);
    if (!s || s->ordinal != h.ordinal) return;
    uint64_t expected = seq + 1;
    s->tx_seq.compare_exchange_strong(expected, seq, std::memory_order_acq_rel);
}

}  // namespace sending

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
    ReliableStream* r = sending::reliable_mode(s);
    if (!r) return true;
    if (s.awaiting_peer_close.load(std::memory_order_acquire)) return false;
    return take_slot_locked(s, *r) > 0;
}

bool take_reliable_slot(const std::shared_ptr<StreamState>& s, CreditLedger* ledger) {
    ReliableStream* r = sending::reliable_mode(*s);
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
    ReliableStream* r = sending::reliable_mode(s);
    if (!r) return;
    std::lock_guard lock(s.mutex);
    r->unreserve();
}

bool record_in_flight(Session& session, const std::shared_ptr<StreamState>& stream, uint64_t stream_id,
                      StreamPacket packet) {
    return record_in_flight(session, stream, stream_id, std::span<StreamPacket>(&packet, 1));
}

bool record_in_flight(Session& session, const std::shared_ptr<StreamState>& stream, uint64_t stream_id,
                      std::span<StreamPacket> packets) {
    if (packets.empty()) return false;
    auto live = session.streams().get(stream_id);
    std::lock_guard lock(stream->mutex);
    ReliableStream* r = sending::reliable_mode(*stream);
    if (live != stream) {
        // Each packet held a reserved slot.
        if (r)
            for (size_t i = 0; i < packets.size(); ++i) r->unreserve();
        return false;
    }
    const bool first_in_flight = !stream->reliability->has_in_flight();
    for (StreamPacket& packet : packets) stream->reliability->on_send(std::move(packet));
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
        auto built = packet.framed.empty() ? builder->build(stream_id, packet.sequence, packet.events, packet.flags)
                                           : builder->seal_framed(stream_id, packet.sequence, packet.framed.span(),
                                                                  static_cast<uint16_t>(packet.framed_events),
                                                                  packet.flags, 0, packet.framed_tail.span());
        // The pool resets the origin field on the next acquire, not the hint.
        builder->set_channel_hint(0);
        if (!built) co_return sending::fail(StreamSendError::transport(built.error().to_string()));
        datagram = std::move(*built);
    }
    // Named, not a temporary of the co_await expression (see the g++ 12 note in runtime/runtime.hpp).
    Bytes wire = relay::outbound(*session, std::move(datagram));
    auto sent = co_await transport->send_to(std::move(wire), to);
    if (!sent) co_return sending::fail(StreamSendError::transport("send failed: " + sent.error().message));
    co_return sending::SendResult{};
}

}  // namespace qel::zere::streams
