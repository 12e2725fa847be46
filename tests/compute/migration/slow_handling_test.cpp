// A migration step that takes longer than the nodes' session time-out (heartbeat 100 ms, time-out
// 500 ms): a source whose daemon takes 1.5 s to snapshot, or a target whose daemon takes 1.5 s to
// restore. While the step runs the node goes on reading its peers' heartbeats, so nobody is judged
// failed and the migration completes. (Handled on the node's receive task, the step held every
// heartbeat back: the node judged its live peers failed and gave the migration up.)
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "compute/migration/mesh_fixture.hpp"
#include "zere/maintenance/liveness_component.hpp"
#include "zere/peers/liveness.hpp"
#include "zere/peers/peers.hpp"

namespace qel::compute::migration {
namespace slow_handling {

using test::BitmapDaemon;
using test::MeshCluster;
using test::MeshNode;
using zere::node::test::eventually;

constexpr size_t kIds = 4096;
constexpr size_t kStateBytes = 1u << 20;
constexpr int kSlowMs = 1500;

// A BitmapDaemon whose next snapshot, or next restore, takes `*_delay_ms` longer (once).
class SlowDaemon final : public ZereDaemon {
public:
    SlowDaemon(std::shared_ptr<std::atomic<int>> snapshot_delay_ms, std::shared_ptr<std::atomic<int>> restore_delay_ms)
        : snapshot_delay_(std::move(snapshot_delay_ms)), restore_delay_(std::move(restore_delay_ms)) {}
    std::string name() const override { return inner_.name(); }
    Result<std::vector<Bytes>, DaemonError> process(const CausalEvent& e) override { return inner_.process(e); }
    std::optional<Bytes> snapshot() override {
        wait(*snapshot_delay_);
        return inner_.snapshot();
    }
    Result<void, DaemonError> restore(const Bytes& state) override {
        wait(*restore_delay_);
        return inner_.restore(state);
    }

private:
    static void wait(std::atomic<int>& delay) {
        if (const int ms = delay.exchange(0); ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));  // a slow handler
    }
    BitmapDaemon inner_{kIds, kStateBytes};
    std::shared_ptr<std::atomic<int>> snapshot_delay_, restore_delay_;
};

enum class Slow { Snapshot, Restore };
enum class Orchestrator { Source, Target, Third };

struct SlowCase {
    const char* name;
    Slow slow;
    Orchestrator orchestrator;
};

class SlowMigrationStep : public ::testing::TestWithParam<SlowCase> {};

TEST_P(SlowMigrationStep, PeersStayAliveAndTheMigrationCompletes) {
    const SlowCase c = GetParam();
    const auto beat = zere::node::Duration::from_millis(100);
    const auto timeout = zere::node::Duration::from_millis(500);
    auto snapshot_delay = std::make_shared<std::atomic<int>>(0);
    auto restore_delay = std::make_shared<std::atomic<int>>(0);
    MeshCluster cl;
    auto& a = cl.add(0x71, OrchestratorPolicy::any(), beat, timeout);
    auto& b = cl.add(0x72, OrchestratorPolicy::any(), beat, timeout);
    auto& x = cl.add(0x73, OrchestratorPolicy::any(), beat, timeout);
    cl.connect(a, b);
    cl.connect(x, a);
    cl.connect(x, b);
    cl.start_all();
    MeshNode& orch = c.orchestrator == Orchestrator::Source ? a : c.orchestrator == Orchestrator::Target ? b : x;

    const auto kp = test::daemon_keypair(0x74);
    const uint64_t o = kp.origin_hash();
    ASSERT_TRUE(a.core.registry->register_host(
        DaemonHost(std::make_unique<SlowDaemon>(snapshot_delay, restore_delay), kp, DaemonHostConfig{})));
    ASSERT_TRUE(a.core.handler->deliver(o, test::numbered(0, 1, 7)));
    MigrationExpectation e;
    e.expected_node = orch.id() == b.id() ? a.id() : orch.id();
    e.keypair = kp;
    e.factory = std::make_shared<const DaemonFactory>(
        [snapshot_delay, restore_delay] { return std::make_unique<SlowDaemon>(snapshot_delay, restore_delay); });
    ASSERT_TRUE(b.core.expectations->insert_if_absent(o, std::move(e)));
    // Every node hears every other before the migration starts.
    auto all_alive = [&] {
        for (MeshNode* n : {&a, &b, &x}) {
            const auto& states = *n->node->peers()->peer_lives;
            for (MeshNode* p : {&a, &b, &x}) {
                if (p == n) continue;
                if (!n->node->peers()->peers->contains(p->id())) return false;
                if (states.is_failed(p->id())) return false;
            }
        }
        return true;
    };
    ASSERT_TRUE(eventually(all_alive));
    // A failure and the recovery after it each move a peer's liveness generation: one judged failed
    // and heard again shortly after shows there.
    auto generations = [&] {
        std::vector<uint64_t> out;
        for (MeshNode* n : {&a, &b, &x})
            for (MeshNode* p : {&a, &b, &x})
                if (p != n)
                    out.push_back(
                        n->node->liveness()
                            ->peer_liveness->entries()
                            .with(p->id(), [](const zere::peers::PeerLivenessEntry& l) { return l.generation; })
                            .value_or(~0ULL));
        return out;
    };
    const auto before = generations();

    (c.slow == Slow::Snapshot ? *snapshot_delay : *restore_delay) = kSlowMs;
    auto started = orch.transport->start_migration(o, a.id(), b.id());
    ASSERT_TRUE(started) << started.error().to_string();
    // On the source, the orchestrator's TakeSnapshot (or the start itself, when the source
    // orchestrates) takes the snapshot; on the target, the last chunk restores it.
    // Above the kit's bound: a whole migration through a handler made slow on purpose.
    const bool done = eventually(
        [&] { return b.core.handler->target()->is_activated(o) && !orch.core.handler->orchestrator()->phase_of(o); },
        std::chrono::seconds(30));
    EXPECT_EQ(snapshot_delay->load() + restore_delay->load(), 0) << "the slow step never ran";
    ASSERT_TRUE(done) << "B restored " << b.core.handler->target()->has_entry(o) << ", phase "
                      << int(orch.core.handler->orchestrator()->phase_byte(o)) << ", failures reported A/B/C "
                      << a.transport->counters().failures_reported << "/" << b.transport->counters().failures_reported
                      << "/" << x.transport->counters().failures_reported;
    for (MeshNode* n : {&a, &b, &x})
        EXPECT_EQ(n->transport->counters().failures_reported.load(), 0u)
            << "node " << n->id() << " judged a peer failed";
    EXPECT_EQ(generations(), before) << "a node judged a live peer failed (and heard it again)";
    EXPECT_FALSE(a.core.registry->contains(o));
    EXPECT_EQ(b.core.registry->size(), 1u);
    const auto state = test::bitmap_state(*b.core.registry, o);
    ASSERT_FALSE(state.empty());
    EXPECT_TRUE(BitmapDaemon::has(state, 7)) << "the event applied before the migration is missing";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SlowMigrationStep,
    ::testing::Values(SlowCase{"snapshotOrchestratedByThirdNode", Slow::Snapshot, Orchestrator::Third},
                      SlowCase{"snapshotOrchestratedByTarget", Slow::Snapshot, Orchestrator::Target},
                      SlowCase{"restoreOrchestratedBySource", Slow::Restore, Orchestrator::Source},
                      SlowCase{"restoreOrchestratedByThirdNode", Slow::Restore, Orchestrator::Third}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace slow_handling
}  // namespace qel::compute::migration
