// Route header layout and forwarding copy; relay-hop tags against Python's hashlib.blake2s; opening
// relay-hop datagrams (magics, tag, replay window, lock held) and the window's rows.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "support/process.hpp"
#include "zere/relay/relay_hop.hpp"
#include "zere/wire/route_header.hpp"

namespace qel::zere::relay {
namespace {

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 29);
    return v;
}

std::array<uint8_t, 32> key_of(uint8_t seed) {
    std::array<uint8_t, 32> k{};
    for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed ^ (i * 7));
    return k;
}

TEST(RouteHeader, LayoutRoundTripAndForwardedCopy) {
    RouteHeader h = RouteHeader::fresh(0x1122334455667788ULL, 0x0102030405060708ULL);
    const auto b = h.encode();
    EXPECT_EQ(hex_encode(b),
              "5254"
              "10"
              "00"
              "00"
              "00"
              "88776655"
              "0807060504030201");
    EXPECT_EQ(RouteHeader::decode(b), h);

    h.ttl = 3;
    h.hops = 254;
    h.flags = 0xA5;
    h.reserved = 0x7E;
    const RouteHeader f = h.forwarded();
    EXPECT_EQ(f.ttl, 2);
    EXPECT_EQ(f.hops, 255);
    EXPECT_EQ(f.flags, 0x05);
    EXPECT_EQ(f.reserved, 0x7E);
    EXPECT_EQ(f.source, h.source);
    EXPECT_EQ(f.dest, h.dest);
    EXPECT_EQ(f.forwarded().hops, 255);  // saturates

    EXPECT_FALSE(RouteHeader::decode(std::span(b).first(17)));
    auto other = b;
    other[0] = 'H';
    EXPECT_FALSE(RouteHeader::decode(other));
}

TEST(RelayHopMac, AgreesWithPythonBlake2s) {
    struct Case {
        uint8_t key_seed;
        uint64_t hop_id, counter;
        RouteHeader header;
        size_t payload_len;
    };
    const std::vector<Case> cases = {
        {1, 0, 0, RouteHeader::fresh(7, 9), 0},
        {2, 0xDEADBEEFCAFEF00DULL, 1, RouteHeader::fresh(0xFFFFFFFF12345678ULL, 42), 1},
        {3, 5, 0xFFFFFFFFFFFFFFFFULL, RouteHeader{0, 255, 0x0F, 9, 0xABCDEF01, 0x8000000000000001ULL}, 200},
    };
    std::string cmd = QEL_PYTHON;
    cmd +=
        " -c 'import hashlib,sys\nfor a in sys.argv[1:]:\n    k,m=a.split(\":\")\n"
        "    print(hashlib.blake2s(bytes.fromhex(m),key=bytes.fromhex(k),digest_size=32).hexdigest()[:32])'";
    std::vector<std::string> ours;
    for (const Case& c : cases) {
        const auto key = key_of(c.key_seed);
        const auto header = c.header.encode();
        const auto payload = pattern(c.payload_len, c.key_seed);
        std::vector<uint8_t> message(kRelayHopDomain.begin(), kRelayHopDomain.end());
        for (uint64_t w : {c.hop_id, c.counter})
            for (size_t i = 0; i < 8; ++i) message.push_back(static_cast<uint8_t>(w >> (8 * i)));
        message.insert(message.end(), header.begin(), header.end());
        message.insert(message.end(), payload.begin(), payload.end());
        cmd += " " + hex_encode(key) + ":" + hex_encode(message);
        ours.push_back(hex_encode(relay_hop_mac(key, c.hop_id, c.counter, header, payload)));
    }
    int status = 0;
    const std::string out = test::run_capture(cmd, &status);
    ASSERT_EQ(status, 0) << out;
    std::string expected;
    for (const auto& t : ours) expected += t + "\n";
    EXPECT_EQ(out, expected);
}

class RelayHopOpen : public ::testing::Test {
protected:
    Bytes datagram(uint64_t counter, size_t payload_len = 100) const {
        return RelayHopPacket::seal(key_, kHopId, counter, header_.encode(), pattern(payload_len, 3));
    }
    std::vector<uint8_t> bytes(uint64_t counter, size_t payload_len = 100) const {
        const Bytes d = datagram(counter, payload_len);
        return std::vector<uint8_t>(d.data(), d.data() + d.size());
    }

    static constexpr uint64_t kHopId = 0x5A5A000011112222ULL;
    std::array<uint8_t, 32> key_ = key_of(9);
    RouteHeader header_{7, 2, 0xF3, 0x11, 0x01020304, 0x99};
    RelayHopWindow window_;
};

