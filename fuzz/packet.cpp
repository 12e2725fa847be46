// The mesh packet header and the event framing of an opened payload, as the receive path applies them
// to every datagram that carries the packet magic. Mode byte 0: the input is the datagram. Mode 1: the
// input's pieces are events that a session's builder seals; the receiver's parse, open and framing must
// give them back unchanged.

#include <vector>

#include "base/bytes.hpp"
#include "fuzz_input.hpp"
#include "fuzz_target.hpp"
#include "zere/wire/protocol.hpp"

namespace fz_packet {

using namespace qel;
using namespace qel::zere;

const Key32 kKey = [] {
    Key32 k{};
    for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(0xA0 + i);
    return k;
}();
constexpr uint64_t kSession = 0x0123456789ABCDEFull;

void receive_datagram(const Bytes& datagram, const SessionCipher& cipher, const std::vector<Bytes>* expected) {
    auto pkt = QelHeader::parse(datagram, platform::SocketAddr::loopback_v4(4000));
    if (!pkt) {
        fuzz::require(expected == nullptr);
        return;
    }
    const auto& h = pkt->header;
    (void)h.is_handshake();
    (void)h.is_heartbeat();
    auto aad = h.aad();
    auto frames = parse_event_frames(pkt->payload, h.event_count());
    fuzz::require(frames.size() <= h.event_count());
    auto opened = cipher.open_packet(h.counter(), aad, pkt->payload);
    if (!opened) {
        fuzz::require(expected == nullptr);
        return;
    }
    auto events = parse_event_frames(*opened, h.event_count());
    if (expected) {
        fuzz::require(events.size() == expected->size());
        for (size_t i = 0; i < events.size(); ++i) {
            fuzz::require(events[i] == (*expected)[i]);
        }
    }
}

}  // namespace fz_packet

QEL_FUZZ_TARGET(packet) {
    using namespace fz_packet;
    qel::fuzz::FuzzInput in(data, size);
    SessionCipher cipher(kKey, kSession);
    if ((in.u8() & 1) == 0) {
        receive_datagram(Bytes::copy_from(in.rest()), cipher, nullptr);
        return 0;
    }
    const uint8_t flags = in.u8() & ~(kFlagHandshake | kFlagHeartbeat);
    const uint64_t stream = in.u64();
    const uint64_t sequence = in.u64();
    std::vector<Bytes> events;
    while (!in.empty() && events.size() < 64) events.push_back(Bytes::copy_from(in.piece16()));
    PacketBuilder builder(kKey, kSession, 7, std::make_shared<std::atomic<uint64_t>>(0));
    auto built = builder.build(stream, sequence, events, flags);
    if (!built) return 0;  // larger than a packet may be: refused before anything is sent
    receive_datagram(*built, cipher, &events);
    return 0;
}

QEL_FUZZ_SEEDS(packet) {
    using namespace fz_packet;
    using qel::fuzz::SeedWriter;
    PacketBuilder builder(kKey, kSession, 7, std::make_shared<std::atomic<uint64_t>>(0));
    std::vector<Bytes> events{Bytes::copy_from(std::string_view("hello")), Bytes::copy_from(std::string_view(""))};
    auto sealed = builder.build(1, 2, events, kFlagReliable);
    const uint8_t msg[4] = {1, 2, 3, 4};
    return {
        SeedWriter(0).bytes(sealed->span()).take(),
        SeedWriter(0).bytes(builder.build_heartbeat_packet().span()).take(),
        SeedWriter(0).bytes(builder.build_handshake(msg).span()).take(),
        SeedWriter(1).u8(kFlagReliable).u64(5).u64(9).piece16(events[0].span()).piece16(events[1].span()).take(),
    };
}
