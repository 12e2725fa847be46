// A store killed at any moment leaves the file store consistent: a helper process (this test program,
// running only its writer test) stores seeded blobs of 0 B to 8 MiB and reports each acknowledged one
// on a pipe until it is killed with SIGKILL; afterwards every file under a final name hashes to its
// name, every acknowledged blob reads back byte-exact, and the dead writer's temporary files are gone
// after the next store.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "crypto/blake3.hpp"
#include "dataforts/fs_adapter.hpp"
#include "splitmix.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace qel::dataforts::fs_crash_test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRootEnv = "QEL_FS_CRASH_ROOT";
constexpr const char* kSeedEnv = "QEL_FS_CRASH_SEED";
constexpr int kReportFd = 3;

// A writer's blobs are slices of one seeded pool made before it starts storing, so that its time goes
// to the stores themselves: blob `index` has 0 to 8 MiB, a quarter of them small.
std::vector<uint8_t> writer_pool(uint64_t seed) { return test::splitmix_bytes(size_t{16} << 20, seed); }

std::span<const uint8_t> writer_blob(const std::vector<uint8_t>& pool, uint64_t seed, uint64_t index) {
    test::SplitMix64 g{seed * 0x100000001b3ull + index};
    const uint64_t pick = g.next();
    const size_t size = (pick & 3) == 0 ? static_cast<size_t>((pick >> 8) % 4097)
                                        : static_cast<size_t>((pick >> 8) % (8 * 1048576 + 1));
    return std::span<const uint8_t>(pool).subspan(static_cast<size_t>(g.next() % (uint64_t{8} << 20)), size);
}

