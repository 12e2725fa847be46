// Rendezvous admission limits and the upgrade's jitter and back-off bounds.

#include <gtest/gtest.h>

#include <memory>

#include "zere/traversal/limiter.hpp"
#include "zere/traversal/upgrade.hpp"

namespace qel::zere {
namespace {

constexpr uint64_t kS = 1'000'000'000ULL;

TEST(FixedWindowLimiter, FourPerTenSecondsPerKeyThenANewWindow) {
    traversal::FixedWindowLimiter l;
    const uint64_t w = 10 * kS;
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(l.allow(7, 4, 100 + i, w));
    EXPECT_FALSE(l.allow(7, 4, 100 + 9 * kS, w));
    EXPECT_TRUE(l.allow(8, 4, 100 + 9 * kS, w));  // another requester has its own window
    // The window restarts once it is 10 s old; a refusal did not move its start.
    EXPECT_FALSE(l.allow(7, 4, 100 + w - 1, w));
    EXPECT_TRUE(l.allow(7, 4, 100 + w, w));
    // 0 is unlimited.
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(l.allow(9, 0, 100, w));
}

TEST(PunchPermits, TakenByCompareAndSwapAndGivenBackOnDrop) {
    auto state = std::make_shared<traversal::RendezvousState>();
    auto a = state->try_permit(2);
    auto b = state->try_permit(2);
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(state->try_permit(2));
    EXPECT_EQ(state->punches_in_flight.load(), 2u);
    a.reset();
    EXPECT_EQ(state->punches_in_flight.load(), 1u);
    EXPECT_TRUE(state->try_permit(2));  // dropped at once again
    b.reset();
    EXPECT_EQ(state->punches_in_flight.load(), 0u);
}

TEST(UpgradeJitter, MixKeepsTheTopTwentyFourBitsWithoutTheClosingShift) {
    // Values of an independent SplitMix64 finaliser without its closing xor-shift, top 24 bits.
    EXPECT_EQ(upgrade::mix(0), 14819496u);
    EXPECT_EQ(upgrade::mix(1), 9505325u);
    EXPECT_EQ(upgrade::mix(0x123456789abcdef0ULL), 1448226u);
    EXPECT_EQ(upgrade::swap32(0x1111111122222222ULL), 0x2222222211111111ULL);
    EXPECT_EQ(upgrade::jittered_ns(30 * kS, 7'500'000'000ULL, 0), 30 * kS);
    EXPECT_GT(upgrade::jittered_ns(30 * kS, 7'500'000'000ULL, (1u << 24) - 1), 22'500'000'000ULL);
}

TEST(UpgradeJitter, DeferralsAndBackOffsStayInTheirBounds) {
    using traversal::PairStrategy;
    for (uint64_t peer = 1; peer < 2000; peer += 7) {
        const uint64_t own = peer * 0x9E3779B97F4A7C15ULL;
        const uint64_t punch = upgrade::pair_deferral_ns(PairStrategy::Punch, own, peer);
        EXPECT_GT(punch, 22'500'000'000ULL);
        EXPECT_LE(punch, 30 * kS);
        const uint64_t relay = upgrade::pair_deferral_ns(PairStrategy::Relay, own, peer);
        EXPECT_GT(relay, 225 * kS);
        EXPECT_LE(relay, 300 * kS);
        const uint64_t first = upgrade::failure_backoff_ns(1, own, peer);
        EXPECT_GT(first, 3 * kS);
        EXPECT_LE(first, 4 * kS);
        for (uint32_t f : {5u, 6u, 1000u, UINT32_MAX}) {
            const uint64_t later = upgrade::failure_backoff_ns(f, own, peer);
            EXPECT_GT(later, 48 * kS);
            EXPECT_LE(later, 64 * kS);
        }
    }
}

}  // namespace
}  // namespace qel::zere
