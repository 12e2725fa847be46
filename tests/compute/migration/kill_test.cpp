// The source of a migration (and its orchestrator, or with a third node C orchestrating) runs in a
// process of its own (tests/helpers/migration_source) and is killed with SIGKILL during the chunks,
// after the target restored the daemon, or at the cutover. Heartbeat 100 ms, session time-out 500 ms:
// within a second the target B runs the daemon (registered once, active) exactly when it had restored
// it, and otherwise holds nothing, no reassembly left; C's record ends.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>

#include "base/hex.hpp"
#include "compute/migration/mesh_fixture.hpp"
#include "zere/connect/connect.hpp"

extern char** environ;

namespace qel::compute::migration {
namespace {

using Clock = std::chrono::steady_clock;
using zere::node::test::eventually;

constexpr uint8_t kSourceSeed = 0x51;
constexpr uint8_t kDaemonSeed = 0x52;
constexpr size_t kStateBytes = 8u << 20;

class SourceProcess {
public:
    SourceProcess() {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        const std::string s = std::to_string(kSourceSeed);
        char* argv[] = {const_cast<char*>(QEL_MIGRATION_SOURCE), const_cast<char*>(s.c_str()), nullptr};
        if (posix_spawn(&pid_, QEL_MIGRATION_SOURCE, &fa, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
        auto line = read_line();
        unsigned port = 0;
        unsigned long long id = 0;
        char key[65] = {};
        if (line && std::sscanf(line->c_str(), "NODE %u %llu %64s", &port, &id, key) == 3) {
            port_ = static_cast<uint16_t>(port);
            node_id_ = id;
            auto k = hex_decode(key);
            if (k && k->size() == 32) std::copy(k->begin(), k->end(), key_.begin());
        }
    }
    ~SourceProcess() {
        kill();
        if (to_ >= 0) ::close(to_);
        if (from_ >= 0) ::close(from_);
    }
    bool ok() const { return pid_ > 0 && node_id_ != 0; }
    uint64_t node_id() const { return node_id_; }

    std::optional<std::string> read_line(std::chrono::milliseconds bound = std::chrono::seconds(30)) {
        const auto end = Clock::now() + bound;
        for (;;) {
            if (auto nl = buf_.find('\n'); nl != std::string::npos) {
                std::string line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            if (left <= 0) return std::nullopt;
            pollfd p{from_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
            char tmp[512];
            const ssize_t n = ::read(from_, tmp, sizeof tmp);
            if (n <= 0) return std::nullopt;
            buf_.append(tmp, static_cast<size_t>(n));
        }
    }
    std::optional<std::string> ask(const std::string& line) {
        const std::string l = line + "\n";
        if (::write(to_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) return std::nullopt;
        return read_line();
    }
    // `initiator` connects to the source, and both bind the other's entity.
    ::testing::AssertionResult pair_with(rt::Runtime& runtime, test::MeshNode& initiator, uint8_t initiator_seed) {
        if (ask("ACCEPT " + std::to_string(initiator.id())) != "ACCEPTING")
            return ::testing::AssertionFailure() << "source did not start accepting";
        auto connected = rt::block_on(runtime.handle(), zere::connect::connect(*initiator.node,
                                                                               platform::SocketAddr::loopback_v4(port_),
                                                                               key_, node_id_));
        if (!connected || !*connected) return ::testing::AssertionFailure() << "connect to source failed";
        if (read_line() != "ACCEPTED") return ::testing::AssertionFailure() << "source did not accept";
        if (ask("BIND " + std::to_string(initiator.id()) + " " + std::to_string(initiator_seed)) != "BOUND")
            return ::testing::AssertionFailure() << "source did not bind";
        std::array<uint8_t, 32> s{};
        s.fill(kSourceSeed);
        zere::peers::bind_peer_entity(*initiator.node->peers(), node_id_, zere::EntityKeypair::from_seed(s).entity_id());
        return ::testing::AssertionSuccess();
    }
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int st;
        ::waitpid(pid_, &st, 0);
        pid_ = -1;
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    std::string buf_;
    uint16_t port_ = 0;
    uint64_t node_id_ = 0;
    std::array<uint8_t, 32> key_{};
};

enum class KillAt { Chunks, Restored, Cutover };

struct KillCase {
    const char* name;
    KillAt at;
    bool third_node;
};

class SourceKilled : public ::testing::TestWithParam<KillCase> {};

TEST_P(SourceKilled, TargetKeepsTheDaemonExactlyWhenRestored) {
    const KillCase c = GetParam();
    const auto beat = zere::node::Duration::from_millis(100);
    const auto timeout = zere::node::Duration::from_millis(500);
    SourceProcess a;
    ASSERT_TRUE(a.ok());
    std::atomic<pid_t> kill_on_restore{-1};
    test::MeshCluster cl;
    auto& b = cl.add(0x61, OrchestratorPolicy::any(), beat, timeout, [&](MigrationHooks& h) {
        h.on_restored = [&](uint64_t) {
            const pid_t p = kill_on_restore.exchange(-1);
            if (p > 0) ::kill(p, SIGKILL);
        };
    });
    auto& x = cl.add(0x62, OrchestratorPolicy::any(), beat, timeout);
    cl.connect(x, b);
    ASSERT_TRUE(a.pair_with(cl.runtime(), b, 0x61));
    ASSERT_TRUE(a.pair_with(cl.runtime(), x, 0x62));
    cl.start_all();
    ASSERT_EQ(a.ask("START"), "STARTED");

    auto spawned = a.ask("SPAWN " + std::to_string(kDaemonSeed) + " " + std::to_string(kStateBytes));
    ASSERT_TRUE(spawned && spawned->rfind("SPAWNED ", 0) == 0) << spawned.value_or("(nothing)");
    const uint64_t o = std::stoull(spawned->substr(8));
    std::array<uint8_t, 32> ds{};
    ds.fill(kDaemonSeed);
    MigrationExpectation e;
    e.keypair = zere::EntityKeypair::from_seed(ds);
    e.factory = std::make_shared<const DaemonFactory>([] { return std::make_unique<test::BitmapDaemon>(64, kStateBytes); });
    ASSERT_TRUE(b.core.expectations->insert_if_absent(o, std::move(e)));
    if (c.at == KillAt::Restored) kill_on_restore = a.pid();

    if (c.third_node) {
        ASSERT_TRUE(x.transport->start_migration(o, a.node_id(), b.id()));
    } else {
        ASSERT_EQ(a.ask("MIGRATE " + std::to_string(o) + " " + std::to_string(b.id())), "MIGRATING");
    }
    Clock::time_point killed;
    switch (c.at) {
        case KillAt::Chunks:
            ASSERT_TRUE(eventually([&] { return b.core.handler->reassembly().size() > 0; }, std::chrono::seconds(10)));
            a.kill();
            killed = Clock::now();
            break;
        case KillAt::Restored:
            ASSERT_TRUE(eventually([&] { return kill_on_restore.load() == -1; }, std::chrono::seconds(10)));
            killed = Clock::now();
            a.kill();
            break;
        case KillAt::Cutover: {
            auto line = a.read_line(std::chrono::seconds(10));
            ASSERT_TRUE(line && line->rfind("CUTOVER ", 0) == 0) << line.value_or("(nothing)");
            a.kill();
            killed = Clock::now();
            break;
        }
    }
    const bool restored = c.at != KillAt::Chunks;
    auto settled = [&] {
        const bool runs = b.core.registry->contains(o) && b.core.handler->target()->is_activated(o) &&
                          !b.core.handler->target()->has_entry(o) && b.core.registry->size() == 1;
        const bool none = b.core.registry->size() == 0 && !b.core.handler->target()->has_entry(o) &&
                          b.core.handler->reassembly().size() == 0;
        const bool record_done = !c.third_node || !x.core.handler->orchestrator()->phase_of(o);
        return (restored ? runs : none) && record_done;
    };
    ASSERT_TRUE(eventually(settled, std::chrono::milliseconds(1000)))
        << "after " << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed).count()
        << " ms: registered " << b.core.registry->contains(o) << ", activated " << b.core.handler->target()->is_activated(o)
        << ", restored " << b.core.handler->target()->has_entry(o) << ", reassembling "
        << b.core.handler->reassembly().size() << ", C phase " << int(x.core.handler->orchestrator()->phase_byte(o));
    if (restored) {
        EXPECT_TRUE(b.core.registry->snapshot(o).has_value());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SourceKilled,
                         ::testing::Values(KillCase{"duringChunks", KillAt::Chunks, false},
                                           KillCase{"afterRestore", KillAt::Restored, false},
                                           KillCase{"atCutover", KillAt::Cutover, false},
                                           KillCase{"duringChunksOrchestratedByC", KillAt::Chunks, true},
                                           KillCase{"afterRestoreOrchestratedByC", KillAt::Restored, true},
                                           KillCase{"atCutoverOrchestratedByC", KillAt::Cutover, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qel::compute::migration
