// The stored state: a journal that survives SIGKILL at seeded moments of a burst of desired-state
// changes (a child process, this test program again, writes; the parent checks after each kill),
// replays with wall-clock deadlines kept, and refuses a start when a byte of it was flipped.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "support.hpp"
#include "support/temp_dir.hpp"
#include "zereos/runtime.hpp"

extern char** environ;

namespace qel::zereos::store_tests {

using namespace std::chrono_literals;

constexpr const char* kDirEnv = "QEL_ZEREOS_STORE_DIR";
constexpr int kAckFd = 3;
constexpr uint64_t kNode = 0x5151;
constexpr uint64_t kChains = 16;
// The checking runtimes' monotonic clock reads as a machine up for a while does, so that replayed
// instants are not cut at the clock's origin.
constexpr uint64_t kBootNs = 100'000 * kNsPerSec;

zere::EntityKeypair node_key() {
    std::array<uint8_t, 32> seed{};
    seed.fill(0x51);
    return zere::EntityKeypair::from_seed(seed);
}

struct Plain final : compute::ZereDaemon {
    std::string n;
    explicit Plain(std::string name) : n(std::move(name)) {}
    std::string name() const override { return n; }
    Result<std::vector<Bytes>, compute::DaemonError> process(const compute::CausalEvent&) override { return std::vector<Bytes>{}; }
};

zere::EntityKeypair daemon_key(uint8_t n) {
    std::array<uint8_t, 32> seed{};
    seed.fill(n);
    return zere::EntityKeypair::from_seed(seed);
}

Result<std::unique_ptr<ZereOsRuntime>, ZereOsError> start_stored(rt::Runtime& rt, const std::filesystem::path& dir,
                                                                  std::shared_ptr<rt::NodeClock> clock,
                                                                  uint64_t tick_ms = 20) {
    ZereOsConfig cfg;
    cfg.this_node = kNode;
    cfg.tick_interval_ms = tick_ms;
    cfg.clock = std::move(clock);
    cfg.store = StoreConfig{dir, node_key()};
    return ZereOsRuntime::start(rt.handle(), cfg, std::make_shared<LoggingDispatcher>());
}

// The n-th change of the burst: chain n mod 16 gets the count n. So the table after a prefix of N
// changes is known, and N is its largest count plus one.
uint64_t prefix_of(const ZereOsSnapshot& s) {
    uint64_t n = 0;
    for (const auto& [chain, r] : s.replicas)
        if (r.desired_count) n = std::max<uint64_t>(n, *r.desired_count + 1);
    return n;
}

void write_line(const std::string& line) {
    const std::string l = line + "\n";
    (void)!::write(kAckFd, l.data(), l.size());
}

TEST(ZereOsStoreChild, Run) {
    const char* dir = std::getenv(kDirEnv);
    if (dir == nullptr) GTEST_SKIP() << "runs only as the store test's child";
    auto rt = testing::test_runtime(2);
    auto os = start_stored(*rt, dir, rt::system_node_clock());
    ASSERT_TRUE(os) << os.error().message;
    auto& r = **os;
    ASSERT_TRUE(testing::eventually([&] { return r.latest_snapshot()->runtime_epoch_id != 0 && r.snapshot_changes().borrow() > 0; }));
    uint64_t n = prefix_of(*r.latest_snapshot());
    write_line("ready " + std::to_string(r.runtime_epoch_id()) + " " + std::to_string(n));
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
        if (n % 8 == 0) (void)rt::block_on(*rt, r.submit(ev::AdminCommand{admin::Uncordon{kNode + 1}}));
        auto done = rt::block_on(*rt, r.set_desired_count(n % kChains, static_cast<uint32_t>(n)));
        ASSERT_TRUE(done && *done);
        ++n;
        write_line("ack " + std::to_string(n));
    }
}

struct Child {
    pid_t pid = 0;
    int fd = -1;
};

