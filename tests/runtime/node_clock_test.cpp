#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "helpers.hpp"
#include "runtime/node_clock.hpp"

extern char** environ;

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

// Under libfaketime's offset mode ("+60s"), every clock call of the process reads a minute ahead and
// the library shifts the absolute times it hands to the kernel back by as much. A wait whose deadline
// has passed must not arm the reactor's timer at an absolute instant (1 ns of the monotonic clock,
// shifted into an invalid time: the timer stays disarmed and no later wait ends until a socket
// wakes the reactor). The child runs the system clock's waits, due ones among them, under the
// library; it must finish at once.
TEST(SystemNodeClock, WaitsEndOnTimeWhenAPreloadedLibraryShiftsTheClock) {
    if (std::getenv("QEL_SHIFTED_CLOCK_CHILD")) {
        auto rt = make_runtime(2);
        auto clock = system_node_clock();
        auto waits = [](std::shared_ptr<NodeClock> c) -> Task<int> {
            for (int i = 0; i < 10; ++i) {
                co_await c->sleep_until(c->monotonic_ns());
                co_await c->sleep(20ms);
            }
            co_return 10;
        };
        EXPECT_EQ(block_on(*rt, waits(clock)), 10);
        return;
    }
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's runtime must come first among the libraries: nothing can be preloaded";
#endif
    const std::string lib = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";
    if (!std::filesystem::exists(lib)) GTEST_SKIP() << "libfaketime is not installed (Debian's faketime)";
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e) vars.emplace_back(*e);
    vars.push_back("QEL_SHIFTED_CLOCK_CHILD=1");
    vars.push_back("LD_PRELOAD=" + lib);
    vars.push_back("FAKETIME=+60s");
    std::vector<char*> env;
    for (auto& v : vars) env.push_back(v.data());
    env.push_back(nullptr);
    std::string exe = "/proc/self/exe", filter = "--gtest_filter=SystemNodeClock.WaitsEndOnTime*";
    char* argv[] = {exe.data(), filter.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(rc, 0) << "posix_spawn";
    int status = 0;
    const auto until = std::chrono::steady_clock::now() + 15s;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= until) {
            ::kill(pid, SIGKILL);
            (void)::waitpid(pid, &status, 0);
            FAIL() << "ten 20 ms waits did not end within 15 s under a clock shifted a minute ahead";
        }
        std::this_thread::sleep_for(10ms);  // poll step of a non-blocking waitpid
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace qel::rt
