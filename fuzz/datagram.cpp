// The receive loop's first look at a raw datagram: its class from length and first bytes, then the
// parser of that class (punch, packet header, route header, relay-hop datagram, pingwave admission and
// decoding). The first input byte is the harness's: bit 0 gives the node relay-hop state, bit 1 has
// the harness re-tag an "HR" datagram with the hop key, so that what follows a valid tag is explored,
// bit 2 says whether the source is a direct peer.

#include <algorithm>
#include <vector>

#include "base/bytes.hpp"
#include "fuzz_input.hpp"
#include "fuzz_target.hpp"
#include "zere/node/proximity_graph.hpp"
#include "zere/receive/classify.hpp"
#include "zere/relay/relay_hop.hpp"
#include "zere/traversal/messages.hpp"
#include "zere/wire/protocol.hpp"
#include "zere/wire/relay_hop_window.hpp"
#include "zere/wire/route_header.hpp"

namespace fz_datagram {

using namespace qel;
using namespace qel::zere;

constexpr uint64_t kOwnNodeId = 0x1122334455667788ull;

std::array<uint8_t, 32> hop_key() {
    std::array<uint8_t, 32> k{};
    for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(0x5A ^ i);
    return k;
}

void relay_hop(std::vector<uint8_t> d, bool retag) {
    const auto key = hop_key();
    if (retag && d.size() >= relay::kMinRelayHopLen) {
        auto le64 = [&](size_t off) {
            uint64_t v = 0;
            for (size_t i = 0; i < 8; ++i) v |= uint64_t{d[off + i]} << (8 * i);
            return v;
        };
        const size_t payload_len = d.size() - relay::kMinRelayHopLen;
        auto tag = relay::relay_hop_mac(key, le64(2), le64(10),
                                        std::span<const uint8_t, relay::kRouteHeaderLen>(d.data() + 18, 18),
                                        std::span<const uint8_t>(d.data() + relay::kRelayHopHeaderLen, payload_len));
        std::copy(tag.begin(), tag.end(), d.end() - relay::kRelayHopTagLen);
    }
    relay::RelayHopWindow window;
    auto first = relay::RelayHopPacket::open(key, window, d);
    if (first) {
        qel::fuzz::require(first->payload_offset + first->payload_len <= d.size());
        qel::fuzz::require(first->flags < 16);
        // The same datagram again is a replay.
        auto again = relay::RelayHopPacket::open(key, window, d);
        qel::fuzz::require(!again && again.error().kind == relay::RelayHopError::Kind::Replayed);
        auto inner = relay::RouteHeader::decode(std::span<const uint8_t>(d).subspan(18, 18));
        qel::fuzz::require(inner.has_value());
    }
}

}  // namespace fz_datagram

QEL_FUZZ_TARGET(datagram) {
    using namespace fz_datagram;
    qel::fuzz::FuzzInput in(data, size);
    const uint8_t mode = in.u8();
    auto body = in.rest();
    std::vector<uint8_t> d(body.begin(), body.end());
    switch (receive::classify_datagram(d, (mode & 1) != 0)) {
        case receive::DatagramClass::Punch: {
            auto p = traversal::parse_punch_datagram(d);
            qel::fuzz::require(p.has_value());
            break;
        }
        case receive::DatagramClass::Packet: {
            auto pkt = QelHeader::parse(Bytes::copy_from(d), platform::SocketAddr::loopback_v4(9));
            if (pkt) (void)parse_event_frames(pkt->payload, pkt->header.event_count());
            break;
        }
        case receive::DatagramClass::Routed: {
            auto rh = relay::RouteHeader::decode(d);
            qel::fuzz::require(rh.has_value());
            auto fwd = rh->forwarded();
            auto enc = fwd.encode();
            qel::fuzz::require(relay::RouteHeader::decode(enc) == fwd);
            auto inner = QelHeader::parse(Bytes::copy_from(d).slice(relay::kRouteHeaderLen),
                                          platform::SocketAddr::loopback_v4(9));
            if (inner) (void)parse_event_frames(inner->payload, inner->header.event_count());
            break;
        }
        case receive::DatagramClass::RelayHop: relay_hop(std::move(d), (mode & 2) != 0); break;
        case receive::DatagramClass::Pingwave:
            if (receive::pingwave_admissible(d, kOwnNodeId, (mode & 4) != 0)) {
                auto pw = proximity::decode_pingwave(d);
                qel::fuzz::require(pw.has_value());
                auto enc = proximity::encode_pingwave(*pw);
                qel::fuzz::require(proximity::decode_pingwave(enc) == pw);
            }
            break;
        case receive::DatagramClass::Drop: break;
    }
    return 0;
}

QEL_FUZZ_SEEDS(datagram) {
    using namespace fz_datagram;
    using qel::fuzz::SeedWriter;
    PacketBuilder builder(Key32{}, 77, 1, std::make_shared<std::atomic<uint64_t>>(0));
    const auto heartbeat = builder.build_heartbeat_packet();
    const auto punch = traversal::encode_punch_datagram(0xABCDEF);
    const auto routed = relay::RouteHeader::fresh(0x99, kOwnNodeId).encode();
    const auto key = hop_key();
    const auto hop = relay::RelayHopPacket::seal(key, 5, 1, routed, heartbeat.span());
    proximity::Pingwave pw;
    pw.origin[0] = 0x42;
    pw.sequence = 3;
    pw.ttl = 8;
    const auto wave = proximity::encode_pingwave(pw);
    return {
        SeedWriter(0).bytes(punch).take(),
        SeedWriter(0).bytes(heartbeat.span()).take(),
        SeedWriter(0).bytes(routed).bytes(heartbeat.span()).take(),
        SeedWriter(3).bytes(hop.span()).take(),
        SeedWriter(4).bytes(wave).take(),
    };
}
