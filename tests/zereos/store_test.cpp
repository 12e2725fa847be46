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

#include "settle.hpp"
#include "support.hpp"
#include "support/temp_dir.hpp"
#include "zere/support/seeds.hpp"
#include "zereos/audit_chain.hpp"
#include "zereos/runtime.hpp"
#include "zereos/signing.hpp"
#include "zereos/verifier.hpp"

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

using zere::node::test::seeded_keypair;

zere::EntityKeypair node_key() { return seeded_keypair(0x51); }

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
    ASSERT_TRUE(testing::eventually(
        [&] { return r.latest_snapshot()->runtime_epoch_id != 0 && r.snapshot_changes().borrow() > 0; }));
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

// Runs this program again as the child test `test` with the store directory (and `extra`, NAME=value)
// in its environment; its fd 3 is the returned pipe.
Child spawn_child(const std::filesystem::path& dir, const char* test = "ZereOsStoreChild.Run", std::string extra = {}) {
    std::string env_dir = std::string(kDirEnv) + "=" + dir.string();
    std::vector<char*> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, kDirEnv, std::strlen(kDirEnv)) != 0) env.push_back(*e);
    env.push_back(env_dir.data());
    if (!extra.empty()) env.push_back(extra.data());
    env.push_back(nullptr);
    std::string exe = "/proc/self/exe", filter = std::string("--gtest_filter=") + test;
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

