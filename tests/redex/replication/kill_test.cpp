// A follower in a process of its own (this test binary again, running only ReplicationKillChild.Run,
// started with posix_spawn on a fixed seed and port, or another port when that one has been taken) is
// killed with SIGKILL at seeded moments while the leader appends, 20 rounds. Between rounds its
// persistent channel is opened here: everything it acknowledged is there, seqs contiguous from 0, every
// entry byte for byte the leader's, nothing twice. Restarted, it catches up to the leader, and appends
// acknowledged by one follower keep flowing whether it is up or not; at the end every acknowledged
// batch is on the leader byte for byte, whoever led meanwhile (the child too may win an election).
// QEL_KILL_ROUNDS=N runs N rounds, QEL_KILL_SEED=S draws the kill moments from S (printed on failure);
// QEL_FAILOVER_ROUNDS=N and QEL_FAILOVER_SEED=S do the same for each half of the failover rounds below.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <random>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "redex/file_support.hpp"
#include "redex/manager.hpp"
#include "redex/replication/catchup.hpp"
#include "redex/replication/engine.hpp"
#include "zere/connect/connect.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/lifecycle/lifecycle_support.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/node/receive_slots.hpp"

extern char** environ;

namespace qel::redex::replication {
namespace {

namespace fs = std::filesystem;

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

// A child's node on the test's port. The port was free when the test began and every round's child
// binds it again; another test running beside it may hold it by now, so the child takes any port then.
// Its key and port are reported (the "key" line), and it accepts both in-process nodes.
std::shared_ptr<zere::node::ZereNode> child_node(rt::Runtime& runtime, uint8_t seed, uint16_t port,
                                                 std::initializer_list<uint64_t> peers) {
    auto create = [&](uint16_t on) {
        return zere::node::ZereNode::create(
            zere::EntityKeypair::from_seed(seed_of(seed)),
            zere::node::ZereNodeConfig::defaults(zere::SocketAddr::loopback_v4(on), zere::node::test::test_psk()),
            runtime.handle());
    };
    auto made = create(port);
    if (!made) made = create(0);
    if (!made) return nullptr;
    auto node = *made;
    report("key " + hex(node->static_keypair().public_key()) + " " + std::to_string(node->local_addr().port()));
    for (uint64_t peer : peers) {
        auto accepted = rt::block_on(runtime.handle(), zere::connect::accept(*node, peer));
        if (!accepted || !*accepted) return nullptr;
    }
    return node;
}

// A round count or seed from the environment (the soak knobs), else `fallback`.
uint64_t env_or(const char* name, uint64_t fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

// The child's "key <hex> <port>" line: its static key, and the port it bound into `port`.
bool read_key_line(const std::string& line, std::array<uint8_t, 32>& key, uint16_t& port) {
    if (line.rfind("key ", 0) != 0 || line.size() < 4 + 64) return false;
    for (size_t i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(std::stoul(line.substr(4 + 2 * i, 2), nullptr, 16));
    if (line.size() > 4 + 64 + 1) port = static_cast<uint16_t>(std::stoul(line.substr(4 + 64 + 1)));
    return true;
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
    auto node = child_node(*runtime, 0xC3, port, {a, b});
    ASSERT_TRUE(node);
    zere::node::start_arc(node);
    auto redex = Redex::with_persistent_dir(dir, {runtime->handle(), nullptr});
    redex->enable_replication(node);
    auto f = redex->open_file(*zere::channel::ChannelName::make(kChannel), file_config({a, b, node->node_id()}));
    ASSERT_TRUE(f) << f.error().to_string();
    report("ready " + std::to_string((*f)->next_seq()));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
        report("seq " + std::to_string((*f)->next_seq()));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the child's report pace until it is killed
    }
}

// The child's report lines, read as they come.
struct ChildReports {
    int fd = -1;
    std::string buf;
    // The next whole line, waiting at most `bound`; empty when none came.
    std::string line(std::chrono::milliseconds bound) {
        bool closed = false;
        const auto whole = [&] {
            // Everything the pipe holds now, then whether a line is whole (or the child closed it).
            for (;;) {
                char tmp[4096];
                const ssize_t n = ::read(fd, tmp, sizeof tmp);
                if (n <= 0) {
                    closed = closed || n == 0;
                    break;
                }
                buf.append(tmp, static_cast<size_t>(n));
            }
            return closed || buf.find('\n') != std::string::npos;
        };
        (void)qel::test::wait_until(whole, bound, std::chrono::milliseconds(1));
        const auto nl = buf.find('\n');
        if (nl == std::string::npos) return {};
        std::string l = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return l;
    }
};

uint16_t free_udp_port() {
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // No port to probe: 0, and the child binds any port and says which.
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(s);
        return 0;
    }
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
        auto made =
            zere::node::ZereNode::create(zere::EntityKeypair::from_seed(seed_of(static_cast<uint8_t>(0xC1 + i))),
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
    // The leader may change while the test runs: a restarted follower that has not heard the leader
    // within 3 intervals of joining (a slow start) stands for a later epoch, and the leader steps
    // down at once. The child may also win: once caught up, its log is as up to date as the other
    // follower's, and when this process is kept off the processor for 3 intervals (a loaded machine)
    // it stands and that follower rightly votes for it. Nothing is appended here while it leads (its
    // process only replicates): the round runs on to its kill, and the two members here elect one of
    // themselves. Each step uses the member leading then.
    int li = -1;
    bool child_leads = false;
    auto led_by_child = [&] {
        for (int i = 0; i < 2; ++i)
            if (runtimes[i]->role() == ReplicationRole::Replica && runtimes[i]->leader() == child_id) return true;
        return false;
    };
    auto lead = [&](bool child_may_lead) {
        const bool found = test::eventually([&] {
            li = leader_index();
            child_leads = li < 0 && child_may_lead && led_by_child();
            return li >= 0 || child_leads;
        });
        ASSERT_TRUE(found) << "no leader: " << [&] {
            std::string roles;
            for (int i = 0; i < 2; ++i) {
                const auto l = runtimes[i]->leader();
                roles += fmt::format("[member {} role {} epoch {} leader {}] ", i, int(runtimes[i]->role()),
                                     runtimes[i]->epoch(),
                                     !l               ? std::string("none")
                                     : *l == child_id ? std::string("child")
                                                      : fmt::format("{:#x}", *l));
            }
            return roles;
        }();
    };
    lead(false);
    ASSERT_FALSE(HasFatalFailure());
    auto leader = [&] { return files[li]; };
    auto leader_rt = [&] { return runtimes[li]; };

    const uint64_t seed = env_or("QEL_KILL_SEED", 47), rounds = env_or("QEL_KILL_ROUNDS", 20);
    SCOPED_TRACE(::testing::Message() << "replay: QEL_KILL_SEED=" << seed << " QEL_KILL_ROUNDS=" << rounds);
    std::mt19937 rng(static_cast<uint32_t>(seed));
    // A batch's payloads come from a seed of its own: every acknowledged batch is kept as its first
    // seq and seed, and made again for the check at the end.
    auto batch_payloads = [](uint32_t batch_seed) {
        std::mt19937 r(batch_seed);
        std::uniform_int_distribution<size_t> size(0, 20000), count(1, 16);
        std::vector<Bytes> payloads(count(r));
        for (auto& p : payloads) {
            std::vector<uint8_t> v(size(r));
            for (auto& c : v) c = static_cast<uint8_t>(r());
            p = Bytes(std::move(v));
        }
        return payloads;
    };
    struct AckedBatch {
        uint64_t first = 0;
        uint32_t seed = 0;
    };
    std::vector<AckedBatch> acked_batches;
    // One batch appended and acknowledged; none while the child leads (when `child_may_lead`).
    auto append_batch = [&](bool child_may_lead) {
        lead(child_may_lead);
        if (HasFatalFailure() || child_leads) return;
        const auto batch_seed = static_cast<uint32_t>(rng());
        const std::vector<Bytes> payloads = batch_payloads(batch_seed);
        // A batch the leader refused, or did not have acknowledged before it stepped down, goes to
        // the next leader (the one that stepped down may keep it or lose it: it was never
        // acknowledged). So does one whose leader was elected again meanwhile: an entry of an
        // earlier epoch is acknowledged only once one of the leader's new epoch is on a majority,
        // that is with the next batch. A leader that stays in its epoch and has nothing
        // acknowledged for 10 s fails the test. A child elected meanwhile ends the batch unwritten.
        for (int tries = 0; tries < 20; ++tries) {
            lead(child_may_lead);
            if (HasFatalFailure() || child_leads) return;
            const int was = li;
            const uint64_t epoch = runtimes[was]->log_epoch();
            auto first = leader()->append_batch(std::span<const Bytes>(payloads));
            if (!first || !*first) {
                // A refused batch is tried again after a pause.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            ASSERT_TRUE(leader()->sync());
            auto acked = rt::block_on(
                rt->handle(), leader_rt()->wait_acknowledged(**first + payloads.size() - 1, 1, 10'000'000'000ull));
            if (acked && *acked) {
                acked_batches.push_back(AckedBatch{**first, batch_seed});
                return;
            }
            if (runtimes[was]->role() == ReplicationRole::Leader && runtimes[was]->log_epoch() != epoch) continue;
            ASSERT_NE(runtimes[was]->role(), ReplicationRole::Leader)
                << "acknowledgements stopped: leader epoch " << runtimes[was]->log_epoch() << ", other role "
                << int(runtimes[1 - was]->role()) << " epoch " << runtimes[1 - was]->epoch() << " verified "
                << runtimes[1 - was]->verified() << " diverged " << runtimes[1 - was]->diverged_at().value_or(0)
                << ", acks " << runtimes[was]->acknowledgements(**first + payloads.size() - 1);
        }
        FAIL() << "the leadership never settled";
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
    uint64_t catch_up_rounds = 0, caught_up_rounds = 0, most_kept = 0;

    for (uint64_t round = 0; round < rounds; ++round) {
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
        std::array<uint8_t, 32> key{};
        uint16_t child_port = port;
        if (!read_key_line(child.line(std::chrono::seconds(20)), key, child_port)) {
            killed();
            FAIL() << "the child never reported its key";
        }
        for (auto& n : nodes) {
            auto c = rt::block_on(rt->handle(),
                                  zere::connect::connect(*n, zere::SocketAddr::loopback_v4(child_port), key, child_id));
            if (!c || !*c) {
                killed();
                FAIL() << "connect to the child failed";
            }
        }
        if (child.line(std::chrono::seconds(20)).rfind("ready ", 0) != 0) {
            killed();
            FAIL() << "the child never opened its channel";
        }
        // Appends while the child catches up, until the seeded kill point (while the child leads,
        // its reports set the pace).
        const auto kill_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(run_ms(rng));
        uint64_t seen = 0;
        while (std::chrono::steady_clock::now() < kill_at) {
            append_batch(true);
            if (HasFatalFailure()) break;
            const auto pace = std::chrono::milliseconds(child_leads ? 20 : 0);
            for (std::string l; !(l = child.line(pace)).empty();)
                if (l.rfind("seq ", 0) == 0) seen = std::stoull(l.substr(4));
        }
        if (HasFatalFailure()) {
            killed();
            return;
        }
        // Every few rounds the child is let catch up fully first: to a leader here (one it
        // replaced meanwhile may hold entries it never had acknowledged, which the child need not get).
        if (round % 4 == 3) {
            lead(true);
            if (HasFatalFailure()) {
                killed();
                return;
            }
            if (!child_leads) {
                const uint64_t target = leader()->next_seq();
                const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                while (seen < target && !led_by_child() && std::chrono::steady_clock::now() < end)
                    if (auto l = child.line(std::chrono::milliseconds(100)); l.rfind("seq ", 0) == 0)
                        seen = std::stoull(l.substr(4));
                if (!led_by_child()) {
                    ++catch_up_rounds;
                    EXPECT_GE(seen, target) << "the restarted follower did not catch up";
                    if (seen >= target) ++caught_up_rounds;
                }
            }
        }
        killed();
        // What the follower acknowledged (the synced next_seq of its last heartbeat) must survive it;
        // a leading child acknowledged nothing to anyone.
        const uint64_t acknowledged = li >= 0 ? leader_rt()->following_next_seq(child_id).value_or(0) : 0;
        // Acknowledgements keep flowing with the child down, from a leader here.
        append_batch(false);
        ASSERT_FALSE(HasFatalFailure());

        // What the killed follower kept: contiguous, the leader's bytes, nothing twice.
        auto kept =
            RedexFile::open_persistent(dirs[2].path(), kChannel, test::persistent_config(), {rt->handle(), nullptr});
        ASSERT_TRUE(kept) << kept.error().to_string();
        const uint64_t n = (*kept)->next_seq();
        EXPECT_GE(n, acknowledged) << "an entry the follower acknowledged was lost";
        const auto mine = (*kept)->read_range(0, n);
        const auto theirs = leader()->read_range(0, n);
        ASSERT_EQ(mine.size(), n) << "seqs are contiguous from 0";
        ASSERT_LE(n, leader()->next_seq());
        for (uint64_t s = 0; s < n; ++s) {
            ASSERT_EQ(mine[s].seq(), s);
            ASSERT_EQ(mine[s].checksum(), theirs[s].checksum());
            ASSERT_TRUE(std::ranges::equal(mine[s].payload, theirs[s].payload)) << "seq " << s;
        }
        ASSERT_TRUE((*kept)->close());
        most_kept = std::max(most_kept, n);
    }
    EXPECT_GT(catch_up_rounds, 0u) << "the child led in every round it was let catch up";
    EXPECT_EQ(caught_up_rounds, catch_up_rounds);
    EXPECT_GT(most_kept, 0u) << "the follower never got an entry";
    // Every acknowledged batch is on the leader, at the seqs where it was acknowledged, byte for byte,
    // whoever led since.
    EXPECT_FALSE(acked_batches.empty());
    lead(false);
    ASSERT_FALSE(HasFatalFailure());
    for (const AckedBatch& b : acked_batches) {
        const std::vector<Bytes> payloads = batch_payloads(b.seed);
        const auto held = leader()->read_range(b.first, b.first + payloads.size());
        ASSERT_EQ(held.size(), payloads.size()) << "the batch acknowledged at seq " << b.first;
        for (size_t i = 0; i < payloads.size(); ++i) {
            ASSERT_EQ(held[i].seq(), b.first + i);
            ASSERT_TRUE(std::ranges::equal(held[i].payload.span(), payloads[i].span())) << "seq " << b.first + i;
        }
    }
    ::testing::Test::RecordProperty("kept", std::to_string(most_kept));
    for (auto& f : files) (void)f->close();
    for (auto& n : nodes) (void)rt::block_on(rt->handle(), zere::node::shutdown(*n));
}

// ---- leader failover -------------------------------------------------------------------------------
//
// The leader is the child process: each round opens a channel of its own, the child's log one entry
// ahead of the others' and the two in-process members cut off from each other, so only the child can
// win. It appends batches acknowledged by one follower and reports them; then it is cut off from both
// others (they heal and elect a new leader among themselves while it writes on, unacknowledged) and
// killed at a seeded moment. The new leader holds every acknowledged entry and a higher epoch; no
// epoch has two leaders. Restarted, the old leader finds its log differs from the new leader's,
// reports Diverged, moves what it wrote alone to its quarantine folder and catches up. The 20 seeded
// rounds run in two halves of 10 (each its own test, so the suite can run them side by side); a half
// draws the kill moments of the rounds before it first, so every round keeps its moments.

constexpr const char* kFailoverEnv = "QEL_REPLICATION_FAILOVER_CHILD";  // "dir port channel idA idB"

// The payload of `seq` on the child's side, so the parent can check what it acknowledged.
std::vector<uint8_t> failover_payload(uint64_t seq, uint64_t salt) {
    std::vector<uint8_t> v(static_cast<size_t>((seq * 977 + salt) % 3000));
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(seq * 131 + i * 7 + salt);
    return v;
}

TEST(ReplicationFailoverChild, Run) {
    const char* spec = std::getenv(kFailoverEnv);
    if (spec == nullptr) GTEST_SKIP() << "runs only as the failover test's child";
    std::istringstream in(spec);
    std::string dir, channel;
    uint16_t port = 0;
    uint64_t a = 0, b = 0;
    in >> dir >> port >> channel >> a >> b;
    install_replication_engine();
    auto runtime = zere::node::test::make_runtime(2);
    auto node = child_node(*runtime, 0xD3, port, {a, b});
    ASSERT_TRUE(node);
    zere::node::start_arc(node);
    auto redex = Redex::with_persistent_dir(dir, {runtime->handle(), nullptr});
    redex->enable_replication(node);
    auto f = redex->open_file(*zere::channel::ChannelName::make(channel), file_config({a, b, node->node_id()}));
    ASSERT_TRUE(f) << f.error().to_string();
    auto rep = runtime_of(**redex->replication_wiring()->runtimes->get(replication_channel_id(channel)));
    report("ready " + std::to_string((*f)->next_seq()));
    bool diverged_reported = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const auto leading = [&] {
        if (auto d = rep->diverged_at(); d && !diverged_reported) {
            report("diverged " + std::to_string(*d));
            diverged_reported = true;
        }
        return rep->role() == ReplicationRole::Leader;
    };
    while (std::chrono::steady_clock::now() < until) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (!qel::test::wait_until(leading, std::max(left, std::chrono::milliseconds(0)), std::chrono::milliseconds(5)))
            break;
        report("leader " + std::to_string(rep->epoch()));
        const uint64_t next = (*f)->next_seq();
        std::vector<Bytes> batch;
        for (uint64_t s = next; s < next + 8; ++s) batch.emplace_back(failover_payload(s, 0));
        auto first = (*f)->append_batch(std::span<const Bytes>(batch));
        if (!first || !*first || !(*f)->sync()) continue;
        auto acked = rt::block_on(runtime->handle(), rep->wait_acknowledged(**first + 7, 1, 200'000'000ull));
        if (acked && *acked) report("acked " + std::to_string(**first + 8));
    }
}

struct Spawned {
    pid_t pid = 0;
    ChildReports reports;
    void kill() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, 0);
            pid = 0;
        }
        if (reports.fd >= 0) ::close(reports.fd);
        reports.fd = -1;
    }
};

// Starts this binary as `filter` with `env_line` added, and connects `nodes` to its node once it
// reports its key. Fails the test (and leaves nothing running) when the child does not come up.
::testing::AssertionResult spawn_child(Spawned& out, const std::string& filter, const std::string& env_line,
                                       rt::Runtime& rt, std::span<const std::shared_ptr<zere::node::ZereNode>> nodes,
                                       uint16_t port, uint64_t child_id, uint64_t& next_seq) {
    const std::string prefix = env_line.substr(0, env_line.find('='));
    std::vector<char*> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0) env.push_back(*e);
    env.push_back(const_cast<char*>(env_line.c_str()));
    env.push_back(nullptr);
    std::string exe = "/proc/self/exe";
    std::string f = "--gtest_filter=" + filter;
    char* argv[] = {exe.data(), f.data(), nullptr};
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return ::testing::AssertionFailure() << "pipe";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], kReportFd);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const int rc = ::posix_spawn(&out.pid, exe.c_str(), &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out.reports = ChildReports{fds[0]};
    if (rc != 0) return ::testing::AssertionFailure() << "posix_spawn";
    std::array<uint8_t, 32> key{};
    if (!read_key_line(out.reports.line(std::chrono::seconds(20)), key, port)) {
        out.kill();
        return ::testing::AssertionFailure() << "the child never reported its key";
    }
    for (auto& n : nodes) {
        auto c =
            rt::block_on(rt.handle(), zere::connect::connect(*n, zere::SocketAddr::loopback_v4(port), key, child_id));
        if (!c || !*c) {
            out.kill();
            return ::testing::AssertionFailure() << "connect to the child failed";
        }
    }
    const std::string ready = out.reports.line(std::chrono::seconds(20));
    if (ready.rfind("ready ", 0) != 0) {
        out.kill();
        return ::testing::AssertionFailure() << "the child never opened its channel";
    }
    next_seq = std::stoull(ready.substr(6));
    return ::testing::AssertionSuccess();
}

class ReplicationFailover : public ::testing::TestWithParam<int> {};

TEST_P(ReplicationFailover, KilledLeaderIsReplacedAndComesBackRepaired) {
    install_replication_engine();
    auto rt = zere::node::test::make_runtime(4);
    test::ScratchDir dirs[3];
    std::shared_ptr<zere::node::ZereNode> nodes[2];
    for (uint8_t i = 0; i < 2; ++i) {
        auto made =
            zere::node::ZereNode::create(zere::EntityKeypair::from_seed(seed_of(static_cast<uint8_t>(0xD1 + i))),
                                         zere::node::test::loopback_config(), rt->handle());
        ASSERT_TRUE(made);
        nodes[i] = *made;
    }
    ASSERT_TRUE(zere::node::test::pair_nodes(*rt, *nodes[0], *nodes[1]));
    for (auto& n : nodes) zere::node::start_arc(n);
    uint64_t child_id = 0;
    {
        auto probe = zere::node::ZereNode::create(zere::EntityKeypair::from_seed(seed_of(0xD3)),
                                                  zere::node::test::loopback_config(), rt->handle());
        ASSERT_TRUE(probe);
        child_id = (*probe)->node_id();
        (void)rt::block_on(rt->handle(), zere::node::shutdown(**probe));
    }
    const std::vector<uint64_t> members{nodes[0]->node_id(), nodes[1]->node_id(), child_id};
    std::shared_ptr<Redex> redex[2];
    for (int i = 0; i < 2; ++i) {
        redex[i] = Redex::with_persistent_dir(dirs[i].path(), {rt->handle(), nullptr});
        redex[i]->enable_replication(nodes[i]);
    }
    auto cut = [&](const zere::node::ZereNode& x, const zere::node::ZereNode& y, bool on) {
        if (on) {
            x.receive()->suppressed_addrs.insert(y.local_addr());
            y.receive()->suppressed_addrs.insert(x.local_addr());
        } else {
            x.receive()->suppressed_addrs.erase(y.local_addr());
            y.receive()->suppressed_addrs.erase(x.local_addr());
        }
    };
    const uint16_t port = free_udp_port();
    const zere::SocketAddr child_addr = zere::SocketAddr::loopback_v4(port);
    auto cut_child = [&](bool on) {
        for (auto& n : nodes) {
            if (on) {
                n->receive()->suppressed_addrs.insert(child_addr);
            } else {
                n->receive()->suppressed_addrs.erase(child_addr);
            }
        }
    };
    const uint64_t seed = env_or("QEL_FAILOVER_SEED", 48);
    const int rounds = static_cast<int>(env_or("QEL_FAILOVER_ROUNDS", 10)), first_round = GetParam() * rounds;
    SCOPED_TRACE(::testing::Message() << "replay: QEL_FAILOVER_SEED=" << seed << " QEL_FAILOVER_ROUNDS=" << rounds);
    std::mt19937 rng(static_cast<uint32_t>(seed));
    std::uniform_int_distribution<int> lead_ms(100, 400), cut_ms(150, 450);
    for (int round = 0; round < first_round; ++round) {
        (void)lead_ms(rng);
        (void)cut_ms(rng);
    }
    int diverging_rounds = 0;
    for (int round = first_round; round < first_round + rounds; ++round) {
        SCOPED_TRACE(round);
        const std::string channel = "rep/failover-" + std::to_string(round);
        // The child's log starts one entry ahead, with A and B cut off from each other: only it can win.
        {
            auto pre =
                RedexFile::open_persistent(dirs[2].path(), channel, test::persistent_config(), {rt->handle(), nullptr});
            ASSERT_TRUE(pre);
            ASSERT_TRUE((*pre)->append(failover_payload(0, 0)));
            ASSERT_TRUE((*pre)->close());
        }
        cut(*nodes[0], *nodes[1], true);
        std::shared_ptr<RedexFile> files[2];
        std::shared_ptr<ReplicationRuntime> runtimes[2];
        for (int i = 0; i < 2; ++i) {
            auto f = redex[i]->open_file(*zere::channel::ChannelName::make(channel), file_config(members));
            ASSERT_TRUE(f) << f.error().to_string();
            files[i] = *f;
            runtimes[i] = runtime_of(**redex[i]->replication_wiring()->runtimes->get(replication_channel_id(channel)));
        }
        const std::string env_line = std::string(kFailoverEnv) + "=" + dirs[2].path().string() + " " +
                                     std::to_string(port) + " " + channel + " " + std::to_string(members[0]) + " " +
                                     std::to_string(members[1]);
        Spawned child;
        uint64_t child_next = 0;
        ASSERT_TRUE(
            spawn_child(child, "ReplicationFailoverChild.Run", env_line, *rt, nodes, port, child_id, child_next));
        // The child leads and appends; A and B never lead meanwhile.
        uint64_t acked = 0, child_epoch = 0;
        auto drain = [&](std::chrono::milliseconds bound) {
            for (std::string l; !(l = child.reports.line(bound)).empty(); bound = std::chrono::milliseconds(0)) {
                if (l.rfind("acked ", 0) == 0) acked = std::max<uint64_t>(acked, std::stoull(l.substr(6)));
                if (l.rfind("leader ", 0) == 0) child_epoch = std::stoull(l.substr(7));
            }
        };
        const auto lead_until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (acked == 0 && std::chrono::steady_clock::now() < lead_until) drain(std::chrono::milliseconds(10));
        if (acked == 0) {
            child.kill();
            FAIL() << "the child never led an acknowledged append";
        }
        const auto lead_for = std::chrono::steady_clock::now() + std::chrono::milliseconds(lead_ms(rng));
        while (std::chrono::steady_clock::now() < lead_for) {
            drain(std::chrono::milliseconds(5));
            for (auto& r : runtimes) EXPECT_NE(r->role(), ReplicationRole::Leader);
        }
        // Cut the leader off; A and B heal and elect among themselves while it writes on, unacknowledged.
        cut_child(true);
        cut(*nodes[0], *nodes[1], false);
        const auto cut_for = std::chrono::milliseconds(cut_ms(rng));
        std::this_thread::sleep_for(cut_for);  // the seeded length of the cut (not a poll)
        drain(std::chrono::milliseconds(0));
        child.kill();
        drain(std::chrono::milliseconds(0));
        int leader = -1;
        bool two_leaders = false;
        // A loaded machine may take several elections (each a round trip within a tick).
        (void)qel::test::wait_until(
            [&] {
            int leaders = 0, found = -1;
            for (int i = 0; i < 2; ++i)
                if (runtimes[i]->role() == ReplicationRole::Leader) {
                    ++leaders;
                    found = i;
                }
            two_leaders = leaders > 1;
            if (leaders == 1 && runtimes[found]->epoch() > child_epoch) leader = found;
            return two_leaders || leader >= 0;
            },
            std::chrono::seconds(10), std::chrono::milliseconds(2));
        ASSERT_FALSE(two_leaders) << "two leaders at once";
        ASSERT_GE(leader, 0) << "no new leader within 10 s of the kill";
        EXPECT_GT(runtimes[leader]->log_epoch(), child_epoch);
        // Every acknowledged entry is on the new leader (it may hold more of the old leader's).
        ASSERT_GE(files[leader]->next_seq(), acked);
        const auto held = files[leader]->read_range(0, acked);
        ASSERT_EQ(held.size(), acked);
        for (uint64_t s = 0; s < acked; ++s)
            ASSERT_TRUE(std::ranges::equal(held[s].payload, failover_payload(s, 0))) << "seq " << s;
        // The new leader writes on: its entries at the seqs the old one wrote alone differ. They are
        // acknowledged by the other member before the old leader returns: unacknowledged, they need
        // not survive (a returning old leader that times out before it hears the new one stands for a
        // later epoch, the new leader steps down at once, and a member lacking the new entries may
        // vote for the old leader's longer log, which rightly wins). On a loaded machine the
        // leadership may pass between the two meanwhile: the entries then go to whichever leads.
        bool written = false;
        std::string why;
        for (int attempt = 0; attempt < 5 && !written; ++attempt) {
            if (attempt > 0) {
                leader = -1;
                const bool found = test::eventually([&] {
                    for (int i = 0; i < 2; ++i)
                        if (runtimes[i]->role() == ReplicationRole::Leader) leader = i;
                    return leader >= 0;
                });
                ASSERT_TRUE(found) << "no leader after the last one stepped down";
            }
            bool appended = true;
            for (uint64_t i = 0; i < 12 && appended; ++i) {
                const uint64_t s = files[leader]->next_seq();
                appended = bool(files[leader]->append(failover_payload(s, 77)));
            }
            why = fmt::format(
                "role {} epoch {}/{}; other role {} epoch {} leader {} verified {} diverged {} child "
                "epoch {}",
                int(runtimes[leader]->role()), runtimes[leader]->epoch(), runtimes[leader]->log_epoch(),
                int(runtimes[1 - leader]->role()), runtimes[1 - leader]->epoch(),
                runtimes[1 - leader]->leader().value_or(0), runtimes[1 - leader]->verified(),
                runtimes[1 - leader]->diverged_at().value_or(0), child_epoch);
            if (!appended || !files[leader]->sync()) continue;
            auto ok = rt::block_on(
                rt->handle(), runtimes[leader]->wait_acknowledged(files[leader]->next_seq() - 1, 1, 10'000'000'000ull));
            written = ok && *ok;
        }
        ASSERT_TRUE(written) << "the new leader's entries were not acknowledged: " << why;

        // The old leader comes back. What it wrote alone (unacknowledged, at seqs the new leader has
        // written since) makes it report Diverged: that tail goes to its quarantine folder, and its
        // log is cut where the epoch ranges agree and catches up. A log that is all on the new
        // leader catches up without either.
        const fs::path old_dir = dirs[2].path() / "rep" / ("failover-" + std::to_string(round));
        bool prefix = true;
        std::vector<std::vector<uint8_t>> mine;
        {
            auto old =
                RedexFile::open_persistent(dirs[2].path(), channel, test::persistent_config(), {rt->handle(), nullptr});
            ASSERT_TRUE(old);
            const uint64_t n = (*old)->next_seq();
            for (auto& ev : (*old)->read_range(0, n)) mine.emplace_back(ev.payload.begin(), ev.payload.end());
            const auto theirs = files[leader]->read_range(0, n);
            prefix = theirs.size() == n;
            for (uint64_t s = 0; prefix && s < n; ++s) prefix = std::ranges::equal(mine[s], theirs[s].payload);
            ASSERT_TRUE((*old)->close());
        }
        diverging_rounds += prefix ? 0 : 1;
        cut_child(false);
        Spawned back;
        uint64_t back_next = 0;
        ASSERT_TRUE(spawn_child(back, "ReplicationFailoverChild.Run", env_line, *rt, nodes, port, child_id, back_next));
        bool diverged = false;
        const uint64_t target = files[leader]->next_seq();
        uint64_t caught = 0;
        // Caught up: it reports the leader's entries while following that leader in its epoch. The
        // leaders also still hold the heartbeats it sent while it led (next_seq = its whole log),
        // which say nothing of what it holds now: counting those ended this wait before the
        // restarted member had checked its log, under a sanitizer's slowdown.
        const auto back_until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (caught < target && std::chrono::steady_clock::now() < back_until) {
            if (auto l = back.reports.line(std::chrono::milliseconds(20)); l.rfind("diverged ", 0) == 0)
                diverged = true;
            for (auto& r : runtimes)
                if (r->role() == ReplicationRole::Leader)
                    caught = std::max(caught, r->following_next_seq(child_id).value_or(0));
        }
        for (std::string l; !(l = back.reports.line(std::chrono::milliseconds(50))).empty();)
            if (l.rfind("diverged ", 0) == 0) diverged = true;
        back.kill();
        EXPECT_GE(caught, target) << "the old leader did not catch up (diverged " << diverged << ")";
        EXPECT_EQ(diverged, !prefix) << "its log " << mine.size() << ", the leader's " << target;
        {
            // What it holds now is the leader's log; what it wrote alone is in quarantine, in order.
            auto now =
                RedexFile::open_persistent(dirs[2].path(), channel, test::persistent_config(), {rt->handle(), nullptr});
            ASSERT_TRUE(now);
            const auto held = (*now)->read_range(0, target);
            const auto theirs = files[leader]->read_range(0, target);
            ASSERT_EQ(held.size(), theirs.size());
            for (size_t s = 0; s < held.size(); ++s)
                ASSERT_TRUE(std::ranges::equal(held[s].payload, theirs[s].payload)) << "seq " << s;
            ASSERT_TRUE((*now)->close());
            std::vector<std::vector<uint8_t>> quarantined;
            const fs::path qroot = quarantine_root(old_dir);
            std::vector<fs::path> names;
            if (fs::exists(qroot))
                for (const auto& e : fs::directory_iterator(qroot)) names.push_back(e.path().filename());
            std::sort(names.begin(), names.end());
            for (const auto& nm : names) {
                auto q =
                    RedexFile::open_persistent(qroot, nm.string(), test::persistent_config(), {rt->handle(), nullptr});
                ASSERT_TRUE(q);
                for (auto& ev : (*q)->read_range(0, UINT64_MAX))
                    quarantined.emplace_back(ev.payload.begin(), ev.payload.end());
            }
            if (prefix) {
                EXPECT_TRUE(quarantined.empty());
            } else {
                ASSERT_FALSE(quarantined.empty());
                ASSERT_LE(quarantined.size(), mine.size());
                const size_t k = mine.size() - quarantined.size();
                for (size_t i = 0; i < quarantined.size(); ++i)
                    EXPECT_EQ(quarantined[i], mine[k + i]) << "quarantined entry " << i;
                // Everything it kept is the leader's, and nothing acknowledged went to quarantine.
                EXPECT_GE(k, acked);
                for (size_t s = 0; s < k; ++s) ASSERT_TRUE(std::ranges::equal(mine[s], theirs[s].payload)) << s;
            }
        }
        for (int i = 0; i < 2; ++i) {
            (void)files[i]->close();
            if (auto h = redex[i]->replication_wiring()->runtimes->get(replication_channel_id(channel)))
                (*h)->offer_stop();
        }
    }
    EXPECT_GT(diverging_rounds, 0) << "no round left the old leader with entries of its own";
    ::testing::Test::RecordProperty("diverging_rounds", std::to_string(diverging_rounds));
    for (auto& n : nodes) (void)rt::block_on(rt->handle(), zere::node::shutdown(*n));
}

INSTANTIATE_TEST_SUITE_P(Halves, ReplicationFailover, ::testing::Values(0, 1));

}  // namespace
}  // namespace qel::redex::replication
