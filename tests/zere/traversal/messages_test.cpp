// Rendezvous messages and the punch datagram: byte layouts, round trips and what is refused.

#include <gtest/gtest.h>

#include <vector>

#include "zere/traversal/messages.hpp"

namespace qel::zere::traversal {
namespace {

const SocketAddr kV4 = SocketAddr::v4({203, 0, 113, 7}, 40001);
const SocketAddr kV6 = SocketAddr::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}, 443);

TEST(RendezvousMessages, IntroduceLayoutCarriesTheAddressFormBigEndian) {
    const auto bytes = encode(PunchIntroduce{0x0102030405060708ULL, kV4, 0x1122334455667788ULL});
    const std::vector<uint8_t> expected = {2,    1,    2,    3,    4,    5,    6,    7,    8,  // kind, peer
                                           0x04, 0xCB, 0x00, 0x71, 0x07, 0,    0,    0,    0,    0,
                                           0,    0,    0,    0,    0,    0,    0,    0x9C, 0x41,  // 203.0.113.7:40001
                                           0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};       // fire_at
    EXPECT_EQ(bytes, expected);
}

TEST(RendezvousMessages, EveryKindRoundTripsInBothFamilies) {
    for (const SocketAddr& a : {kV4, kV6}) {
        const RendezvousMessage messages[] = {PunchRequest{42, 7, a}, PunchIntroduce{43, a, 1'700'000'000'000ULL},
                                              PunchAck{1, 2, 0}, PunchReject{44, 9, kReasonReflexMismatch}};
        const size_t lengths[] = {32, 36, 21, 14};
        for (size_t i = 0; i < 4; ++i) {
            const auto bytes = encode(messages[i]);
            EXPECT_EQ(bytes.size(), lengths[i]);
            EXPECT_EQ(decode(bytes), messages[i]);
        }
    }
}

TEST(RendezvousMessages, WrongLengthKindOrFamilyDecodesAsNothing) {
    auto request = encode(PunchRequest{42, 7, kV4});
    std::vector<uint8_t> longer(request.size() + 1, 0);
    std::copy(request.begin(), request.end(), longer.begin());
    const std::vector<uint8_t> shorter(request.begin(), request.end() - 1);
    auto family5 = request;
    family5[13] = 5;
    auto intro5 = encode(PunchIntroduce{1, kV4, 2});
    intro5[9] = 5;
    auto kind0 = request;
    kind0[0] = 0;
    auto kind5 = encode(PunchReject{1, 2, 3});
    kind5[0] = 5;
    for (const auto& bad : {longer, shorter, family5, intro5, kind0, kind5, std::vector<uint8_t>{}})
        EXPECT_FALSE(decode(bad)) << bad.size();
}

TEST(RendezvousMessages, Ipv4IgnoresTrailingAddressBytesAndReasonsOutsideTheTableReadAsUnknown) {
    auto bytes = encode(PunchIntroduce{1, kV4, 2});
    for (size_t i = 14; i < 26; ++i) bytes[i] = 0xAA;
    EXPECT_EQ(std::get<PunchIntroduce>(*decode(bytes)).peer_addr, kV4);

    auto reject = encode(PunchReject{1, 2, 9});
    EXPECT_EQ(std::get<PunchReject>(*decode(reject)).reason, kReasonUnknown);
    EXPECT_EQ(reject_reason_text(7), "unspecified");
    EXPECT_EQ(reject_reason_text(kReasonUnknown), "unspecified");
    EXPECT_EQ(reject_reason_text(1), "rate-limited");
    EXPECT_EQ(reject_reason_text(2), "unknown-target-reflex");
    EXPECT_EQ(reject_reason_text(3), "no-session-with-target");
    EXPECT_EQ(reject_reason_text(4), "reflex-mismatch");
}

TEST(PunchDatagram, NodeIdLittleEndianAndOnlyFourteenBytesStartingWithPH) {
    const auto d = encode_punch_datagram(258);
    const std::array<uint8_t, 14> expected = {'P', 'H', 0x02, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(d, expected);
    EXPECT_EQ(parse_punch_datagram(d)->node_id, 258u);

    auto odd_tail = d;
    odd_tail[13] = 0xFF;
    EXPECT_EQ(parse_punch_datagram(odd_tail)->word, 0xFF000000u);
    std::vector<uint8_t> fifteen(d.begin(), d.end());
    fifteen.push_back(0);
    EXPECT_FALSE(parse_punch_datagram(fifteen));
    auto other = d;
    other[1] = 'X';
    EXPECT_FALSE(parse_punch_datagram(other));
}

TEST(SameHost, ComparesFamilyAndAddressNotPort) {
    EXPECT_TRUE(same_host(kV4, SocketAddr::v4({203, 0, 113, 7}, 5123)));
    EXPECT_FALSE(same_host(kV4, SocketAddr::v4({198, 51, 100, 1}, 40001)));
    EXPECT_FALSE(same_host(kV6, SocketAddr::v4({0, 0, 0, 0}, 443)));
}

}  // namespace
}  // namespace qel::zere::traversal
