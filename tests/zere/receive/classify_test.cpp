#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "zere/receive/classify.hpp"

namespace qel::zere::receive {
namespace {

std::vector<uint8_t> datagram(size_t len, const char* prefix = "") {
    std::vector<uint8_t> d(len, 0);
    const size_t n = std::min(len, std::strlen(prefix));
    std::memcpy(d.data(), prefix, n);
    return d;
}

std::vector<uint8_t> magic(size_t len) {
    auto d = datagram(len);
    if (len >= 2) {
        d[0] = 0x45;  // 0x5145 little-endian
        d[1] = 0x51;
    }
    return d;
}

TEST(Classify, TableOfDatagrams) {
    struct Case {
        std::string name;
        std::vector<uint8_t> bytes;
        bool relay_hop_state;
        DatagramClass want;
    };
    const std::vector<Case> cases = {
        {"PH 13", datagram(13, "PH"), false, DatagramClass::Drop},
        {"PH 14", datagram(14, "PH"), false, DatagramClass::Punch},
        {"PH 15", datagram(15, "PH"), false, DatagramClass::Drop},
        {"magic 67", magic(67), false, DatagramClass::Packet},  // the header parse refuses it
        {"magic 68", magic(68), false, DatagramClass::Packet},
        {"magic 84", magic(84), false, DatagramClass::Packet},
        {"magic 72 is a pingwave", magic(72), false, DatagramClass::Pingwave},
        {"RT 85", datagram(85, "RT"), false, DatagramClass::Drop},
        {"RT 86", datagram(86, "RT"), false, DatagramClass::Routed},
        {"RT 8210", datagram(8210, "RT"), false, DatagramClass::Routed},
        {"HR 51 with state", datagram(51, "HR"), true, DatagramClass::Drop},
        {"HR 52 with state", datagram(52, "HR"), true, DatagramClass::RelayHop},
        {"HR 51 without state", datagram(51, "HR"), false, DatagramClass::Drop},
        {"HR 52 without state", datagram(52, "HR"), false, DatagramClass::Drop},
        {"72 plain", datagram(72), false, DatagramClass::Pingwave},
        {"71 plain", datagram(71), false, DatagramClass::Drop},
        {"empty", {}, false, DatagramClass::Drop},
        {"one byte of magic", std::vector<uint8_t>{0x45}, false, DatagramClass::Drop},
    };
    for (const auto& c : cases)
        EXPECT_EQ(classify_datagram(c.bytes, c.relay_hop_state), c.want)
            << c.name << ": got " << to_string(classify_datagram(c.bytes, c.relay_hop_state));
}

TEST(Classify, PingwaveAdmission) {
    constexpr uint64_t kOwn = 0x0102030405060708ULL;
    auto wave = [](uint64_t origin, uint8_t kind, uint8_t hops) {
        auto d = datagram(72);
        for (int i = 0; i < 8; ++i) d[i] = static_cast<uint8_t>(origin >> (8 * i));
        d[63] = kind;
        d[41] = hops;
        return d;
    };
    struct Case {
        std::string name;
        std::vector<uint8_t> bytes;
        bool known_source;
        bool want;
    };
    // An origin id whose first two bytes are the packet magic is still a pingwave.
    const uint64_t magic_origin = 0x0000000000005145ULL;
    const std::vector<Case> cases = {
        {"kind 3", wave(7, 3, 0), true, true},
        {"kind 4", wave(7, 4, 0), true, false},
        {"hop count 15", wave(7, 0, 15), true, true},
        {"hop count 16", wave(7, 0, 16), true, false},
        {"own origin", wave(kOwn, 0, 0), true, false},
        {"unknown source", wave(7, 0, 0), false, false},
        {"origin starting with the magic", wave(magic_origin, 0, 1), true, true},
        {"71 bytes", datagram(71), true, false},
    };
    for (const auto& c : cases) EXPECT_EQ(pingwave_admissible(c.bytes, kOwn, c.known_source), c.want) << c.name;
    EXPECT_EQ(classify_datagram(wave(magic_origin, 0, 1), false), DatagramClass::Pingwave);
}

}  // namespace
}  // namespace qel::zere::receive
