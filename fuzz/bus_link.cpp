// The receive side of the encrypted UDP bus link after its handshake, over a sequence of datagrams:
// packet header parse, session id and handshake checks, heartbeat acceptance, the session's length,
// tag and replay checks with the framed events, then the per-stream delivery gate (reorder window and
// runs of sequences seen). Session keys are fixed by the harness, so it can seal packets as the peer.
//
// The input is a list of steps; each starts with a byte whose low two bits say what arrives:
//   0  a raw datagram (u16 length, bytes)
//   1  a data packet sealed by the peer: flags, stream id, sequence, up to 8 events (u16 length each),
//      then one byte of the sealed packet flipped when the step's bit 2 is set (position u16, mask u8)
//   2  a heartbeat of the peer
//   3  the previous datagram again (a replay)

#include <unordered_map>
#include <vector>

#include "base/bytes.hpp"
#include "bus/adapter/qel/inbound_sequence.hpp"
#include "crypto/session.hpp"
#include "fuzz_input.hpp"
#include "fuzz_target.hpp"
#include "zere/wire/protocol.hpp"
#include "zere/wire/session.hpp"

namespace fz_bus_link {

using namespace qel;

constexpr uint64_t kSessionId = 0x0F1E2D3C4B5A6978ull;

crypto::SessionKeys keys(bool ours) {
    crypto::SessionKeys k;
    for (size_t i = 0; i < 32; ++i) {
        const auto a = static_cast<uint8_t>(0x10 + i), b = static_cast<uint8_t>(0x80 + i);
        k.tx_key[i] = ours ? a : b;
        k.rx_key[i] = ours ? b : a;
        k.route_hop_tx[i] = ours ? a ^ 0xFF : b ^ 0xFF;
        k.route_hop_rx[i] = ours ? b ^ 0xFF : a ^ 0xFF;
    }
    k.session_id = kSessionId;
    return k;
}

struct Receiver {
    std::shared_ptr<zere::Session> session = zere::Session::create(keys(true), 4, true);
    std::unordered_map<uint64_t, bus::InboundSequence> streams;
    platform::SocketAddr peer = platform::SocketAddr::loopback_v4(5555);
    size_t delivered = 0;

    void handle(const Bytes& data) {
        auto p = zere::QelHeader::parse(data, peer);
        if (!p || p->header.session_id() != session->session_id() || p->header.is_handshake()) return;
        if (p->header.is_heartbeat()) {
            (void)session->accept_heartbeat(*p);
            return;
        }
        auto opened = session->accept_packet(*p);
        if (!opened) return;
        qel::fuzz::require(opened->events.size() <= opened->header.event_count());
        auto& gate = streams.try_emplace(opened->header.stream_id(), true, 256).first->second;
        if (gate.accept(opened->header.sequence())) delivered += opened->events.size();
    }
};

}  // namespace fz_bus_link

QEL_FUZZ_TARGET(bus_link) {
    using namespace fz_bus_link;
    qel::fuzz::FuzzInput in(data, size);
    Receiver rx;
    auto peer_keys = keys(false);
    zere::PacketBuilder peer(peer_keys.tx_key, kSessionId, 3, std::make_shared<std::atomic<uint64_t>>(0));
    Bytes last;
    for (int steps = 0; !in.empty() && steps < 64; ++steps) {
        const uint8_t step = in.u8();
        Bytes datagram;
        switch (step & 3) {
            case 0: datagram = Bytes::copy_from(in.piece16()); break;
            case 1: {
                const uint8_t flags = in.u8() & static_cast<uint8_t>(~(zere::kFlagHandshake | zere::kFlagHeartbeat));
                const uint64_t stream = in.u8();
                const uint64_t sequence = in.u16();
                std::vector<Bytes> events;
                for (size_t n = in.u8() % 9; n > 0 && !in.empty(); --n)
                    events.push_back(Bytes::copy_from(in.piece16()));
                auto built = peer.build(stream, sequence, events, flags);
                if (!built) continue;
                if (step & 4) {
                    auto bytes = built->to_vector();
                    bytes[in.u16() % bytes.size()] ^= in.u8();
                    datagram = Bytes(std::move(bytes));
                } else {
                    datagram = *built;
                }
                break;
            }
            case 2: datagram = peer.build_heartbeat_packet(); break;
            default: datagram = last; break;
        }
        rx.handle(datagram);
        last = datagram;
    }
    return 0;
}

QEL_FUZZ_SEEDS(bus_link) {
    using qel::fuzz::SeedWriter;
    const std::string_view event = R"({"e":1})";
    const std::span<const uint8_t> ev(reinterpret_cast<const uint8_t*>(event.data()), event.size());
    SeedWriter in_order(1);
    in_order.u8(0).u8(1).u16(0).u8(2).piece16(ev).piece16(ev);
    in_order.u8(1).u8(0).u8(1).u16(1).u8(1).piece16(ev);
    in_order.u8(2).u8(3);
    SeedWriter out_of_order(1);
    out_of_order.u8(0).u8(2).u16(5).u8(1).piece16(ev);
    out_of_order.u8(1).u8(0).u8(2).u16(1).u8(1).piece16(ev);
    out_of_order.u8(5).u8(0).u8(2).u16(2).u8(1).piece16(ev).u16(70).u8(0x40);
    return {in_order.take(), out_of_order.take(), SeedWriter(0).piece16(ev).take()};
}
