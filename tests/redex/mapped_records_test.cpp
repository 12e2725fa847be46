// idx and ts records copied into shared mappings of the files: what a killed writer leaves is read
// back whole, the reserve the files carry while open stays across a sync and is gone after close
// (and from a copy taken right after a sync, once reopened), and a failure to grow the reserve or
// to write dat leaves nothing behind.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "file_support.hpp"
#include "redex/disk/segment.hpp"
#include "runtime/node_clock.hpp"

extern char** environ;

namespace qel::redex {
namespace {

using namespace test;
using namespace std::chrono_literals;

constexpr const char* kDirEnv = "QEL_REDEX_UNSYNCED_DIR";
constexpr int kReportFd = 3;
constexpr uint64_t kSingles = 300;
constexpr uint64_t kBatch = 50;

std::vector<uint8_t> payload_for(uint64_t seq) {
    std::vector<uint8_t> p(seq % 11 == 0 ? 0 : (seq * 97) % 3000);
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(seq * 31 + i);
    return p;
}

// Child: appends without ever syncing (policy Never), the clock one second further for each call,
// reports how far it got and waits to be killed.
TEST(RedexUnsyncedChild, Run) {
    const char* dir = std::getenv(kDirEnv);
    if (dir == nullptr) GTEST_SKIP() << "runs only as the unsynced-kill test's child";
    auto runtime = small_runtime();
    auto clock = std::make_shared<rt::ManualClock>();
    auto opened = RedexFile::open_persistent(dir, "unsynced", persistent_config(), {runtime->handle(), clock});
    ASSERT_TRUE(opened) << opened.error().to_string();
    auto f = *opened;
    ASSERT_TRUE(f->disk_segment()->records_mapped());
    for (uint64_t s = 0; s < kSingles; ++s) {
        clock->advance(1s);
        ASSERT_EQ(f->append(payload_for(s)).value(), s);
    }
    std::vector<std::vector<uint8_t>> batch;
    for (uint64_t s = kSingles; s < kSingles + kBatch; ++s) batch.push_back(payload_for(s));
    std::vector<std::span<const uint8_t>> spans(batch.begin(), batch.end());
    clock->advance(1s);
    ASSERT_TRUE(f->append_batch(std::span<const std::span<const uint8_t>>(spans)));
    const std::string line = std::to_string(f->next_seq()) + "\n";
    ASSERT_EQ(::write(kReportFd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    for (;;) ::pause();
}

// A writer killed after appends it never synced: the records it had copied into the mappings are in
// the page cache, so every entry comes back with its own timestamp, and the reserve is cut.
TEST(RedexMappedRecords, KilledWriterWithoutSyncKeepsEveryAppend) {
    ScratchDir dir;
    std::string env_dir = std::string(kDirEnv) + "=" + dir.path().string();
    std::vector<char*> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, kDirEnv, std::strlen(kDirEnv)) != 0) env.push_back(*e);
    env.push_back(env_dir.data());
    env.push_back(nullptr);
    std::string exe = "/proc/self/exe";
    std::string filter = "--gtest_filter=RedexUnsyncedChild.Run";
    char* argv[] = {exe.data(), filter.data(), nullptr};
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], kReportFd);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    ASSERT_EQ(rc, 0);
    std::string report;
    char buf[256];
    for (ssize_t n; report.find('\n') == std::string::npos && (n = ::read(fds[0], buf, sizeof buf)) > 0;)
        report.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_EQ(report, std::to_string(kSingles + kBatch) + "\n") << "the child did not finish its appends";

