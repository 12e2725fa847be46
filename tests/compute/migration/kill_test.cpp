// The source of a migration (and its orchestrator, or with a third node C orchestrating) runs in a
// process of its own (tests/helpers/migration_source) and is killed with SIGKILL during the chunks,
// after the target restored the daemon, or at the cutover. Heartbeat 100 ms, session time-out 500 ms:
// within a second the target B runs the daemon (registered once, active) when it held the source's
// closed hand-over, or when C orchestrates and saw the source fail after B restored; otherwise (the
// source orchestrating itself: B cannot tell a failed source from a cut-off one) it holds nothing, no
// reassembly left; C's record ends. A producer on A delivers about one event a millisecond from the
// start of the migration and is answered per event: every event A acknowledged is applied exactly once
// on B when B runs the daemon (and counted as lost with the daemon otherwise).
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
#include <functional>
#include <random>
#include <set>

#include "base/hex.hpp"
#include "compute/migration/helper_process.hpp"
#include "compute/migration/mesh_fixture.hpp"
#include "zere/connect/connect.hpp"

namespace qel::compute::migration {
namespace {

using Clock = std::chrono::steady_clock;
using zere::node::test::eventually;

constexpr uint8_t kSourceSeed = 0x51;
constexpr uint8_t kDaemonSeed = 0x52;
constexpr size_t kStateBytes = 8u << 20;
constexpr size_t kKillIds = 8192;  // as the helper's daemon

// At a protocol moment, or a seeded time after the migration started.
enum class KillAt { Chunks, Restored, Cutover, After };

struct KillCase {
    std::string name;
    KillAt at;
    bool third_node;
    int delay_ms = 0;  // After only
};

class SourceKilled : public ::testing::TestWithParam<KillCase> {};

TEST_P(SourceKilled, TargetKeepsTheDaemonExactlyWhenRestored) {
    const KillCase c = GetParam();
    const auto beat = zere::node::Duration::from_millis(100);
    const auto timeout = zere::node::Duration::from_millis(500);
    test::SourceProcess a(kSourceSeed);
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
    e.expected_node = c.third_node ? x.id() : a.node_id();
    e.factory = std::make_shared<const DaemonFactory>(
        [] { return std::make_unique<test::BitmapDaemon>(kKillIds, kStateBytes); });
    ASSERT_TRUE(b.core.expectations->insert_if_absent(o, std::move(e)));
    if (c.at == KillAt::Restored) kill_on_restore = a.pid();

    // A few events before the migration (applied at once), then one a millisecond while it runs.
    ASSERT_EQ(a.ask("PRODUCE " + std::to_string(o) + " " + std::to_string(kKillIds)), "PRODUCING");
    std::set<uint32_t> acked;
    size_t refused = 0;
    bool cutover_seen = false;
    auto take = [&](const std::string& line) {
        if (line.rfind("ACK ", 0) == 0) acked.insert(static_cast<uint32_t>(std::stoul(line.substr(4))));
        if (line.rfind("NACK ", 0) == 0) ++refused;
        if (line.rfind("CUTOVER ", 0) == 0) cutover_seen = true;
    };
    while (acked.size() < 20)
        if (auto line = a.read_line(std::chrono::seconds(5))) take(*line);
    const auto started = Clock::now();
    if (c.third_node) {
        ASSERT_TRUE(x.transport->start_migration(o, a.node_id(), b.id()));
    } else {
        ASSERT_TRUE(a.send("MIGRATE " + std::to_string(o) + " " + std::to_string(b.id())));
    }
    Clock::time_point killed;
    // Under a sanitizer on a loaded machine the C-orchestrated restore and cutover come 5-11 s after
    // the start: the bound is well past that.
    auto read_until = [&](const std::function<bool()>& done) {
        const auto end = Clock::now() + std::chrono::seconds(40);
        while (!done() && Clock::now() < end)
            if (auto line = a.read_line(std::chrono::milliseconds(5))) take(*line);
        return done();
    };
    switch (c.at) {
        case KillAt::Chunks:
            ASSERT_TRUE(read_until([&] { return b.core.handler->reassembly().size() > 0; }));
            a.kill();
            killed = Clock::now();
            break;
        case KillAt::Restored:
            ASSERT_TRUE(read_until([&] { return kill_on_restore.load() == -1; }));
            killed = Clock::now();
            a.kill();
            break;
        case KillAt::Cutover: {
            ASSERT_TRUE(read_until([&] { return cutover_seen; }));
            a.kill();
            killed = Clock::now();
            break;
        }
        case KillAt::After:
            (void)read_until([&] { return Clock::now() >= started + std::chrono::milliseconds(c.delay_ms); });
            a.kill();
            killed = Clock::now();
            break;
    }
    // What A answered before it died.
    while (auto line = a.read_line(std::chrono::milliseconds(200))) take(*line);
    // At a seeded time either outcome may be right; which one it is shows once settled.
    const bool either = c.at == KillAt::After;
    bool restored = c.at == KillAt::Cutover || (c.at == KillAt::Restored && c.third_node);
    size_t most_copies = 0;
    auto settled = [&] {
        most_copies = std::max(most_copies, b.core.registry->size());
        const bool runs = b.core.registry->contains(o) && b.core.handler->target()->is_activated(o) &&
                          !b.core.handler->target()->has_entry(o) && b.core.registry->size() == 1;
        const bool none = b.core.registry->size() == 0 && !b.core.handler->target()->has_entry(o) &&
                          b.core.handler->reassembly().size() == 0;
        const bool record_done = !c.third_node || !x.core.handler->orchestrator()->phase_of(o);
        if (either && runs) restored = true;
        return (either ? runs || none : restored ? runs : none) && record_done;
    };
    ASSERT_TRUE(eventually(settled))
        << "after " << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed).count()
        << " ms: registered " << b.core.registry->contains(o) << ", activated "
        << b.core.handler->target()->is_activated(o) << ", restored " << b.core.handler->target()->has_entry(o)
        << ", reassembling " << b.core.handler->reassembly().size() << ", C phase "
        << int(x.core.handler->orchestrator()->phase_byte(o));
    const auto settled_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed).count();
    size_t missing = 0, twice = 0;
    if (restored) {
        auto state = test::bitmap_state(*b.core.registry, o);
        ASSERT_FALSE(state.empty());
        for (uint32_t id : acked) missing += !test::BitmapDaemon::has(state, id);
        twice = test::bitmap_counter(state, kKillIds, 0);
    }
    EXPECT_LE(most_copies, 1u);
    std::printf(
        "kill %s: %zu events acknowledged, %zu refused; %s; settled within %lld ms\n", c.name.c_str(), acked.size(),
        refused,
        restored ? ("B runs the daemon, " + std::to_string(missing) + " acknowledged missing").c_str()
                 : ("the daemon died with A, " + std::to_string(acked.size()) + " acknowledged lost with it").c_str(),
        static_cast<long long>(settled_ms));
    EXPECT_EQ(missing, 0u) << "acknowledged events lost";
    EXPECT_EQ(twice, 0u) << "events applied twice";
}

