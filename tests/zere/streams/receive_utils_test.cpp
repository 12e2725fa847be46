// Receive-path utilities: the departure notice log's bound keeps the most recently used entries, and
// the credit wait's back-off steps on the node clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "support/wait.hpp"
#include "zere/node/departures.hpp"
#include "zere/streams/send.hpp"

namespace qel::zere {
namespace {

using namespace std::chrono_literals;

TEST(DepartureNoticeLog, BoundKeepsTheMostRecentlyUsedEntries) {
    peers::DepartureFilter f;
    for (uint64_t d = 1; d <= peers::DepartureFilter::kTrimAbove; ++d) f.consult(7, d, 1);
    // One pair consulted over and over takes many ticks but stays one entry.
    for (uint64_t i = 2; i < 7000; ++i) EXPECT_EQ(f.consult(7, 1, i), true);
    EXPECT_EQ(f.size(), peers::DepartureFilter::kTrimAbove);
    // 8193 entries: trimmed to 6144, the newest pair and the busy pair among them.
    EXPECT_TRUE(f.consult(9, 9, 1));
    EXPECT_EQ(f.size(), peers::DepartureFilter::kKeepTicks);
    EXPECT_TRUE(f.entry(7, 1));
    EXPECT_TRUE(f.entry(9, 9));
    EXPECT_TRUE(f.entry(7, peers::DepartureFilter::kTrimAbove));
    EXPECT_FALSE(f.entry(7, 2));
    EXPECT_FALSE(f.consult(7, 1, 5));  // not newer than what was acted on
}

TEST(WaitForCreditStep, DelaysDoubleToTheMaximumThenStall) {
    rt::RuntimeOptions o;
    o.worker_threads = 1;
    auto rt = *rt::Runtime::create(o);
    auto clock = std::make_shared<rt::ManualClock>();
    const uint64_t deadline = clock->monotonic_ns() + 2'000'000'000ULL;
    std::atomic<int> steps{0};
    std::atomic<bool> stalled{false};
    std::vector<int64_t> delays;
    auto task = [&]() -> rt::Task<void> {
        auto delay = std::chrono::milliseconds(5);
        for (;;) {
            auto r = co_await streams::wait_for_credit_step(*clock, deadline, delay, 200ms);
            if (!r) {
                stalled = r.error().message == streams::kCreditStalled;
                co_return;
            }
            delays.push_back(delay.count());
            steps.fetch_add(1);
        }
    };
    auto h = rt::spawn(rt->handle(), task());
    for (int i = 0; i < 100 && !stalled; ++i) {
        const int before = steps.load();
        // The task sleeps on the clock again or has stalled: a slow look is waited out, not taken for
        // the end of the task (which would leave it short of its stall).
        ASSERT_TRUE(qel::test::eventually([&] { return stalled.load() || clock->sleepers() >= 1; }));
        if (stalled) break;
        clock->advance(200ms);
        ASSERT_TRUE(qel::test::eventually([&] { return stalled.load() || steps.load() != before; }));
    }
    (void)rt::block_on(*rt, std::move(h).join());
    EXPECT_TRUE(stalled);
    // 5 -> 10 -> 20 -> 40 -> 80 -> 160 -> 200 -> 200: each step after its sleep.
    ASSERT_GE(delays.size(), 7u);
    EXPECT_EQ(std::vector<int64_t>(delays.begin(), delays.begin() + 7),
              (std::vector<int64_t>{10, 20, 40, 80, 160, 200, 200}));
}

}  // namespace
}  // namespace qel::zere