    const fs::path gen = dir.path() / "unsynced" / "v0000000001";
    EXPECT_GT(file_len(gen / "idx"), 20 * (kSingles + kBatch)) << "the killed writer's reserve is on disk";
    auto runtime = small_runtime();
    auto f = RedexFile::open_persistent(dir.path(), "unsynced", persistent_config(), {runtime->handle(), nullptr});
    ASSERT_TRUE(f) << f.error().to_string();
    EXPECT_EQ((*f)->recovery_checksum_failures(), 0u);
    ASSERT_EQ((*f)->next_seq(), kSingles + kBatch);
    const auto evs = (*f)->read_range(0, UINT64_MAX);
    const auto ts = (*f)->timestamps();
    ASSERT_EQ(evs.size(), kSingles + kBatch);
    const uint64_t start = rt::ManualClock().wall_ns();
    uint64_t dat = 0;
    for (uint64_t s = 0; s < kSingles + kBatch; ++s) {
        SCOPED_TRACE(s);
        EXPECT_EQ(evs[s].seq(), s);
        EXPECT_EQ(evs[s].payload, std::span<const uint8_t>(payload_for(s)));
        EXPECT_EQ(ts[s], start + std::min(s + 1, kSingles + 1) * 1'000'000'000ULL);
        dat += payload_for(s).size();
    }
    EXPECT_EQ(file_len(gen / "idx"), 20 * (kSingles + kBatch));
    EXPECT_EQ(file_len(gen / "ts"), 8 * (kSingles + kBatch));
    EXPECT_EQ(file_len(gen / "dat"), dat);
    ASSERT_EQ((*f)->append(payload_for(7)).value(), kSingles + kBatch);
    ASSERT_TRUE((*f)->close());
}

class RedexMappedFile : public ::testing::Test {
protected:
    void SetUp() override {
        auto f = RedexFile::open_persistent(dir_.path(), "m", persistent_config(), {runtime_->handle(), nullptr});
        ASSERT_TRUE(f) << f.error().to_string();
        file_ = *f;
        ASSERT_TRUE(file_->disk_segment()->records_mapped());
        ASSERT_TRUE(file_->append(bytes_of("first")));
    }
    fs::path gen(const char* name) const { return dir_.path() / "m/v0000000001" / name; }
    void expect_lengths(uint64_t dat, uint64_t idx, uint64_t ts) {
        EXPECT_EQ(file_len(gen("dat")), dat);
        EXPECT_EQ(file_len(gen("idx")), idx);
        EXPECT_EQ(file_len(gen("ts")), ts);
    }