INSTANTIATE_TEST_SUITE_P(Cases, SourceKilled,
                         ::testing::Values(KillCase{"duringChunks", KillAt::Chunks, false},
                                           KillCase{"afterRestore", KillAt::Restored, false},
                                           KillCase{"atCutover", KillAt::Cutover, false},
                                           KillCase{"duringChunksOrchestratedByC", KillAt::Chunks, true},
                                           KillCase{"afterRestoreOrchestratedByC", KillAt::Restored, true},
                                           KillCase{"atCutoverOrchestratedByC", KillAt::Cutover, true}),
                         [](const auto& info) { return info.param.name; });

// Twenty rounds, the moment of the kill seeded (0 to 150 ms after the start, about the length of the
// migration here: the snapshot, the chunks, the restore, the hand-over or just after the end), every
// other one orchestrated by C.
std::vector<KillCase> seeded_rounds() {
    std::mt19937 rng(71);
    std::vector<KillCase> out;
    for (int i = 0; i < 20; ++i) {
        const int delay = static_cast<int>(rng() % 151);
        out.push_back({"round" + std::to_string(i) + "_" + std::to_string(delay) + "ms" + (i % 2 ? "_C" : ""),
                       KillAt::After, i % 2 == 1, delay});
    }
    return out;
}
INSTANTIATE_TEST_SUITE_P(Seeded, SourceKilled, ::testing::ValuesIn(seeded_rounds()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qel::compute::migration
