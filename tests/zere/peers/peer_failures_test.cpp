// The failure table's cap: made-up ids (failures of peers that never proved their id) fill it without
// pushing out a real peer's failure, and every failure still reaches the listeners.

#include <gtest/gtest.h>

#include <memory>

#include "zere/peers/peer_failures.hpp"

namespace qel::zere::peers {
namespace {

TEST(PeerFailureTable, UnprovenFailuresNeverPushOutProvenOnes) {
    constexpr size_t kCap = PeerFailures::kMaxFailed;
    PeerFailures board;
    auto owner = std::make_shared<int>(0);
    uint64_t told = 0;
    board.listen(owner, [&](const PeerFailure&) { ++told; });
    uint64_t now = 1;
    const uint64_t real = 7;
    ASSERT_TRUE(board.fail(real, 1, "real", now++, 0, /*proven=*/true));
    // A flood of unproven ids, twice the cap: the oldest unproven ones go, the real one stays.
    for (uint64_t id = 1000; id < 1000 + 2 * kCap; ++id) ASSERT_TRUE(board.fail(id, 1, "made up", now++));
    EXPECT_EQ(board.failed_count(), kCap);
    EXPECT_TRUE(board.failure_of(real));
    EXPECT_FALSE(board.failure_of(1000));
    EXPECT_TRUE(board.failure_of(1000 + 2 * kCap - 1));
    EXPECT_EQ(told, 1 + 2 * kCap);

    // Proven failures push unproven ones out, and then the oldest proven one.
    for (uint64_t id = 1; id < kCap; ++id) ASSERT_TRUE(board.fail(100'000 + id, 1, "proven", now++, 0, true));
    EXPECT_EQ(board.failed_count(), kCap);
    EXPECT_FALSE(board.failure_of(1000 + 2 * kCap - 1)) << "an unproven failure outlived a proven newcomer";
    EXPECT_TRUE(board.failure_of(real));
    // A table of proven failures: an unproven one is told but not held; a proven one makes room.
    EXPECT_TRUE(board.fail(555, 1, "made up", now++));
    EXPECT_FALSE(board.failure_of(555));
    EXPECT_EQ(told, 1 + 2 * kCap + (kCap - 1) + 1);
    EXPECT_TRUE(board.fail(556, 1, "proven", now++, 0, true));
    EXPECT_TRUE(board.failure_of(556));
    EXPECT_FALSE(board.failure_of(real)) << "the oldest proven failure goes for a proven newcomer";
    EXPECT_EQ(board.failed_count(), kCap);
}

}  // namespace
}  // namespace qel::zere::peers