// Reads the child's lines until one starts with `word` (or the pipe ends).
std::string read_until(int fd, const std::string& word) {
    std::string out;
    char buf[4096];
    for (ssize_t n; out.find(word) == std::string::npos && (n = ::read(fd, buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<size_t>(n));
    return out;
}

TEST(ZereOsStore, AcknowledgedChangesSurviveSigkillAndAFlippedByteIsRefused) {
    test::TempDir dir("zereos-store");
    auto rt = testing::test_runtime(2);
    const uint64_t d1 = seeded_keypair(0x71).origin_hash(), d2 = seeded_keypair(0x72).origin_hash();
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
        ASSERT_TRUE(
            rt::block_on(*rt, (*os)->submit_applied(ev::AdminCommand{admin::FreezeCluster{Span::from_ms(120'000)}}))
                .value());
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
        EXPECT_NEAR(static_cast<double>(*s->freeze_remaining_ms), static_cast<double>(freeze_end_wall_ms - wall_now_ms),
                    1000.0);
        ASSERT_TRUE(rt::block_on(*rt, ZereOsRuntime::shutdown(std::move(*os))).value());
    }
    EXPECT_GT(acked, 20u);

    // After the freeze's wall-clock end the run-intent daemons start within three ticks.
    {
        auto clock = std::make_shared<rt::ManualClock>(kBootNs, rt::system_node_clock()->wall_ns());
        auto os = start_stored(*rt, dir.path, clock, 100);
        ASSERT_TRUE(os) << os.error().message;
        const auto lifecycle = testing::count_lifecycle(**os);  // before the first daemon registers
        for (auto [name, seed] : {std::pair{"d1", 0x71}, std::pair{"d2", 0x72}})
            (*os)->add_launcher(name, [name, seed](const DaemonKey&) -> Result<Launch, std::string> {
                return Launch{std::make_unique<testing::IdleDaemon>(name), seeded_keypair(static_cast<uint8_t>(seed)),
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
        // Each tick heard in full before the next (settle.hpp): a start that lands late on a loaded
        // machine is not counted as one more tick.
        while (ticks < 3 && !((*os)->registry()->contains(d1) && (*os)->registry()->contains(d2))) {
            ASSERT_TRUE(testing::tick_and_settle(**os, *rt, *clock, *lifecycle, 100ms));
            ++ticks;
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

// Signed commands across a SIGKILL: operators 0-2 with threshold 1. Before the kill the child has
// accepted a signed Cordon by operator 0 and an ICE ForceCutover by operator 1 (target node 4), then
// goes on with a burst of signed commands by operator 2 until it is killed. After it: the journal
// verifies under the node key, the audit sequence goes on from the last record, the Cordon sent again
// is refused as replayed and a second ForceCutover to node 4 is still under the cooldown.
constexpr const char* kStampEnv = "QEL_ZEREOS_STAMP";

std::array<zere::EntityKeypair, 3> operators() {
    return {seeded_keypair(0x01), seeded_keypair(0x02), seeded_keypair(0x03)};
}

OperatorPolicy signed_policy() {
    OperatorRegistry r;
    for (const auto& k : operators()) r.insert(k.origin_hash(), k.entity_id());
    return OperatorPolicy::with_threshold(std::move(r), 1);
}

ev::SignedAdminCommand signed_by(const zere::EntityKeypair& k, AdminEvent e, uint64_t issued) {
    const auto sig = k.sign(admin_signing_payload(e, issued));
    return ev::SignedAdminCommand{std::move(e), OperatorSignature{k.origin_hash(), {sig.begin(), sig.end()}}, issued};
}

ev::IceCommit ice_by(const zere::EntityKeypair& k, AdminEvent action, uint64_t issued) {
    const BlastHash hash = BlastRadius{{kNode}, {}, {}, std::nullopt, 0.0f, {}}.hash();
    const auto sig = k.sign(ice_signing_payload(action, issued, hash));
    return ev::IceCommit{
        {OperatorSignature{k.origin_hash(), {sig.begin(), sig.end()}}}, std::move(action), hash, issued};
}

Result<std::unique_ptr<ZereOsRuntime>, ZereOsError> start_signed(rt::Runtime& rt, const std::filesystem::path& dir) {
    ZereOsConfig cfg;
    cfg.this_node = kNode;
    cfg.tick_interval_ms = 20;
    cfg.clock = rt::system_node_clock();
    cfg.store = StoreConfig{dir, node_key()};
    cfg.operator_policy = signed_policy();
    return ZereOsRuntime::start(rt.handle(), cfg, std::make_shared<LoggingDispatcher>());
}

// The newest audit record once the ring holds one with a sequence above `after`.
std::optional<AdminAuditRecord> audit_after(const ZereOsRuntime& os, uint64_t after) {
    std::optional<AdminAuditRecord> out;
    testing::eventually([&] {
        auto s = os.latest_snapshot();
        if (s->admin_audit->empty() || s->admin_audit->back().seq <= after) return false;
        out = s->admin_audit->back();
        return true;
    });
    return out;
}

TEST(ZereOsStoreChild, Signed) {
    const char* dir = std::getenv(kDirEnv);
    const char* stamp_text = std::getenv(kStampEnv);
    if (dir == nullptr || stamp_text == nullptr) GTEST_SKIP() << "runs only as the signed store test's child";
    const uint64_t stamp = std::stoull(stamp_text);
    auto rt = testing::test_runtime(2);
    auto os = start_signed(*rt, dir);
    ASSERT_TRUE(os) << os.error().message;
    auto& r = **os;
    const auto ops = operators();
    ASSERT_TRUE(rt::block_on(*rt, r.submit_applied(signed_by(ops[0], admin::Cordon{kNode + 1}, stamp))).value());
    ASSERT_TRUE(rt::block_on(*rt, r.submit_applied(ice_by(ops[1], admin::ForceCutover{1, 4}, stamp))).value());
    auto ice = audit_after(r, 1);
    ASSERT_TRUE(ice);
    ASSERT_EQ(ice->outcome.kind, AuditOutcome::Kind::Accepted) << ice->outcome.reject_message;
    write_line("accepted " + std::to_string(ice->seq));
    const auto until = std::chrono::steady_clock::now() + 10s;
    for (uint64_t n = 1; std::chrono::steady_clock::now() < until; ++n) {
        auto done = rt::block_on(*rt, r.submit_applied(signed_by(ops[2], admin::Uncordon{kNode + 1 + n}, stamp + n)));
        ASSERT_TRUE(done && *done);
        write_line("ack " + std::to_string(n));
    }
}

TEST(ZereOsStore, SignedCommandsAfterSigkillKeepTheChainTheReplayGuardAndTheCooldown) {
    auto rt = testing::test_runtime(2);
    const auto ops = operators();
    std::mt19937 rng(20261220);
    std::uniform_int_distribution<int> delay_ms(5, 100);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        test::TempDir dir("zereos-signed");
        const uint64_t stamp = rt::system_node_clock()->wall_ns() / kNsPerMs;
        Child child =
            spawn_child(dir.path, "ZereOsStoreChild.Signed", std::string(kStampEnv) + "=" + std::to_string(stamp));
        std::string out = read_until(child.fd, "accepted");
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng)));  // the kill point
        ::kill(child.pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended before the kill: " << out;
        char buf[4096];
        for (ssize_t n; (n = ::read(child.fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
        ::close(child.fd);
        std::istringstream lines(out);
        std::string word;
        uint64_t ice_seq = 0, value = 0, acked = 0;
        ASSERT_TRUE(lines >> word >> ice_seq) << out;
        ASSERT_EQ(word, "accepted");
        while (lines >> word >> value) acked = std::max(acked, value);

        // The journal the killed runtime left verifies under the node key and holds every accepted command.
        auto chain = verify_journal(dir.path, kNode, node_key().entity_id(), std::nullopt, rt->handle());
        ASSERT_TRUE(chain) << chain.error().to_string();
        EXPECT_GE(chain->count, 2 + acked);

        auto os = start_signed(*rt, dir.path);
        ASSERT_TRUE(os) << os.error().message;
        ASSERT_TRUE(testing::eventually([&] { return !(*os)->latest_snapshot()->admin_audit->empty(); }));
        const auto before = (*os)->latest_snapshot()->admin_audit;
        const uint64_t last = before->back().seq;
        EXPECT_GE(last, ice_seq + acked);
        for (size_t i = 1; i < before->size(); ++i) EXPECT_EQ((*before)[i].seq, (*before)[i - 1].seq + 1);

        // The Cordon accepted before the kill, sent again byte for byte.
        ASSERT_TRUE(
            rt::block_on(*rt, (*os)->submit_applied(signed_by(ops[0], admin::Cordon{kNode + 1}, stamp))).value());
        auto replayed = audit_after(**os, last);
        ASSERT_TRUE(replayed);
        EXPECT_EQ(replayed->seq, last + 1);  // the sequence goes on
        EXPECT_EQ(replayed->outcome.kind, AuditOutcome::Kind::Rejected);
        EXPECT_EQ(replayed->outcome.reject_kind, "replayed") << replayed->outcome.reject_message;

        // Another operator's fresh ForceCutover to the same node: the cooldown of the first still holds.
        const uint64_t now_ms = rt::system_node_clock()->wall_ns() / kNsPerMs;
        ASSERT_TRUE(
            rt::block_on(*rt, (*os)->submit_applied(ice_by(ops[2], admin::ForceCutover{2, 4}, now_ms))).value());
        auto cooled = audit_after(**os, last + 1);
        ASSERT_TRUE(cooled);
        EXPECT_EQ(cooled->seq, last + 2);
        EXPECT_EQ(cooled->outcome.reject_kind, "ice_cooldown_active") << cooled->outcome.reject_message;
        EXPECT_NE(cooled->outcome.reject_message.find("target Some(4)"), std::string::npos)
            << cooled->outcome.reject_message;
        ASSERT_TRUE(rt::block_on(*rt, ZereOsRuntime::shutdown(std::move(*os))).value());

        // The refusals joined the chain too.
        auto after = verify_journal(dir.path, kNode, node_key().entity_id(), std::nullopt, rt->handle());
        ASSERT_TRUE(after) << after.error().to_string();
        EXPECT_EQ(after->count, chain->count + 2);
    }
}

}  // namespace qel::zereos::store_tests
