// A follower in a process of its own (this test binary again, running only ReplicationKillChild.Run,
// started with posix_spawn on a fixed seed and port) is killed with SIGKILL at seeded moments while the
// leader appends, 20 rounds. Between rounds its persistent channel is opened here: everything it
// acknowledged is there, seqs contiguous from 0, every entry byte for byte the leader's, nothing twice. Restarted, it catches up to the leader, and
// appends acknowledged by one follower keep flowing whether it is up or not.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "redex/file_support.hpp"
#include "redex/manager.hpp"
#include "redex/replication/engine.hpp"
#include "zere/connect/connect.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/lifecycle/lifecycle_support.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"

extern char** environ;

namespace qel::redex::replication {
namespace {

constexpr const char* kChildEnv = "QEL_REPLICATION_KILL_CHILD";  // "dir port idA idB"
constexpr int kReportFd = 3;
constexpr const char* kChannel = "rep/kill";

std::array<uint8_t, 32> seed_of(uint8_t n) {
    std::array<uint8_t, 32> s{};
    s.fill(n);
    return s;
}

ReplicationConfig replication_config(std::vector<uint64_t> members) {
    ReplicationConfig rc;
    rc.placement.kind = PlacementStrategy::Kind::Pinned;
    rc.placement.pinned = std::move(members);
    rc.heartbeat_ms = 100;
    return rc;
}

RedexFileConfig file_config(std::vector<uint64_t> members) {
    RedexFileConfig cfg;
    cfg.persistent = true;
    cfg.replication = replication_config(std::move(members));
    return cfg;
}

void report(const std::string& line) {
    const std::string l = line + "\n";
    (void)!::write(kReportFd, l.data(), l.size());
}

std::string hex(std::span<const uint8_t> b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) {
        s.push_back(d[c >> 4]);
        s.push_back(d[c & 15]);
    }
    return s;
}

TEST(ReplicationKillChild, Run) {
    const char* spec = std::getenv(kChildEnv);
    if (spec == nullptr) GTEST_SKIP() << "runs only as the kill test's child";
    std::istringstream in(spec);
    std::string dir;
    uint16_t port = 0;
    uint64_t a = 0, b = 0;
    in >> dir >> port >> a >> b;
    install_replication_engine();
    auto runtime = zere::node::test::make_runtime(2);
    auto made = zere::node::ZereNode::create(zere::EntityKeypair::from_seed(seed_of(0xC3)),
                                             zere::node::ZereNodeConfig::defaults(zere::SocketAddr::loopback_v4(port),
                                                                                  zere::node::test::test_psk()),
                                             runtime->handle());
    ASSERT_TRUE(made);
    auto node = *made;
    report("key " + hex(node->static_keypair().public_key()));
    for (uint64_t peer : {a, b}) {
        auto accepted = rt::block_on(runtime->handle(), zere::connect::accept(*node, peer));
        ASSERT_TRUE(accepted && *accepted);
    }
    zere::node::start_arc(node);
    auto redex = Redex::with_persistent_dir(dir, {runtime->handle(), nullptr});
    redex->enable_replication(node);
    auto f = redex->open_file(*zere::channel::ChannelName::make(kChannel), file_config({a, b, node->node_id()}));
    ASSERT_TRUE(f) << f.error().to_string();
    report("ready " + std::to_string((*f)->next_seq()));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
        report("seq " + std::to_string((*f)->next_seq()));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The child's report lines, read as they come.
struct ChildReports {
    int fd = -1;
    std::string buf;
    // The next whole line, waiting at most `bound`; empty when none came.
    std::string line(std::chrono::milliseconds bound) {
        const auto end = std::chrono::steady_clock::now() + bound;
        for (;;) {
            if (auto nl = buf.find('\n'); nl != std::string::npos) {
                std::string l = buf.substr(0, nl);
                buf.erase(0, nl + 1);
                return l;
            }
            if (std::chrono::steady_clock::now() >= end) return {};
            char tmp[4096];
            const ssize_t n = ::read(fd, tmp, sizeof tmp);
            if (n > 0) buf.append(tmp, static_cast<size_t>(n));
            else if (n == 0) return {};
            else std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
};

uint16_t free_udp_port() {
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(s);
    return ntohs(addr.sin_port);
}

TEST(ReplicationKill, KilledFollowerRestartsAndCatchesUpByteForByte) {
    install_replication_engine();
    auto rt = zere::node::test::make_runtime(4);
    test::ScratchDir dirs[3];
    std::shared_ptr<zere::node::ZereNode> nodes[2];
    for (uint8_t i = 0; i < 2; ++i) {
        auto made = zere::node::ZereNode::create(zere::EntityKeypair::from_seed(seed_of(static_cast<uint8_t>(0xC1 + i))),
                                                 zere::node::test::loopback_config(), rt->handle());
        ASSERT_TRUE(made);
        nodes[i] = *made;
    }
    ASSERT_TRUE(zere::node::test::pair_nodes(*rt, *nodes[0], *nodes[1]));
    for (auto& n : nodes) zere::node::start_arc(n);
    // The child's node id comes from its seed; a node that is never started tells it.
    uint64_t child_id = 0;
    {
        auto probe = zere::node::ZereNode::create(zere::EntityKeypair::from_seed(seed_of(0xC3)),
                                                  zere::node::test::loopback_config(), rt->handle());
        ASSERT_TRUE(probe);
        child_id = (*probe)->node_id();
        (void)rt::block_on(rt->handle(), zere::node::shutdown(**probe));
    }
    const std::vector<uint64_t> members{nodes[0]->node_id(), nodes[1]->node_id(), child_id};
    std::shared_ptr<Redex> redex[2];
    std::shared_ptr<RedexFile> files[2];
    std::shared_ptr<ReplicationRuntime> runtimes[2];
    for (int i = 0; i < 2; ++i) {
        redex[i] = Redex::with_persistent_dir(dirs[i].path(), {rt->handle(), nullptr});
        redex[i]->enable_replication(nodes[i]);
        auto f = redex[i]->open_file(*zere::channel::ChannelName::make(kChannel), file_config(members));
        ASSERT_TRUE(f) << f.error().to_string();
        files[i] = *f;
        runtimes[i] = runtime_of(**redex[i]->replication_wiring()->runtimes->get(replication_channel_id(kChannel)));
    }
    auto leader_index = [&]() -> int {
        for (int i = 0; i < 2; ++i)
            if (runtimes[i]->role() == ReplicationRole::Leader) return i;
        return -1;
    };
    ASSERT_TRUE(test::eventually([&] { return leader_index() >= 0; }, std::chrono::seconds(10)));
    const int li = leader_index();
    auto& leader = files[li];
    auto& leader_rt = runtimes[li];

    std::mt19937 rng(47);
    auto append_batch = [&] {
        std::uniform_int_distribution<size_t> size(0, 20000), count(1, 16);
        std::vector<Bytes> payloads(count(rng));
        for (auto& p : payloads) {
            std::vector<uint8_t> v(size(rng));
            for (auto& c : v) c = static_cast<uint8_t>(rng());
            p = Bytes(std::move(v));
        }
        auto first = leader->append_batch(std::span<const Bytes>(payloads));
        ASSERT_TRUE(first && *first);
        ASSERT_TRUE(leader->sync());
        auto acked = rt::block_on(rt->handle(),
                                  leader_rt->wait_acknowledged(**first + payloads.size() - 1, 1, 10'000'000'000ull));
        ASSERT_TRUE(acked && *acked) << "acknowledgements stopped";
    };

    const uint16_t port = free_udp_port();
    const std::string spec = std::string(kChildEnv) + "=" + dirs[2].path().string() + " " + std::to_string(port) + " " +
                             std::to_string(members[0]) + " " + std::to_string(members[1]);
    std::vector<char*> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, kChildEnv, std::strlen(kChildEnv)) != 0) env.push_back(*e);
    env.push_back(const_cast<char*>(spec.c_str()));
    env.push_back(nullptr);
    std::string exe = "/proc/self/exe";
    std::string filter = "--gtest_filter=ReplicationKillChild.Run";
    char* argv[] = {exe.data(), filter.data(), nullptr};
    std::uniform_int_distribution<int> run_ms(50, 600);
    uint64_t caught_up_rounds = 0, most_kept = 0;

    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], kReportFd);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        const int rc = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, env.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        ASSERT_EQ(rc, 0);
        ChildReports child{fds[0]};
        auto killed = [&] {
            ::kill(pid, SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, 0);
            ::close(fds[0]);
        };
        // The handshake: the child answers both nodes here before its node starts.
        const std::string key_line = child.line(std::chrono::seconds(20));
        if (key_line.rfind("key ", 0) != 0) {
            killed();
            FAIL() << "the child never reported its key";
        }
        std::array<uint8_t, 32> key{};
        for (size_t i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(std::stoul(key_line.substr(4 + 2 * i, 2), nullptr, 16));
        for (auto& n : nodes) {
            auto c = rt::block_on(rt->handle(), zere::connect::connect(*n, zere::SocketAddr::loopback_v4(port), key, child_id));
            if (!c || !*c) {
                killed();
                FAIL() << "connect to the child failed";
            }
        }
        if (child.line(std::chrono::seconds(20)).rfind("ready ", 0) != 0) {
            killed();
            FAIL() << "the child never opened its channel";
        }
        // Appends while the child catches up, until the seeded kill point.
        const auto kill_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(run_ms(rng));
        uint64_t seen = 0;
        while (std::chrono::steady_clock::now() < kill_at) {
            append_batch();
            if (HasFatalFailure()) break;
            for (std::string l; !(l = child.line(std::chrono::milliseconds(0))).empty();)
                if (l.rfind("seq ", 0) == 0) seen = std::stoull(l.substr(4));
        }
        // Every few rounds the child is let catch up fully first.
        if (round % 4 == 3) {
            const uint64_t target = leader->next_seq();
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (seen < target && std::chrono::steady_clock::now() < end)
                if (auto l = child.line(std::chrono::milliseconds(100)); l.rfind("seq ", 0) == 0) seen = std::stoull(l.substr(4));
            EXPECT_GE(seen, target) << "the restarted follower did not catch up";
            if (seen >= target) ++caught_up_rounds;
        }
        killed();
        // What the follower acknowledged (the synced next_seq of its last heartbeat) must survive it.
        const uint64_t acknowledged = leader_rt->reported_next_seq(child_id).value_or(0);
        if (HasFatalFailure()) return;
        // Acknowledgements keep flowing with the child down.
        append_batch();
        ASSERT_FALSE(HasFatalFailure());

        // What the killed follower kept: contiguous, the leader's bytes, nothing twice.
        auto kept = RedexFile::open_persistent(dirs[2].path(), kChannel, test::persistent_config(), {rt->handle(), nullptr});
        ASSERT_TRUE(kept) << kept.error().to_string();
        const uint64_t n = (*kept)->next_seq();
        EXPECT_GE(n, acknowledged) << "an entry the follower acknowledged was lost";
        const auto mine = (*kept)->read_range(0, n);
        const auto theirs = leader->read_range(0, n);
        ASSERT_EQ(mine.size(), n) << "seqs are contiguous from 0";
        ASSERT_LE(n, leader->next_seq());
        for (uint64_t s = 0; s < n; ++s) {
            ASSERT_EQ(mine[s].seq(), s);
            ASSERT_EQ(mine[s].checksum(), theirs[s].checksum());
            ASSERT_TRUE(std::ranges::equal(mine[s].payload, theirs[s].payload)) << "seq " << s;
        }
        ASSERT_TRUE((*kept)->close());
        most_kept = std::max(most_kept, n);
    }
    EXPECT_EQ(caught_up_rounds, 5u);
    EXPECT_GT(most_kept, 0u) << "the follower never got an entry";
    ::testing::Test::RecordProperty("kept", std::to_string(most_kept));
    for (auto& f : files) (void)f->close();
    for (auto& n : nodes) (void)rt::block_on(rt->handle(), zere::node::shutdown(*n));
}

}  // namespace
}  // namespace qel::redex::replication
