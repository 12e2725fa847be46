// The losing side of a race ends through its value: a sleep or a notification wait that is cancelled
// because the other side won returns false instead of throwing, while the plain waits still end an
// aborted task.

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "helpers.hpp"
#include "runtime/node_clock.hpp"
#include "runtime/sync.hpp"
#include "runtime/time.hpp"

namespace qel::rt {
namespace {

using namespace std::chrono_literals;
using test::make_runtime;
using test::run;

struct RaceSeen {
    bool loser_threw = true;
    bool loser_value = true;
    size_t winner = 9;
};

Task<int> quick() { co_return 7; }

// Races `quick()` with `loser` and reports how the loser ended.
Task<RaceSeen> race_against(Task<bool> loser) {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [order, quick_ex, value, loser_ex, loser_value] =
        co_await boost::asio::experimental::make_parallel_group(
            boost::asio::co_spawn(ex, quick(), boost::asio::deferred),
            boost::asio::co_spawn(ex, std::move(loser), boost::asio::deferred))
            .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
    EXPECT_FALSE(quick_ex);
    EXPECT_EQ(value, 7);
    co_return RaceSeen{static_cast<bool>(loser_ex), loser_value, order[0]};
}

TEST(Race, ALosingSleepOrNotificationWaitEndsWithoutThrowing) {
    auto rt = make_runtime(2);
    auto manual = std::make_shared<ManualClock>();
    auto system = system_node_clock();
    Notify never;

    struct Case {
        const char* name;
        std::function<Task<bool>()> loser;
    };
    const Case cases[] = {
        {"runtime sleep", [] { return sleep_unless_cancelled(1h); }},
        {"system clock",
         [&] { return system->sleep_until_unless_cancelled(system->monotonic_ns() + 3'600'000'000'000ULL); }},
        {"manual clock",
         [&] { return manual->sleep_until_unless_cancelled(manual->monotonic_ns() + 1'000'000'000ULL); }},
        {"notification", [&] { return never.notified().wait_unless_cancelled(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto loser = c.loser();
        RaceSeen seen = run(*rt, race_against(std::move(loser)));
        EXPECT_EQ(seen.winner, 0u);
        EXPECT_FALSE(seen.loser_threw);
        EXPECT_FALSE(seen.loser_value);
    }
    EXPECT_EQ(manual->sleepers(), 0u);  // the cancelled sleeper left nothing behind
}

TEST(Race, TheRacingWaitsReportWhatCameWhenNothingCancelsThem) {
    auto rt = make_runtime(2);
    auto manual = std::make_shared<ManualClock>();

    EXPECT_TRUE(run(*rt, sleep_unless_cancelled(1ms)));
    auto system = system_node_clock();
    EXPECT_TRUE(run(*rt, system->sleep_until_unless_cancelled(system->monotonic_ns() + 1'000'000)));
    // A deadline already reached completes at once.
    EXPECT_TRUE(run(*rt, manual->sleep_until_unless_cancelled(manual->monotonic_ns())));

    auto sleeper = spawn(*rt, manual->sleep_until_unless_cancelled(manual->monotonic_ns() + 5'000'000'000ULL));
    ASSERT_TRUE(manual->wait_for_sleepers(1, 10s));
    manual->advance(5s);
    auto slept = sleeper.join_blocking();
    ASSERT_TRUE(slept.has_value());
    EXPECT_TRUE(*slept);

    Notify n;
    n.notify_one();  // a stored permit is taken at once
    EXPECT_TRUE(run(*rt, n.notified().wait_unless_cancelled()));
    auto early = n.notified();
    n.notify_all();  // a registration made before notify_all sees it
    EXPECT_TRUE(run(*rt, early.wait_unless_cancelled()));
}

TEST(Race, ATimeoutWhoseTaskWinsKeepsTheValueAndAnAbortStillEndsAPlainSleep) {
    auto rt = make_runtime(2);
    auto r = run(*rt, timeout(1h, quick()));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, 7);

    // The deadline side wins: the task is cancelled and the result says so.
    Notify never;
    auto elapsed = run(*rt, timeout(1ms, never.wait()));
    EXPECT_FALSE(elapsed.has_value());

    // Plain sleeps keep ending an aborted task.
    auto manual = std::make_shared<ManualClock>();
    auto sleeper = spawn(*rt, manual->sleep_until(manual->monotonic_ns() + 1'000'000'000ULL));
    ASSERT_TRUE(manual->wait_for_sleepers(1, 10s));
    sleeper.abort();
    auto ended = sleeper.join_blocking();
    ASSERT_FALSE(ended.has_value());
    EXPECT_TRUE(ended.error().is_cancelled());
    EXPECT_EQ(manual->sleepers(), 0u);
}

}  // namespace
}  // namespace qel::rt
