// The combined database's snapshot bundle: the documented byte vectors in both directions, the
// decoder's refusals with their messages, and round trips of encoded bundles.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cortex/db/bundle.hpp"

namespace {

using qel::cortex::BundleEntry;
using qel::cortex::decode_qeldb_bundle;
using qel::cortex::encode_qeldb_bundle;
using qel::cortex::QelDbBundle;

using B = std::vector<uint8_t>;

TEST(QelDbBundle, DocumentedVectorsBothWays) {
    struct Case {
        const char* name;
        QelDbBundle bundle;
        B bytes;
    };
    const Case cases[] = {
        {"no models", {}, {0x00, 0x00}},
        // An empty, never-written tasks model: state_bytes 00 01 00 (counter 0, state of one byte: count 0).
        {"empty tasks model",
         {BundleEntry{{0x00, 0x01, 0x00}, std::nullopt}, std::nullopt},
         {0x01, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00}},
        {"tasks with last_seq 300",
         {BundleEntry{{0xAA, 0xBB, 0xCC}, 300}, std::nullopt},
         {0x01, 0x03, 0xAA, 0xBB, 0xCC, 0x01, 0xAC, 0x02, 0x00}},
        {"memories only, last_seq 0", {std::nullopt, BundleEntry{{}, 0}}, {0x00, 0x01, 0x00, 0x01, 0x00}},
        {"last_seq u64::MAX",
         {std::nullopt, BundleEntry{{0x07}, UINT64_MAX}},
         {0x00, 0x01, 0x01, 0x07, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode_qeldb_bundle(c.bundle), c.bytes) << c.name;
        auto back = decode_qeldb_bundle(c.bytes);
        ASSERT_TRUE(back) << c.name << ": " << back.error().to_string();
        EXPECT_EQ(*back, c.bundle) << c.name;
    }
}

TEST(QelDbBundle, RefusalsCarryTheDecoderMessage) {
    const std::string end = "Hit the end of buffer, expected more data";
    const std::string varint = "varint does not terminate within 10 bytes";
    struct Case {
        B bytes;
        std::string message;
    };
    const Case cases[] = {
        {{}, end},
        {{0x00}, end},
        {{0x01}, end},
        {{0x01, 0x05, 0xAA, 0x00, 0x00}, end},                                      // a byte count past the end
        {{0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, end},  // a huge count, nothing copied
        {{0x01, 0x00}, end},                                                        // last_seq tag missing
        {{0x01, 0x00, 0x01, 0x80}, end},                                            // varint cut short
        {{0x02, 0x00}, "invalid value: optional value tag 2 is neither 0 nor 1"},
        {{0x00, 0xFF}, "invalid value: optional value tag 255 is neither 0 nor 1"},
        {{0x01, 0x00, 0x02, 0x00}, "invalid value: optional value tag 2 is neither 0 nor 1"},
        // A tenth byte above 1, then one with its continuation bit set.
        {{0x01, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x00}, varint},
        {{0x01, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 0x00}, varint},
    };
    for (const auto& c : cases) {
        auto r = decode_qeldb_bundle(c.bytes);
        ASSERT_FALSE(r) << "accepted " << c.bytes.size() << " bytes";
        EXPECT_EQ(r.error().to_string(), c.message) << c.bytes.size() << " bytes";
    }
}

TEST(QelDbBundle, ReaderStopsAfterTheSecondField) {
    // Trailing bytes are ignored, whatever they are; a longer-than-needed varint is still read.
    auto trailing = decode_qeldb_bundle(B{0x00, 0x00, 0x09, 0xFF, 0x02});
    ASSERT_TRUE(trailing);
    EXPECT_EQ(*trailing, QelDbBundle{});
    auto padded = decode_qeldb_bundle(B{0x01, 0x80, 0x00, 0x01, 0x85, 0x00, 0x00, 0x42});
    ASSERT_TRUE(padded);
    ASSERT_TRUE(padded->tasks);
    EXPECT_TRUE(padded->tasks->state_bytes.empty());
    EXPECT_EQ(padded->tasks->last_seq, 5u);
    EXPECT_FALSE(padded->memories);
}

TEST(QelDbBundle, RoundTripsLargeEntries) {
    B big(70000);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 31);
    const QelDbBundle both{BundleEntry{big, 1ull << 35}, BundleEntry{B(200, 7), std::nullopt}};
    const B enc = encode_qeldb_bundle(both);
    // 70000 = F0 A2 04 as LEB128.
    EXPECT_EQ((B{enc[0], enc[1], enc[2], enc[3]}), (B{0x01, 0xF0, 0xA2, 0x04}));
    auto back = decode_qeldb_bundle(enc);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, both);
    // Every cut of the encoding short of the memories entry's end is refused, never misread.
    for (size_t cut : {size_t{0}, size_t{1}, size_t{4}, enc.size() / 2, enc.size() - 1}) {
        auto r = decode_qeldb_bundle(std::span<const uint8_t>(enc.data(), cut));
        ASSERT_FALSE(r) << cut;
        EXPECT_EQ(r.error().to_string(), "Hit the end of buffer, expected more data") << cut;
    }
}

}  // namespace
