// The combined database's snapshot bundle, in both directions, and the open order of its models.
#include <gtest/gtest.h>

#include <vector>

#include "cortex/qeldb.hpp"

namespace {

using qel::cortex::BundleEntry;
using qel::cortex::decode_bundle;
using qel::cortex::encode_bundle;
using qel::cortex::QelDbSnapshotBundle;

TEST(QelDbBundle, EncodesTheDocumentedLayout) {
    EXPECT_EQ(encode_bundle({}), (std::vector<uint8_t>{0x00, 0x00}));
    QelDbSnapshotBundle tasks_only{BundleEntry{{0xAA, 0xBB, 0xCC}, 300}, std::nullopt};
    const std::vector<uint8_t> bytes{0x01, 0x03, 0xAA, 0xBB, 0xCC, 0x01, 0xAC, 0x02, 0x00};
    EXPECT_EQ(encode_bundle(tasks_only), bytes);
    auto back = decode_bundle(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, tasks_only);

    QelDbSnapshotBundle both{BundleEntry{{}, std::nullopt}, BundleEntry{std::vector<uint8_t>(200, 7), UINT64_MAX}};
    const auto enc = encode_bundle(both);
    EXPECT_EQ(enc[0], 0x01);
    EXPECT_EQ(enc[1], 0x00);  // empty state
    EXPECT_EQ(enc[2], 0x00);  // no last_seq
    EXPECT_EQ(enc[3], 0x01);
    EXPECT_EQ(enc[4], 0xC8);  // 200 as LEB128: C8 01
    EXPECT_EQ(enc[5], 0x01);
    EXPECT_EQ(enc.size(), 6u + 200u + 1u + 10u);
    EXPECT_EQ(enc.back(), 0x01);  // the tenth byte of u64::MAX
    auto again = decode_bundle(enc);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, both);
}

TEST(QelDbBundle, DecoderIsStrict) {
    const std::vector<std::vector<uint8_t>> refused{
        {},
        {0x01},
        {0x02, 0x00},
        {0x00, 0x03},
        {0x01, 0x05, 0xAA, 0x00, 0x00},                                            // state past the end
        {0x01, 0x00, 0x02, 0x00},                                                  // last_seq tag 2
        {0x01, 0x00, 0x01, 0x80},                                                  // varint cut short
        {0x01, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x00},  // tenth byte 2
        {0x01, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 0x00},        // eleven bytes
    };
    for (const auto& b : refused) EXPECT_FALSE(decode_bundle(b)) << b.size();
    // Bytes after the memories entry are ignored; a non-shortest varint is still read.
    EXPECT_TRUE(decode_bundle(std::vector<uint8_t>{0x00, 0x00, 0x09}));
    auto padded = decode_bundle(std::vector<uint8_t>{0x01, 0x80, 0x00, 0x01, 0x85, 0x00, 0x00});
    ASSERT_TRUE(padded);
    EXPECT_EQ(padded->tasks->last_seq, 5u);
}

}  // namespace
