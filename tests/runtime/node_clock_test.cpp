#include <atomic>
#include <chrono>

#include "helpers.hpp"
#include "runtime/node_clock.hpp"

namespace qel::rt {
namespace {

using namespace std::chrono_literals;
using test::make_runtime;

TEST(ManualClock, SleepersWakeOnlyWhenTheClockPassesTheirDeadline) {
    auto rt = make_runtime();
    auto clock = std::make_shared<ManualClock>();
    const uint64_t start = clock->monotonic_ns();
    std::atomic<int> woke{0};
    auto sleeper = [](std::shared_ptr<ManualClock> c, std::chrono::nanoseconds d,
                      std::atomic<int>& w) -> Task<uint64_t> {
        co_await c->sleep(d);
        w.fetch_add(1);
        co_return c->monotonic_ns();
    };
    auto short_one = spawn(*rt, sleeper(clock, 30s, woke));
    auto long_one = spawn(*rt, sleeper(clock, 90s, woke));
    ASSERT_TRUE(clock->wait_for_sleepers(2, 5s));

    clock->advance(29s);
    EXPECT_EQ(woke.load(), 0);
    EXPECT_EQ(clock->sleepers(), 2u);
    clock->advance(1s);
    EXPECT_EQ(clock->sleepers(), 1u);  // the woken one stops counting at once, before its task runs
    EXPECT_EQ(short_one.join_blocking().value(), start + 30'000'000'000ULL);
    EXPECT_EQ(woke.load(), 1);
    clock->advance(60s);
    EXPECT_EQ(long_one.join_blocking().value(), start + 90'000'000'000ULL);
    EXPECT_EQ(clock->sleepers(), 0u);

    // A periodic sleeper that an advance wakes is seen again only once it sleeps again.
    std::atomic<int> rounds{0};
    auto ticker = spawn(*rt, [](std::shared_ptr<ManualClock> c, std::atomic<int>& n) -> Task<void> {
        for (;;) {
            co_await c->sleep(1s);
            n.fetch_add(1);
        }
    }(clock, rounds));
    for (int i = 1; i <= 20; ++i) {
        ASSERT_TRUE(clock->wait_for_sleepers(1, 5s));
        EXPECT_EQ(rounds.load(), i - 1);
        clock->advance(1s);
    }
    ASSERT_TRUE(clock->wait_for_sleepers(1, 5s));
    EXPECT_EQ(rounds.load(), 20);
    ticker.abort();
    (void)ticker.join_blocking();

    // A deadline already reached returns at once; the largest duration never arrives and saturates.
    EXPECT_TRUE(spawn(*rt, sleeper(clock, 0s, woke)).join_blocking().has_value());
    EXPECT_EQ(NodeClock::deadline_after(UINT64_MAX - 5, 10ns), UINT64_MAX);
}

TEST(ManualClock, AnAbortedSleeperLeavesNoWaiterBehindAndWallTimeMovesWithIt) {
    auto rt = make_runtime();
    auto clock = std::make_shared<ManualClock>(5, 1'000'000'000'000'000'000ULL);
    auto task = spawn(*rt, [](std::shared_ptr<ManualClock> c) -> Task<void> {
        co_await c->sleep(std::chrono::nanoseconds::max());
    }(clock));
    ASSERT_TRUE(clock->wait_for_sleepers(1, 5s));
    task.abort();
    EXPECT_TRUE(task.join_blocking().error().is_cancelled());
    EXPECT_EQ(clock->sleepers(), 0u);
    clock->advance(2s);
    EXPECT_EQ(clock->monotonic_ns(), 2'000'000'005ULL);
    EXPECT_EQ(clock->wall_secs(), 1'000'000'002ULL);
}

TEST(SystemNodeClock, SleepsOnTheRealMonotonicClock) {
    auto rt = make_runtime();
    auto clock = system_node_clock();
    const uint64_t before = clock->monotonic_ns();
    auto r = spawn(*rt,
                   [](std::shared_ptr<NodeClock> c) -> Task<uint64_t> {
                       co_await c->sleep(2ms);
                       co_return c->monotonic_ns();
                   }(clock))
                 .join_blocking();
    EXPECT_GE(r.value() - before, 2'000'000ULL);
    EXPECT_GT(clock->wall_secs(), 1'700'000'000ULL);
}

}  // namespace
}  // namespace qel::rt
