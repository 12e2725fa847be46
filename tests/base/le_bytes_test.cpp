#include "base/le_bytes.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

TEST(ByteOrder, AppendsAndStoresEachWidthInItsOrder) {
    Bytes le, be;
    qel::le::put(le, uint16_t{0x0102});
    qel::le::put(le, uint32_t{0x03040506});
    qel::le::put(le, uint64_t{0x0708090a0b0c0d0e});
    qel::be::put(be, uint16_t{0x0102});
    qel::be::put(be, uint32_t{0x03040506});
    qel::be::put(be, uint64_t{0x0708090a0b0c0d0e});
    EXPECT_EQ(le, (Bytes{0x02, 0x01, 0x06, 0x05, 0x04, 0x03, 0x0e, 0x0d, 0x0c, 0x0b, 0x0a, 0x09, 0x08, 0x07}));
    EXPECT_EQ(be, (Bytes{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e}));

    std::array<uint8_t, 14> at{};
    qel::le::put16(at.data(), 0x0102);
    qel::le::put32(at.data() + 2, 0x03040506);
    qel::le::put64(at.data() + 6, 0x0708090a0b0c0d0e);
    EXPECT_EQ(Bytes(at.begin(), at.end()), le);
    qel::be::put_at(std::span<uint8_t>(at), 0, uint16_t{0x0102});
    qel::be::put_at(std::span<uint8_t>(at), 2, uint32_t{0x03040506});
    qel::be::put_at(std::span<uint8_t>(at), 6, uint64_t{0x0708090a0b0c0d0e});
    EXPECT_EQ(Bytes(at.begin(), at.end()), be);
}

TEST(ByteOrder, ReadsBackWhatItWroteAtAnyOffset) {
    const Bytes b = {0xff, 0x80, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    EXPECT_EQ(qel::le::get16(b.data()), 0x80ff);
    EXPECT_EQ(qel::be::get16(b.data()), 0xff80);
    EXPECT_EQ(qel::le::get<uint32_t>(b, 1), 0x03020180u);
    EXPECT_EQ(qel::be::get<uint32_t>(b, 1), 0x80010203u);
    EXPECT_EQ(qel::le::get64(b.data() + 2), 0x0807060504030201u);
    EXPECT_EQ(qel::be::get64(b.data() + 2), 0x0102030405060708u);
    // The top bit survives a signed read and write.
    Bytes s;
    qel::le::put(s, int32_t{-2});
    EXPECT_EQ(qel::le::get<int32_t>(s, 0), -2);
}

TEST(ByteOrder, VariableWidthFieldsTakeTheLowBytes) {
    Bytes le, be;
    qel::le::put_n(le, 0x1122334455667788u, 3);
    qel::be::put_n(be, 0x1122334455667788u, 3);
    EXPECT_EQ(le, (Bytes{0x88, 0x77, 0x66}));
    EXPECT_EQ(be, (Bytes{0x66, 0x77, 0x88}));
    EXPECT_EQ(qel::le::get_n(le.data(), 3), 0x667788u);
    EXPECT_EQ(qel::be::get_n(be.data(), 3), 0x667788u);
    uint8_t p[8] = {};
    qel::be::put_at_n(p, 0xabcd, 2);
    EXPECT_EQ(qel::be::get16(p), 0xabcd);
}

TEST(ByteOrder, WorksInConstantExpressions) {
    constexpr auto round_trip = [] {
        std::array<uint8_t, 8> a{};
        qel::be::put64(a.data(), 0x0102030405060708u);
        return qel::le::get64(a.data());
    };
    static_assert(round_trip() == 0x0807060504030201u);
}

}  // namespace