// The helper process's body; disabled so that only the crash test starts it, in a process of its own.
TEST(FsStoreCrashChild, DISABLED_Writer) {
    const char* root = std::getenv(kRootEnv);
    const char* seed_text = std::getenv(kSeedEnv);
    if (!root || !seed_text) GTEST_SKIP() << "started only by FsStoreCrash";
    const uint64_t seed = std::strtoull(seed_text, nullptr, 10);
    auto runtime = *rt::Runtime::create({.worker_threads = 2});
    FileSystemAdapter adapter("crash-writer", root);
    const auto pool = writer_pool(seed);
    ASSERT_EQ(::write(kReportFd, "R\n", 2), 2);
    for (uint64_t i = 0;; ++i) {
        const auto data = writer_blob(pool, seed, i);
        const BlobRef ref = BlobRef::small("file:///crash", crypto::blake3_hash(data), data.size());
        auto ok = rt::block_on(*runtime, adapter.store(ref, Bytes::copy_from(data)));
        ASSERT_TRUE(ok && *ok);
        // One short line per write: atomic on a pipe.
        const std::string line = std::to_string(i) + " " + hash_hex(ref.hash) + "\n";
        ASSERT_EQ(::write(kReportFd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }
}

std::string self_exe() {
    std::error_code ec;
    return fs::read_symlink("/proc/self/exe", ec).native();
}

struct Writer {
    pid_t pid = -1;
    int report = -1;  // read end of the pipe
};

Writer spawn_writer(const fs::path& root, uint64_t seed) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], kReportFd);  // the copy keeps no close-on-exec
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
    env_store.push_back(std::string(kRootEnv) + "=" + root.native());
    env_store.push_back(std::string(kSeedEnv) + "=" + std::to_string(seed));
    std::vector<char*> envp;
    for (auto& s : env_store) envp.push_back(s.data());
    envp.push_back(nullptr);
    const std::string exe = self_exe();
    std::string a0 = exe, a1 = "--gtest_also_run_disabled_tests",
                a2 = "--gtest_filter=FsStoreCrashChild.DISABLED_Writer";
    char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
    Writer w;
    EXPECT_EQ(::posix_spawn(&w.pid, exe.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    w.report = fds[0];
    return w;
}

// Reads what the pipe holds until `until` appears (or, with an empty `until`, until end of file).
bool read_until(int fd, std::string& out, const std::string& until, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    for (;;) {
        if (!until.empty() && out.find(until) != std::string::npos) return true;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return until.empty();
        out.append(buf, static_cast<size_t>(n));
    }
}

TEST(FsStoreCrash, KilledWritersLeaveOnlyCompleteBlobs) {
    const qel::test::TempDir temp("qel-fs-crash");
    const fs::path dir = temp.path, root = dir / "root";
    std::error_code ignore_missing;
    auto runtime = *rt::Runtime::create({.worker_threads = 2});
    std::mt19937_64 rng(46);
    std::map<std::string, uint64_t> acked;  // hex -> size, of every round so far
    size_t temp_files_seen = 0;

    for (uint64_t round = 0; round < 30; ++round) {
        const uint64_t seed = round + 1;
        Writer w = spawn_writer(root, seed);
        ASSERT_GT(w.pid, 0);
        std::string report;
        ASSERT_TRUE(read_until(w.report, report, "R\n", std::chrono::seconds(60))) << "writer did not start";
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 96));  // the kill point
        ASSERT_EQ(::kill(w.pid, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(w.pid, &status, 0), w.pid);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "writer failed: status " << status;
        ASSERT_TRUE(read_until(w.report, report, "", std::chrono::seconds(10)));
        ::close(w.report);
        std::map<std::string, uint64_t> acked_now;  // hex -> index, of this round
        std::istringstream lines(report.substr(2));
        uint64_t index;
        std::string hex;
        while (lines >> index >> hex) acked_now[hex] = index;

        // Every file under a final name holds exactly the content its name says. A writer killed before
        // its first store has not made the root yet.
        for (auto& e : fs::recursive_directory_iterator(root, fs::directory_options::none, ignore_missing)) {
            if (!e.is_regular_file()) continue;
            const std::string name = e.path().filename().native();
            if (parse_temp_file_name(name)) {
                ++temp_files_seen;
                continue;
            }
            ASSERT_EQ(name.size(), 64u) << name;
            std::ifstream in(e.path(), std::ios::binary);
            std::vector<uint8_t> content{std::istreambuf_iterator<char>(in), {}};
            ASSERT_EQ(hash_hex(crypto::blake3_hash(content)), name) << "torn blob under its final name";
        }

        // The store reopened: every blob acknowledged in this round reads back byte-exact, and every one
        // acknowledged before is still there.
        FileSystemAdapter reopened("crash-reader", root);
        const auto pool = writer_pool(seed);
        for (const auto& [h, i] : acked_now) {
            const auto data = writer_blob(pool, seed, i);
            const BlobRef ref = BlobRef::small("file:///crash", crypto::blake3_hash(data), data.size());
            ASSERT_EQ(hash_hex(ref.hash), h);
            auto got = rt::block_on(*runtime, reopened.fetch(ref));
            ASSERT_TRUE(got && *got) << "acknowledged blob " << h << " lost";
            ASSERT_TRUE(**got == data) << "acknowledged blob " << h << " differs";
            acked[h] = data.size();
        }
        for (const auto& [h, size] : acked) {
            Hash hash;
            for (size_t b = 0; b < 32; ++b) hash[b] = static_cast<uint8_t>(std::stoi(h.substr(2 * b, 2), nullptr, 16));
            auto present = rt::block_on(*runtime, reopened.exists(BlobRef::small("file:///crash", hash, size)));
            ASSERT_TRUE(present && *present && **present) << "acknowledged blob " << h << " lost";
        }
        // Its first store sweeps the dead writer's temporary files.
        const auto marker = test::splitmix_bytes(100, 1000 + round);
        auto stored = rt::block_on(
            *runtime,
            reopened.store(BlobRef::small("file:///m", crypto::blake3_hash(marker), 100), Bytes::copy_from(marker)));
        ASSERT_TRUE(stored && *stored);
        for (auto& e : fs::recursive_directory_iterator(root))
            EXPECT_FALSE(parse_temp_file_name(e.path().filename().native())) << "left behind: " << e.path();
    }
    EXPECT_FALSE(acked.empty());
    RecordProperty("acknowledged_blobs", static_cast<int>(acked.size()));
    RecordProperty("temporary_files_swept", static_cast<int>(temp_files_seen));
}

}  // namespace
}  // namespace qel::dataforts::fs_crash_test
