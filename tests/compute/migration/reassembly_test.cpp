#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "compute/migration/reassembly.hpp"

namespace qel::compute::migration {
namespace {

using namespace std::chrono_literals;
using K = ReassemblyError::Kind;

Bytes filled(size_t n, uint8_t v) { return Bytes(std::vector<uint8_t>(n, v)); }

struct ReassemblyFixture : ::testing::Test {
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    ReassemblyTable table{clock};
};

TEST_F(ReassemblyFixture, ChunksInAnyOrderJoinInIndexOrderOnce) {
    auto a = table.accept_chunk(7, filled(3, 2), 10, 2, 3);
    ASSERT_TRUE(a && !*a);
    auto b = table.accept_chunk(7, filled(5, 0), 10, 0, 3);
    ASSERT_TRUE(b && !*b);
    EXPECT_EQ(table.pending_bytes(), 8u);
    auto c = table.accept_chunk(7, filled(4, 1), 10, 1, 3);
    ASSERT_TRUE(c && *c);
    std::vector<uint8_t> want;
    for (auto [n, v] : {std::pair{5, 0}, {4, 1}, {3, 2}}) want.insert(want.end(), n, static_cast<uint8_t>(v));
    EXPECT_EQ((*c)->to_vector(), want);
    // The origin's reassembler is gone with its bytes.
    EXPECT_FALSE(table.contains(7));
    EXPECT_EQ(table.pending_bytes(), 0u);
}

TEST_F(ReassemblyFixture, ResentChunkReplacesAndCountsOnce) {
    ASSERT_TRUE(table.accept_chunk(7, filled(100, 1), 1, 0, 2));
    ASSERT_TRUE(table.accept_chunk(7, filled(60, 9), 1, 0, 2));
    EXPECT_EQ(table.pending_bytes(), 60u);
    auto done = table.accept_chunk(7, filled(1, 3), 1, 1, 2);
    ASSERT_TRUE(done && *done);
    ASSERT_EQ((*done)->size(), 61u);
    EXPECT_EQ((**done)[0], 9);
}

TEST_F(ReassemblyFixture, OneChunkSnapshotCompletesWithoutPendingSet) {
    auto a = table.accept_chunk(7, filled(10, 4), 3, 0, 1);
    ASSERT_TRUE(a && *a);
    EXPECT_EQ((*a)->size(), 10u);
    EXPECT_FALSE(table.contains(7));
}

TEST_F(ReassemblyFixture, NewerSeqThroughWinsAndOlderIsRefused) {
    ASSERT_TRUE(table.accept_chunk(7, filled(10, 1), 10, 0, 2));
    ASSERT_TRUE(table.accept_chunk(7, filled(10, 2), 11, 0, 2));
    EXPECT_EQ(table.pending_bytes(), 10u);  // the set of 10 was dropped
    auto stale = table.accept_chunk(7, filled(10, 1), 10, 1, 2);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error(), (ReassemblyError{K::StaleSeqThrough, 10, 11}));
    EXPECT_EQ(stale.error().to_string(), "snapshot reassembly failed: StaleSeqThrough { got: 10, latest: 11 }");
    // The set of 11 is intact and completes.
    auto done = table.accept_chunk(7, filled(10, 2), 11, 1, 2);
    ASSERT_TRUE(done && *done);
}

TEST_F(ReassemblyFixture, StaleSetsGoAt300SecondsNotAt299) {
    ASSERT_TRUE(table.accept_chunk(7, filled(10, 1), 5, 0, 3));
    clock->advance(299s);
    ASSERT_TRUE(table.accept_chunk(7, filled(10, 1), 5, 1, 3));
    EXPECT_EQ(table.pending_bytes(), 20u);  // 299 s after its last chunk the set stayed
    clock->advance(300s);
    // The next chunk of the origin purges it first; a fresh set of one chunk remains.
    ASSERT_TRUE(table.accept_chunk(7, filled(10, 1), 5, 2, 3));
    EXPECT_EQ(table.pending_bytes(), 10u);
}

TEST_F(ReassemblyFixture, The9587thFullChunkExceeds64MiB) {
    for (uint32_t i = 0; i < 9586; ++i) {
        auto r = table.accept_chunk(7, filled(7000, 1), 1, i, 10000);
        ASSERT_TRUE(r && !*r) << i;
    }
    EXPECT_EQ(table.pending_bytes(), 67'102'000u);
    auto r = table.accept_chunk(7, filled(7000, 1), 1, 9586, 10000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "snapshot reassembly failed: TooManyPendingBytes { buffered: 67102000, incoming: 7000, cap: 67108864 }");
    // Replacing a held chunk still fits: it does not add to the total.
    EXPECT_TRUE(table.accept_chunk(7, filled(7000, 2), 1, 5, 10000));
}

TEST_F(ReassemblyFixture, RefusalTable) {
    struct Case {
        uint32_t index, total;
        size_t len;
        std::string text;
    };
    const std::vector<Case> cases = {
        {0, 0, 10, "snapshot reassembly failed: ZeroTotalChunks"},
        {0, 700001, 10, "snapshot reassembly failed: TotalChunksTooLarge { total_chunks: 700001 }"},
        {3, 3, 10, "snapshot reassembly failed: ChunkIndexOutOfRange { chunk_index: 3, total_chunks: 3 }"},
        {0, 2, 0, "snapshot reassembly failed: ChunkTooLarge { len: 0 }"},
        {0, 2, 7001, "snapshot reassembly failed: ChunkTooLarge { len: 7001 }"},
    };
    for (const auto& c : cases) {
        auto r = table.accept_chunk(9, filled(c.len, 1), 1, c.index, c.total);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().to_string(), c.text);
        // A refused first chunk leaves no reassembler behind.
        EXPECT_FALSE(table.contains(9)) << c.text;
    }
    // Limits themselves pass.
    EXPECT_TRUE(table.accept_chunk(9, filled(7000, 1), 1, 699999, 700000));
    ASSERT_TRUE(table.accept_chunk(10, filled(1, 1), 4, 0, 3));
    auto mismatch = table.accept_chunk(10, filled(1, 1), 4, 1, 4);
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error(), (ReassemblyError{K::TotalChunksMismatch, 4, 3}));
    auto one = table.accept_chunk(10, filled(1, 1), 4, 0, 1);
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().debug(), "TotalChunksMismatch { got: 1, expected: 3 }");
}

TEST(Reassembly, NodeCapBoundsManyOrigins) {
    auto clock = std::make_shared<rt::ManualClock>();
    ReassemblyTable table(clock, 70'000);
    for (uint64_t o = 1; o <= 10; ++o) ASSERT_TRUE(table.accept_chunk(o, filled(7000, 1), 1, 0, 5)) << o;
    auto r = table.accept_chunk(11, filled(7000, 1), 1, 0, 5);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (ReassemblyError{K::TooManyPendingBytes, 70'000, 7000, 70'000}));
    EXPECT_EQ(table.pending_bytes(), 70'000u);
    EXPECT_TRUE(table.remove(3));
    EXPECT_EQ(table.pending_bytes(), 63'000u);
    EXPECT_TRUE(table.accept_chunk(11, filled(7000, 1), 1, 0, 5));
}

}  // namespace
}  // namespace qel::compute::migration
