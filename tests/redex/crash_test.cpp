// Crash test: a child process (this test binary again, running only RedexCrashChild.Run) appends to a
// persistent channel under EveryN(1), syncing after every append or batch and reporting the synced
// next_seq on a pipe, until the parent kills it with SIGKILL at a seeded random moment. The parent
// then reopens the channel: every acknowledged entry must be there, byte-exact and in order, and
// whatever was written after it must be whole and exact too. SIGKILL keeps the page cache, so this
// exercises torn writes and recovery, not power loss. In the unsynced variant the child never syncs
// and acknowledges each append as it returns: what an append wrote is in the page cache already,
// so that too must come back, and a kill in the middle of copying records must leave nothing
// recovery cannot repair.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>

#include "file_support.hpp"

extern char** environ;

namespace qel::redex {
namespace {

using namespace test;

constexpr const char* kDirEnv = "QEL_REDEX_CRASH_DIR";
constexpr const char* kUnsyncedEnv = "QEL_REDEX_CRASH_UNSYNCED";
constexpr int kAckFd = 3;

// The payload of `seq`: 0 B to 70 KiB (unsynced: to 512 B, the child appends far more), derived
// from the seq alone.
std::vector<uint8_t> payload_for(uint64_t seq, bool unsynced) {
    const uint64_t top = unsynced ? 512 : 70 * 1024;
    std::size_t len = seq % 13 == 0 ? 0 : static_cast<std::size_t>((seq * 7919) % (top + 1));
    std::vector<uint8_t> p(len);
    for (std::size_t i = 0; i < len; ++i) p[i] = static_cast<uint8_t>(seq * 131 + i * 7 + (i >> 8));
    return p;
}

TEST(RedexCrashChild, Run) {
    const char* dir = std::getenv(kDirEnv);
    if (dir == nullptr) GTEST_SKIP() << "runs only as the crash test's child";
    const bool unsynced = std::getenv(kUnsyncedEnv) != nullptr;
    auto runtime = small_runtime();
    auto opened = RedexFile::open_persistent(
        dir, "crash", persistent_config(unsynced ? FsyncPolicy::never() : FsyncPolicy::every_n(1)),
        {runtime->handle(), nullptr});
    ASSERT_TRUE(opened) << opened.error().to_string();
    auto f = *opened;
    // The first line says the file is open (and what it recovered): the parent's kill clock starts
    // there, so a slow start (a sanitizer build, a loaded machine) still leaves time to append.
    {
        const std::string ready = std::to_string(f->next_seq()) + "\n";
        if (::write(kAckFd, ready.data(), ready.size()) != static_cast<ssize_t>(ready.size())) return;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
        const uint64_t next = f->next_seq();
        if (next % 5 == 0) {
            std::vector<std::vector<uint8_t>> batch;
            for (uint64_t i = 0; i < next % 4 + 1; ++i) batch.push_back(payload_for(next + i, unsynced));
            std::vector<std::span<const uint8_t>> spans(batch.begin(), batch.end());
            ASSERT_TRUE(f->append_batch(std::span<const std::span<const uint8_t>>(spans)));
        } else {
            ASSERT_TRUE(f->append(payload_for(next, unsynced)));
        }
        if (!unsynced) {
            ASSERT_TRUE(f->sync());
        }
        const std::string line = std::to_string(f->next_seq()) + "\n";
        if (::write(kAckFd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return;
    }
}

void run_kill_loop(bool unsynced, int rounds) {
    ScratchDir dir;
    auto runtime = small_runtime();
    std::mt19937 rng(unsynced ? 20261218 : 20261217);
    std::uniform_int_distribution<int> delay_ms(5, 100);
    std::string env_dir = std::string(kDirEnv) + "=" + dir.path().string();
    std::string env_unsynced = std::string(kUnsyncedEnv) + "=1";
    std::vector<char*> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, kDirEnv, std::strlen(kDirEnv)) != 0 &&
            std::strncmp(*e, kUnsyncedEnv, std::strlen(kUnsyncedEnv)) != 0)
            env.push_back(*e);
    env.push_back(env_dir.data());
    if (unsynced) env.push_back(env_unsynced.data());
    env.push_back(nullptr);
    std::string exe = "/proc/self/exe";
    std::string filter = "--gtest_filter=RedexCrashChild.Run";
    char* argv[] = {exe.data(), filter.data(), nullptr};

    uint64_t acked_total = 0;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], kAckFd);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        const int rc = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, env.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        ASSERT_EQ(rc, 0);
        std::string acks;
        char buf[4096];
        // Wait for the child's first line (it has opened the file), then let it run until the kill point.
        for (ssize_t n; acks.find('\n') == std::string::npos && (n = ::read(fds[0], buf, sizeof buf)) > 0;)
            acks.append(buf, static_cast<std::size_t>(n));
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng)));  // the kill point
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) acks.append(buf, static_cast<std::size_t>(n));
        ::close(fds[0]);
        if (auto nl = acks.rfind('\n'); nl != std::string::npos) {
            const auto start = acks.rfind('\n', nl - 1);
            const uint64_t a = std::stoull(acks.substr(start == std::string::npos ? 0 : start + 1));
            EXPECT_GE(a, acked_total);
            acked_total = a;
        }

        auto f = RedexFile::open_persistent(dir.path(), "crash", persistent_config(), {runtime->handle(), nullptr});
        ASSERT_TRUE(f) << f.error().to_string();
        const uint64_t n = (*f)->next_seq();
        ASSERT_GE(n, acked_total) << "an acknowledged entry was lost";
        const auto evs = (*f)->read_range(0, UINT64_MAX);
        ASSERT_EQ(evs.size(), n) << "seqs are contiguous from 0";
        uint64_t dat_bytes = 0;
        for (uint64_t s = 0; s < n; ++s) {
            ASSERT_EQ(evs[s].seq(), s);
            ASSERT_EQ(evs[s].payload, std::span<const uint8_t>(payload_for(s, unsynced))) << "seq " << s;
            dat_bytes += evs[s].payload.size();
        }
        const fs::path gen = dir.path() / "crash" / "v0000000001";
        EXPECT_EQ(file_len(gen / "idx"), 20 * n);
        EXPECT_EQ(file_len(gen / "ts"), 8 * n);
        EXPECT_EQ(file_len(gen / "dat"), dat_bytes);
        ASSERT_TRUE((*f)->close());
    }
    EXPECT_GT(acked_total, 0u) << "the children never got to append";
    ::testing::Test::RecordProperty("acknowledged", std::to_string(acked_total));
}

TEST(RedexCrash, KilledWritersLoseNothingAcknowledged) { run_kill_loop(false, 50); }

TEST(RedexCrash, KilledUnsyncedWritersLoseNothingAppended) { run_kill_loop(true, 20); }

}  // namespace
}  // namespace qel::redex