    SeamGuard guard_;
    ScratchDir dir_;
    std::shared_ptr<rt::Runtime> runtime_ = small_runtime();
    std::shared_ptr<RedexFile> file_;
};

// A sync flushes the reserve with the records and keeps it, so the appends after it write into it
// without allocating; what the files hold right after a sync (a copy of them is what a crash then
// leaves) reads back as exactly the synced entries. Close cuts the reserve.
TEST_F(RedexMappedFile, ReserveIsKeptBySyncAndCutByClose) {
    // Enough records to grow the reserve several times.
    for (int i = 0; i < 9000; ++i) ASSERT_TRUE(file_->append(bytes_of("x")));
    const uint64_t reserved = file_len(gen("idx"));
    EXPECT_GT(reserved, 20u * 9001);
    ASSERT_TRUE(file_->sync());
    EXPECT_EQ(file_len(gen("idx")), reserved) << "the sync kept the reserve";
    EXPECT_GT(file_len(gen("ts")), 8u * 9001);
    EXPECT_EQ(file_len(gen("dat")), 9005u);
    {
        ScratchDir crashed;
        fs::copy(dir_.path() / "m", crashed.path() / "m", fs::copy_options::recursive);
        auto f = RedexFile::open_persistent(crashed.path(), "m", persistent_config(), {runtime_->handle(), nullptr});
        ASSERT_TRUE(f) << f.error().to_string();
        EXPECT_EQ((*f)->recovery_checksum_failures(), 0u);
        EXPECT_EQ((*f)->next_seq(), 9001u);
        const auto evs = (*f)->read_range(0, UINT64_MAX);
        ASSERT_EQ(evs.size(), 9001u);
        EXPECT_EQ(payload_text(evs.front()), "first");
        EXPECT_EQ(payload_text(evs.back()), "x");
        EXPECT_EQ(file_len(crashed.path() / "m/v0000000001/idx"), 20u * 9001) << "recovery cut the reserve";
        EXPECT_EQ(file_len(crashed.path() / "m/v0000000001/ts"), 8u * 9001);
        ASSERT_TRUE((*f)->close());
    }
    // Appends after a sync go into the reserve kept.
    ASSERT_EQ(file_->append(bytes_of("yz")).value(), 9001u);
    EXPECT_EQ(file_len(gen("idx")), reserved);
    ASSERT_TRUE(file_->close());
    expect_lengths(9007, 20 * 9002, 8 * 9002);
    const auto idx = read_file(gen("idx"));
    EXPECT_EQ(std::vector<uint8_t>(idx.end() - 20, idx.end()),
              idx_record(9001, 9005, 2, payload_checksum(bytes_of("yz"))));
}

// A failed dat write is cut back before any record is copied: the seq is taken again.
TEST_F(RedexMappedFile, FailedDatWriteLeavesNoRecord) {
    platform::fault_seam_arm(platform::FaultOp::Write, 0, 1, ENOSPC);
    auto r = file_->append(bytes_of("second"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "io: No space left on device (os error 28)");
    EXPECT_EQ(file_->next_seq(), 1u);
    std::vector<Bytes> batch{Bytes::copy_from(std::string_view("b1")), Bytes::copy_from(std::string_view("b2"))};
    platform::fault_seam_arm(platform::FaultOp::Write, 0, 1, EIO);
    ASSERT_FALSE(file_->append_batch(std::span<const Bytes>(batch)));
    EXPECT_EQ(file_->next_seq(), 1u);
    ASSERT_TRUE(file_->sync());
    EXPECT_EQ(file_len(gen("dat")), 5u);
    const auto idx = read_file(gen("idx"));
    ASSERT_GE(idx.size(), 40u);
    EXPECT_EQ(std::vector<uint8_t>(idx.begin() + 20, idx.begin() + 40), std::vector<uint8_t>(20, 0))
        << "no record was copied";
    ASSERT_EQ(file_->append(bytes_of("second")).value(), 1u);
    ASSERT_TRUE(file_->close());
    expect_lengths(11, 40, 16);
    auto again = RedexFile::open_persistent(dir_.path(), "m", persistent_config(), {runtime_->handle(), nullptr});
    ASSERT_TRUE(again) << again.error().to_string();
    const auto evs = (*again)->read_range(0, 10);
    ASSERT_EQ(evs.size(), 2u);
    EXPECT_EQ(payload_text(evs[1]), "second");
}

// Growing the reserve is the first thing an append does on disk: when it fails (here the file size
// limit), nothing was written and the seq is taken again once it can grow.
TEST_F(RedexMappedFile, FailedReserveGrowthWritesNothing) {
    // Reopened, the file has no reserve left: the next append must grow it.
    ASSERT_TRUE(file_->close());
    file_.reset();
    auto reopened = RedexFile::open_persistent(dir_.path(), "m", persistent_config(), {runtime_->handle(), nullptr});
    ASSERT_TRUE(reopened) << reopened.error().to_string();
    file_ = *reopened;
    ASSERT_TRUE(file_->disk_segment()->records_mapped());
    expect_lengths(5, 20, 8);
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old), 0);
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit lim = saved;
    lim.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
    auto r = file_->append(bytes_of("second"));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::sigaction(SIGXFSZ, &old, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "io: File too large (os error 27)");
    EXPECT_EQ(file_->next_seq(), 1u);
    EXPECT_FALSE(file_->disk_segment()->poisoned());
    EXPECT_EQ(file_len(gen("dat")), 5u);
    ASSERT_EQ(file_->append(bytes_of("second")).value(), 1u);
    ASSERT_TRUE(file_->close());
    expect_lengths(11, 40, 16);
}

}  // namespace
}  // namespace qel::redex
