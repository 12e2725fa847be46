#include "base/clock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

using namespace std::chrono;

TEST(Clock, MonotonicAndWall) {
    uint64_t prev = qel::monotonic_ns();
    for (int i = 0; i < 1000; ++i) {
        const uint64_t now = qel::monotonic_ns();
        ASSERT_GE(now, prev);
        prev = now;
    }
    const auto sys = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    const int64_t diff = static_cast<int64_t>(qel::wall_ns()) - sys;
    EXPECT_LT(std::llabs(diff), duration_cast<nanoseconds>(seconds(5)).count());
    EXPECT_GT(qel::wall_ns(), 1'600'000'000ULL * 1'000'000'000ULL);  // after 2020
}

TEST(Clock, DeadlineRule) {
    const auto now = steady_clock::now();
    EXPECT_EQ(qel::deadline_after(now, seconds(5)), now + seconds(5));
    EXPECT_EQ(qel::deadline_after(now, nanoseconds::zero()), now);
    EXPECT_EQ(qel::deadline_after(now, nanoseconds(-7)), now);
    // A bound that cannot be added becomes 30 years, without overflowing.
    EXPECT_EQ(qel::deadline_after(now, nanoseconds::max()), now + seconds(946080000));
    const auto headroom = steady_clock::time_point::max() - now;
    EXPECT_EQ(qel::deadline_after(now, headroom), steady_clock::time_point::max());
    EXPECT_EQ(qel::deadline_after(now, headroom + nanoseconds(1)), now + seconds(946080000));
    // Near the end of the clock even 30 years does not fit: the latest instant is used.
    const auto late = steady_clock::time_point::max() - hours(1);
    EXPECT_EQ(qel::deadline_after(late, hours(2)), steady_clock::time_point::max());

    const auto before = steady_clock::now();
    const auto d = qel::deadline_after(milliseconds(250));
    EXPECT_GE(d, before + milliseconds(250));
    EXPECT_LE(d, steady_clock::now() + milliseconds(250));
    EXPECT_GT(qel::deadline_after(nanoseconds::max()), steady_clock::now() + hours(24 * 365 * 29));
}