TEST_F(RelayHopOpen, OpensWithFieldsAndLowFlags) {
    const auto d = bytes(5, 100);
    auto o = RelayHopPacket::open(key_, window_, d);
    ASSERT_TRUE(o) << o.error().to_string();
    EXPECT_EQ(o->hop_id, kHopId);
    EXPECT_EQ(o->counter, 5u);
    EXPECT_EQ(o->payload_offset, 36u);
    EXPECT_EQ(o->payload_len, 100u);
    EXPECT_EQ(std::vector<uint8_t>(d.begin() + 36, d.begin() + 136), pattern(100, 3));
    EXPECT_EQ(o->dest, 0x99u);
    EXPECT_EQ(o->source, 0x01020304u);
    EXPECT_EQ(o->ttl, 7);
    EXPECT_EQ(o->hops, 2);
    EXPECT_EQ(o->flags, 0x03);
    EXPECT_EQ(o->reserved, 0x11);

    // The smallest datagram, 52 bytes, opens with an empty payload.
    const auto smallest = bytes(6, 0);
    ASSERT_EQ(smallest.size(), 52u);
    auto e = RelayHopPacket::open(key_, window_, smallest);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->payload_len, 0u);
}

TEST_F(RelayHopOpen, EverySingleFlippedByteIsRefusedAndLeavesTheWindowAlone) {
    const auto good = bytes(77, 20);
    for (size_t i = 0; i < good.size(); ++i) {
        auto d = good;
        d[i] ^= 0x01;
        RelayHopWindow window;
        auto o = RelayHopPacket::open(key_, window, d);
        ASSERT_FALSE(o) << "byte " << i;
        const auto expected = i < 2                  ? RelayHopError::Kind::NotRelayHop
                              : (i == 18 || i == 19) ? RelayHopError::Kind::NotRouted
                                                     : RelayHopError::Kind::BadTag;
        EXPECT_EQ(o.error().kind, expected) << "byte " << i;
        EXPECT_FALSE(window.primed());
    }
    // Another key is a bad tag too.
    EXPECT_EQ(RelayHopPacket::open(key_of(10), window_, good).error().kind, RelayHopError::Kind::BadTag);
    EXPECT_EQ(RelayHopPacket::open(key_, window_, std::span(good).first(51)).error().kind,
              RelayHopError::Kind::NotRelayHop);
}

TEST_F(RelayHopOpen, WindowHeldElsewhereIsBusyAtOnce) {
    ASSERT_TRUE(window_.try_lock());
    EXPECT_EQ(RelayHopPacket::open(key_, window_, bytes(1)).error().kind, RelayHopError::Kind::Busy);
    window_.unlock();
    EXPECT_TRUE(RelayHopPacket::open(key_, window_, bytes(1)));
    EXPECT_EQ(RelayHopPacket::open(key_, window_, bytes(1)).error().kind, RelayHopError::Kind::Replayed);
}

TEST(RelayHopWindow, Rows) {
    using V = WindowVerdict;
    struct Step {
        uint64_t counter;
        V verdict;
    };
    const std::vector<std::pair<const char*, std::vector<Step>>> rows = {
        {"10, 12, 11 taken; 11 again replayed",
         {{10, V::Accepted}, {12, V::Accepted}, {11, V::Accepted}, {11, V::Replayed}, {12, V::Replayed}}},
        {"after 1000: 871 replayed, 872 taken once",
         {{1000, V::Accepted}, {871, V::Replayed}, {872, V::Accepted}, {872, V::Replayed}, {1000, V::Replayed}}},
        {"first counter 0", {{0, V::Accepted}, {0, V::Replayed}, {1, V::Accepted}}},
        {"first counter may be anything", {{1ULL << 63, V::Accepted}, {(1ULL << 63) - 128, V::Accepted}}},
    };
    for (const auto& [name, steps] : rows) {
        RelayHopWindow w;
        for (const Step& s : steps) EXPECT_EQ(w.check_and_set(s.counter), s.verdict) << name << " at " << s.counter;
    }
}

TEST(RelayHopWindow, JumpOf128KeepsOnlyTheOldHighestAnd129EmptiesIt) {
    using V = WindowVerdict;
    const auto top = static_cast<unsigned __int128>(1) << 127;
    RelayHopWindow w;
    for (uint64_t c : {100, 99, 98}) ASSERT_EQ(w.check_and_set(c), V::Accepted);
    ASSERT_EQ(w.check_and_set(228), V::Accepted);  // +128
    EXPECT_EQ(w.bitmap(), top);
    EXPECT_EQ(w.check_and_set(100), V::Replayed);
    EXPECT_EQ(w.check_and_set(101), V::Accepted);  // was never taken, still inside the window

    RelayHopWindow v;
    for (uint64_t c : {100, 99}) ASSERT_EQ(v.check_and_set(c), V::Accepted);
    ASSERT_EQ(v.check_and_set(229), V::Accepted);  // +129
    EXPECT_EQ(v.bitmap(), 0u);
    EXPECT_EQ(v.check_and_set(101), V::Accepted);  // exactly 128 below
    EXPECT_EQ(v.check_and_set(100), V::Replayed);  // 129 below
}

}  // namespace
}  // namespace qel::zere::relay
