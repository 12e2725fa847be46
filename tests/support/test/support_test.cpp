// The test support library itself: temporary folders go with everything in them, a child process is
// killed and reaped (also when its owner goes) and tells how it ended, a helper says why it ends, and a
// bounded wait keeps its bound.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "support/exit_reason.hpp"
#include "support/process.hpp"
#include "support/rss.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace qel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// True when no process `pid` exists any more (not even as a zombie waiting to be reaped).
bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(TempDirTest, OwnerOnlyAndRemovedWithEverythingInIt) {
    fs::path where;
    {
        const TempDir a("qel-support"), b("qel-support");
        where = a.path;
        EXPECT_NE(a.path, b.path);
        EXPECT_EQ(a.path.parent_path(), fs::temp_directory_path());
        EXPECT_EQ(a.path.filename().string().rfind("qel-support-", 0), 0u) << a.path;
        struct stat st {};
        ASSERT_EQ(::stat(a.path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        fs::create_directories(a.path / "x" / "y");
        std::ofstream(a.path / "x" / "y" / "f") << "data";
        // A link to the other folder goes as a link: what it points to stays.
        std::ofstream(b.path / "sentinel") << "kept";
        fs::create_directory_symlink(b.path, a.path / "x" / "link");
        {
            const TempDir inner_owner("qel-support");
            fs::create_directory_symlink(b.path, inner_owner.path / "link");
        }
        EXPECT_TRUE(fs::exists(b.path / "sentinel"));
    }
    EXPECT_FALSE(fs::exists(where)) << where;
}

TEST(TempDirTest, MemoryFoldersLiveOnTmpfsWhereThereIsOne) {
    fs::path where;
    {
        const TempDir m("qel-support-mem", TempDir::Where::Memory);
        where = m.path;
        std::error_code ec;
        if (fs::is_directory("/dev/shm", ec))
            EXPECT_EQ(m.path.parent_path(), fs::path("/dev/shm"));
        else
            EXPECT_EQ(m.path.parent_path(), fs::temp_directory_path());
        std::ofstream(m.path / "f") << "data";
        EXPECT_TRUE(fs::exists(m.path / "f"));
    }
    EXPECT_FALSE(fs::exists(where));
}

TEST(TempDirTest, AFolderThatCannotBeMadeThrows) { EXPECT_THROW(TempDir("no/such/folder/below"), std::runtime_error); }

TEST(ChildProcessTest, TalksOverPipesAndEndsOnEndOfInput) {
    ChildProcess cat("/bin/cat", {}, {.input = true, .output = true});
    ASSERT_TRUE(cat.started());
    ASSERT_TRUE(cat.write_line("one"));
    ASSERT_TRUE(cat.write_line("two"));
    EXPECT_EQ(cat.read_line(), "one");
    EXPECT_EQ(cat.read_line(), "two");
    cat.close_input();
    EXPECT_EQ(cat.read_line(5s), std::nullopt);  // its output ends with it
    const auto status = cat.wait_for(5s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_EQ(cat.pid(), -1);
    EXPECT_FALSE(cat.write_line("late"));
}

TEST(ChildProcessTest, WaitReportsTheExitStatusAndKeepsItsBound) {
    ChildProcess exits("/bin/sh", {"-c", "exit 3"});
    const auto status = exits.wait_for(5s);
    ASSERT_TRUE(status);
    EXPECT_EQ(WEXITSTATUS(*status), 3);

    ChildProcess sleeper("/bin/sleep", {"30"}, {.output = true});
    const auto start = Clock::now();
    EXPECT_EQ(sleeper.wait_for(100ms), std::nullopt);
    EXPECT_EQ(sleeper.read_line(100ms), std::nullopt);
    const auto took = Clock::now() - start;
    EXPECT_GE(took, 180ms);  // the pipe's poll counts whole milliseconds
    EXPECT_LT(took, 5s);
    EXPECT_TRUE(sleeper.started());
}

TEST(ChildProcessTest, KillAndDestructionReapTheChild) {
    ChildProcess a("/bin/sleep", {"30"});
    const pid_t pa = a.pid();
    ASSERT_GT(pa, 0);
    a.kill();
    EXPECT_EQ(a.pid(), -1);
    EXPECT_TRUE(gone(pa));
    a.kill();  // nothing left to kill
    EXPECT_EQ(a.wait_for(10ms), std::nullopt);

    pid_t pb = -1;
    {
        ChildProcess b("/bin/sleep", {"30"});
        pb = b.pid();
        ASSERT_GT(pb, 0);
        ChildProcess moved = std::move(b);  // the new owner kills it
        EXPECT_EQ(b.pid(), -1);
        EXPECT_EQ(moved.pid(), pb);
    }
    EXPECT_TRUE(gone(pb));

    ChildProcess missing("/no/such/program", {});
    EXPECT_FALSE(missing.started());
}

// How a child ended, read without reaping it: the reaping that follows still gets its status.
TEST(ChildProcessTest, StateTellsRunningFromExitedAndKilledWithoutReaping) {
    struct Case {
        const char* script;
        const char* state;
    };
    for (const Case& c :
         {Case{"exit 3", "exited with status 3"}, Case{"kill -SEGV $$", "killed by signal 11 (SIGSEGV)"},
          Case{"kill -PIPE $$", "killed by signal 13 (SIGPIPE)"}}) {
        ChildProcess p("/bin/sh", {"-c", c.script});
        ASSERT_TRUE(eventually([&] { return p.state() != "running"; })) << c.script;
        EXPECT_EQ(p.state(), c.state) << c.script;
        const auto status = p.wait_for(5s);  // still there to be reaped
        ASSERT_TRUE(status) << c.script;
    }
    ChildProcess sleeper("/bin/sleep", {"30"});
    EXPECT_EQ(sleeper.state(), "running");
    sleeper.kill();
    EXPECT_EQ(sleeper.state(), "not running");
}

// A helper's last words: each way out that is not the test's SIGKILL names itself on standard error,
// and the process still ends the way it would have ended without the report.
TEST(ExitReasonDeathTest, EachEndSaysWhyAndEndsAsBefore) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            report_exit_reasons("helper-x");
            ::raise(SIGTERM);
        },
        ::testing::KilledBySignal(SIGTERM), "helper-x \\[[0-9]+\\]: ended by signal 15 \\(SIGTERM\\)");
    EXPECT_EXIT(
        {
            report_exit_reasons("helper-x");
            ::kill(::getpid(), SIGPIPE);
        },
        ::testing::KilledBySignal(SIGPIPE), "ended by signal 13 \\(SIGPIPE\\) sent by process [0-9]+");
    EXPECT_EXIT(
        {
            report_exit_reasons("helper-x");
            std::abort();
        },
        ::testing::KilledBySignal(SIGABRT), "ended by signal 6 \\(SIGABRT\\)");
    EXPECT_EXIT(
        {
            report_exit_reasons("helper-x");
            std::exit(4);
        },
        ::testing::ExitedWithCode(4), "helper-x \\[[0-9]+\\]: exiting with no reason given");
    EXPECT_EXIT(
        {
            report_exit_reasons("helper-x");
            ending("end of input");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "helper-x \\[[0-9]+\\]: end of input\n$");
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer reports a crash itself
    EXPECT_EXIT(
        {
            report_exit_reasons("helper-x");
            int* volatile nowhere = nullptr;  // read at run time: no trap the compiler could put in its place
            *nowhere = 1;
        },
        ::testing::KilledBySignal(SIGSEGV), "ended by signal 11 \\(SIGSEGV\\)");
#endif
}

TEST(ChildProcessTest, RunCaptureGivesOutputAndStatus) {
    int status = -1;
    EXPECT_EQ(run_capture("printf 'a\\nb'; exit 2", &status), "a\nb");
    EXPECT_EQ(WEXITSTATUS(status), 2);
}

TEST(WaitUntilTest, ReturnsAsSoonAsTheConditionHolds) {
    int calls = 0;
    const auto start = Clock::now();
    EXPECT_TRUE(wait_until([&] { return ++calls >= 3; }, 10s, 1ms));
    EXPECT_EQ(calls, 3);
    EXPECT_LT(Clock::now() - start, 5s);
}

TEST(WaitUntilTest, GivesUpAtTheBoundAfterALastCheck) {
    int calls = 0;
    auto start = Clock::now();
    EXPECT_FALSE(wait_until([&] { return ++calls < 0; }, 100ms, 10ms));
    auto took = Clock::now() - start;
    EXPECT_GE(took, 100ms);
    EXPECT_LT(took, 2s);
    EXPECT_GE(calls, 2);

    // A poll longer than the bound still checks once at the bound, not a poll later.
    start = Clock::now();
    const auto bound = start + 100ms;
    EXPECT_TRUE(wait_until([&] { return Clock::now() >= bound; }, 100ms, 10s));
    took = Clock::now() - start;
    EXPECT_LT(took, 5s);
}

TEST(NothingWithinTest, HoldsForTheWholeWindowAndFailsAtTheFirstSighting) {
    // Quiet: every check of the window sees nothing, and the wait lasts the window.
    int calls = 0;
    auto start = Clock::now();
    EXPECT_TRUE(nothing_within(
        100ms, [&] { return ++calls < 0; }, 10ms));
    auto took = Clock::now() - start;
    EXPECT_GE(took, 100ms);
    EXPECT_LT(took, 2s);
    EXPECT_GE(calls, 2);

    // The event seen on the third look ends the window there, reported as the fault.
    calls = 0;
    start = Clock::now();
    EXPECT_FALSE(nothing_within(
        10s, [&] { return ++calls >= 3; }, 1ms));
    EXPECT_EQ(calls, 3);
    EXPECT_LT(Clock::now() - start, 5s);

    // An event that shows up only at the window's end still counts: the last check is at the bound.
    start = Clock::now();
    const auto bound = start + 100ms;
    EXPECT_FALSE(nothing_within(
        100ms, [&] { return Clock::now() >= bound; }, 10s));
}

// A stand-in for a manual clock: the wait moves it, and a "resend" comes due on it.
struct SteppedClock {
    std::chrono::nanoseconds now{0};
    int advances = 0;
    void advance(std::chrono::nanoseconds d) {
        now += d;
        ++advances;
    }
};

TEST(EventuallyAdvancingTest, MovesTheClockUntilTheConditionHoldsAndKeepsBothBounds) {
    // What needs a timer holds once the clock reaches it; node time never runs ahead of real time.
    SteppedClock clock;
    auto start = Clock::now();
    EXPECT_TRUE(eventually_advancing(
        clock, [&] { return clock.now >= 200ms; }, 10s));
    EXPECT_GE(clock.now, 200ms);
    EXPECT_LE(clock.now, Clock::now() - start);
    EXPECT_GT(clock.advances, 1);

    // The node-time bound ends the wait with the clock moved by exactly that much, after a last look.
    SteppedClock held;
    bool looked_at_bound = false;
    EXPECT_FALSE(eventually_advancing(
        held,
        [&] {
        looked_at_bound = held.now == 100ms;
        return false;
        },
        100ms));
    EXPECT_EQ(held.now, 100ms);
    EXPECT_TRUE(looked_at_bound);

    // The real-time bound ends it too, whatever node time is left.
    SteppedClock slow;
    start = Clock::now();
    EXPECT_FALSE(eventually_advancing(
        slow, [] { return false; }, std::chrono::hours(1), 100ms));
    EXPECT_GE(Clock::now() - start, 100ms);
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_LT(slow.now, std::chrono::hours(1));

    // Already true: no look moves the clock.
    SteppedClock idle;
    EXPECT_TRUE(eventually_advancing(
        idle, [] { return true; }, 1s));
    EXPECT_EQ(idle.advances, 0);
}

TEST(RssTest, GrowsWithTouchedMemory) {
    const uint64_t before = rss_kib();
    ASSERT_GT(before, 0u);
    std::vector<char> block(64 << 20);
    std::memset(block.data(), 1, block.size());
    EXPECT_GE(rss_kib(), before + (48 << 10));
    EXPECT_EQ(block[block.size() / 2], 1);
}

}  // namespace
}  // namespace qel::test