Child spawn_child(const std::filesystem::path& dir) {
    std::string env_dir = std::string(kDirEnv) + "=" + dir.string();
    std::vector<char*> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, kDirEnv, std::strlen(kDirEnv)) != 0) env.push_back(*e);
    env.push_back(env_dir.data());
    env.push_back(nullptr);
    std::string exe = "/proc/self/exe", filter = "--gtest_filter=ZereOsStoreChild.Run";
    char* argv[] = {exe.data(), filter.data(), nullptr};
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], kAckFd);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    Child c;
    EXPECT_EQ(::posix_spawn(&c.pid, exe.c_str(), &actions, nullptr, argv, env.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    c.fd = fds[0];
    return c;
}

TEST(ZereOsStore, AcknowledgedChangesSurviveSigkillAndAFlippedByteIsRefused) {
    test::TempDir dir("zereos-store");
    auto rt = testing::test_runtime(2);
    const uint64_t d1 = daemon_key(0x71).origin_hash(), d2 = daemon_key(0x72).origin_hash();
    uint64_t freeze_end_wall_ms = 0;
    std::set<uint64_t> epochs;
    {
        // Before round 1: two daemons to run here, and a freeze of two minutes.
        auto os = start_stored(*rt, dir.path, rt::system_node_clock());
        ASSERT_TRUE(os) << os.error().message;
        epochs.insert((*os)->runtime_epoch_id());
        ASSERT_TRUE(rt::block_on(*rt, (*os)->set_daemon(DaemonKey{"d1", d1}, 0, kNode)).value());
        ASSERT_TRUE(rt::block_on(*rt, (*os)->set_daemon(DaemonKey{"d2", d2}, 0, std::nullopt)).value());
        freeze_end_wall_ms = rt::system_node_clock()->wall_ns() / kNsPerMs + 120'000;
        ASSERT_TRUE(rt::block_on(*rt, (*os)->submit_applied(ev::AdminCommand{admin::FreezeCluster{Span::from_ms(120'000)}})).value());
        ASSERT_TRUE(rt::block_on(*rt, ZereOsRuntime::shutdown(std::move(*os))).value());
    }

    std::mt19937 rng(20261219);
    std::uniform_int_distribution<int> delay_ms(5, 100);
    uint64_t acked = 0, audits = 1;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        Child child = spawn_child(dir.path);
        std::string out;
        char buf[4096];
        for (ssize_t n; out.find('\n') == std::string::npos && (n = ::read(child.fd, buf, sizeof buf)) > 0;)
            out.append(buf, static_cast<size_t>(n));
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng)));  // the kill point
        ::kill(child.pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
        for (ssize_t n; (n = ::read(child.fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
        ::close(child.fd);
        std::istringstream lines(out);
        std::string word;
        uint64_t value = 0, epoch = 0, start = 0;
        ASSERT_TRUE(lines >> word >> epoch >> start) << out;
        ASSERT_EQ(word, "ready");
        EXPECT_EQ(start, std::max(start, acked));  // it went on from everything acknowledged
        EXPECT_TRUE(epochs.insert(epoch).second) << "a new runtime epoch each start";
        while (lines >> word >> value) acked = std::max(acked, value);

        // Everything acknowledged is back, and what is there is a prefix of what was sent.
        auto clock = std::make_shared<rt::ManualClock>(kBootNs, rt::system_node_clock()->wall_ns());
        auto os = start_stored(*rt, dir.path, clock);
        ASSERT_TRUE(os) << os.error().message;
        const auto empty = (*os)->latest_snapshot();
        clock->advance(20ms);
        ASSERT_TRUE(testing::eventually([&] { return (*os)->latest_snapshot() != empty; }));
        auto s = (*os)->latest_snapshot();
        const uint64_t n = prefix_of(*s);
        EXPECT_GE(n, acked) << "an acknowledged change was lost";
        for (const auto& [chain, r] : s->replicas) {
            const uint64_t last = n - 1 - ((n - 1 - chain) % kChains);  // the last n' < n with n' mod 16 == chain
            if (chain < n) {
                EXPECT_EQ(r.desired_count, last) << chain;
            }
        }
        EXPECT_EQ(s->replicas.size(), std::min<uint64_t>(n, kChains));
        const auto& audit = *s->admin_audit;
        ASSERT_FALSE(audit.empty());
        for (size_t i = 1; i < audit.size(); ++i) EXPECT_EQ(audit[i].seq, audit[i - 1].seq + 1);
        EXPECT_GE(audit.back().seq, audits);
        audits = audit.back().seq;
        ASSERT_TRUE(s->freeze_remaining_ms.has_value());
        const uint64_t wall_now_ms = clock->wall_ns() / kNsPerMs;
        EXPECT_NEAR(static_cast<double>(*s->freeze_remaining_ms), static_cast<double>(freeze_end_wall_ms - wall_now_ms), 1000.0);
        ASSERT_TRUE(rt::block_on(*rt, ZereOsRuntime::shutdown(std::move(*os))).value());
    }
    EXPECT_GT(acked, 20u);

    // After the freeze's wall-clock end the run-intent daemons start within three ticks.
    {
        auto clock = std::make_shared<rt::ManualClock>(kBootNs, rt::system_node_clock()->wall_ns());
        auto os = start_stored(*rt, dir.path, clock, 100);
        ASSERT_TRUE(os) << os.error().message;
        for (auto [name, seed] : {std::pair{"d1", 0x71}, std::pair{"d2", 0x72}})
            (*os)->add_launcher(name, [name, seed](const DaemonKey&) -> Result<Launch, std::string> {
                return Launch{std::make_unique<Plain>(name), daemon_key(static_cast<uint8_t>(seed)),
                              [](std::shared_ptr<ZereOsDaemonHandle> h) -> rt::Task<void> {
                                  while (co_await h->next_control()) {
                                  }
                              }};
            });
        const uint64_t remaining_ms = freeze_end_wall_ms - clock->wall_ns() / kNsPerMs;
        auto before = (*os)->latest_snapshot();
        clock->advance(std::chrono::milliseconds(remaining_ms) - 100ms);
        ASSERT_TRUE(testing::eventually([&] { return (*os)->latest_snapshot() != before; }));
        EXPECT_TRUE((*os)->latest_snapshot()->freeze_remaining_ms.has_value());
        EXPECT_FALSE((*os)->registry()->contains(d1));
        int ticks = 0;
        while (ticks < 3 && !((*os)->registry()->contains(d1) && (*os)->registry()->contains(d2))) {
            before = (*os)->latest_snapshot();
            clock->advance(100ms);
            ASSERT_TRUE(testing::eventually([&] { return (*os)->latest_snapshot() != before; }));
            ++ticks;
            testing::eventually([&] { return (*os)->registry()->contains(d1) && (*os)->registry()->contains(d2); }, 200ms);
        }
        EXPECT_TRUE((*os)->registry()->contains(d1) && (*os)->registry()->contains(d2));
        EXPECT_LE(ticks, 3);
        ASSERT_TRUE(rt::block_on(*rt, ZereOsRuntime::shutdown(std::move(*os))).value());
    }

    // One flipped byte in the journal's data: the start is refused, naming the entry.
    std::filesystem::path dat;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path))
        if (e.path().filename() == "dat") dat = e.path();
    ASSERT_FALSE(dat.empty());
    {
        std::fstream f(dat, std::ios::in | std::ios::out | std::ios::binary);
        const auto size = std::filesystem::file_size(dat);
        f.seekg(static_cast<std::streamoff>(size / 2));
        char b = 0;
        f.read(&b, 1);
        f.seekp(static_cast<std::streamoff>(size / 2));
        b = static_cast<char>(b ^ 0x20);
        f.write(&b, 1);
    }
    auto refused = start_stored(*rt, dir.path, rt::system_node_clock());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, "store_corrupt");
    EXPECT_NE(refused.error().message.find("journal entry "), std::string::npos) << refused.error().message;
}

}  // namespace qel::zereos::store_tests
