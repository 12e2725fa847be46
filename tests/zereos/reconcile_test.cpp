// The reconciler: the plan for daemons, forced evictions and cutovers, chain flags, desired counts,
// round trips, maintenance progress and heat.

#include <gtest/gtest.h>

#include <limits>

#include "zereos/reconcile.hpp"

namespace qel::zereos::reconcile_tests {

constexpr uint64_t kMe = 5;
constexpr Instant kNow = 1000 * kNsPerSec;

struct Fixture {
    ClusterState state;
    DesiredState desired;
    Fixture() { state.now = kNow; }
    std::vector<ZereOsAction> plan(PlacementScorer* scorer = nullptr, const HeatSamples* samples = nullptr) const {
        ReconcileInputs in{state, desired, kMe};
        in.scorer = scorer;
        in.samples = samples;
        return reconcile(in);
    }
    DaemonEntry& daemon(const std::string& name, uint64_t id, Lifecycle lc) {
        DaemonEntry& d = state.daemons[DaemonKey{name, id}];
        d.key = DaemonKey{name, id};
        d.lifecycle = lc;
        return d;
    }
};

TEST(ZereOsReconcile, FrozenClusterPlansNothing) {
    Fixture f;
    f.desired.intents[DaemonKey{"a", 1}] = 0;
    f.state.freeze_until = kNow + 1;
    EXPECT_TRUE(f.plan().empty());
    f.state.freeze_until = kNow;
    EXPECT_EQ(f.plan().size(), 1u);
}

TEST(ZereOsReconcile, DaemonIntentsAndBackOffNotices) {
    Fixture f;
    const DaemonKey key{"a", 1};
    f.desired.intents[key] = 0;
    EXPECT_EQ(f.plan(), (std::vector<ZereOsAction>{act::StartDaemon{"a", 1}}));

    DaemonEntry& d = f.daemon("a", 1, Lifecycle::Stopped);
    d.restart = {RestartState::Kind::BackingOff, kNow + 3 * kNsPerSec};
    EXPECT_EQ(f.plan(), (std::vector<ZereOsAction>{act::ApplyBackoff{"a", 1, kNow + 3 * kNsPerSec}}));
    f.state.backoff_notices[key] = kNow + 3 * kNsPerSec;
    EXPECT_TRUE(f.plan().empty());
    d.restart.until = kNow + 4 * kNsPerSec;  // a new failure, a new until
    EXPECT_EQ(f.plan().size(), 1u);
    d.restart.until = kNow;  // due: start
    EXPECT_EQ(f.plan(), (std::vector<ZereOsAction>{act::StartDaemon{"a", 1}}));

    // Placed elsewhere and running here: stopped, deadline 30 s on.
    d.lifecycle = Lifecycle::Running;
    f.desired.placements[key] = 9;
    const std::vector<ZereOsAction> stop{act::StopDaemon{"a", 1, "desired-state intent: Stop", kNow + 30 * kNsPerSec}};
    EXPECT_EQ(f.plan(), stop);
    f.desired.placements[key] = kMe;
    f.desired.intents[key] = 1;
    EXPECT_EQ(f.plan(), stop);
    d.lifecycle = Lifecycle::Stopped;
    EXPECT_TRUE(f.plan().empty());
}

TEST(ZereOsReconcile, EvictionsPlacementsAndFlags) {
    struct Case {
        const char* what;
        std::optional<std::vector<uint64_t>> holders;  // none: no holder set
        std::optional<uint64_t> leader;
        std::optional<uint32_t> desired;
        std::optional<uint8_t> flag;
        std::vector<std::pair<uint64_t, uint64_t>> forced_evictions;
        std::vector<std::pair<uint64_t, uint64_t>> forced_cutovers;
        std::vector<ZereOsAction> expect;
    };
    using V = std::vector<uint64_t>;
    const uint64_t c = 42;
    const std::vector<Case> cases = {
        {"grow", V{7, 9}, kMe, 3, {}, {}, {}, {act::RequestPlacement{std::nullopt, {7, 9}, c}}},
        {"shrink evicts the smallest holder, this node included",
         V{5, 7, 9},
         kMe,
         1,
         {},
         {},
         {},
         {act::RequestEviction{c, 5}}},
        {"forced eviction beats count eviction", V{7, 9}, kMe, 1, {}, {{c, 9}}, {}, {act::RequestEviction{c, 9}}},
        {"forced eviction of a chain led elsewhere", V{7, 9}, 7, {}, {}, {{c, 9}}, {}, {}},
        {"forced cutover", V{5, 9, 12}, kMe, {}, {}, {}, {{c, 9}}, {act::RequestPlacement{9, {5, 12}, c}}},
        {"no holder set, desired > 0", std::nullopt, kMe, 2, {}, {}, {}, {act::RequestPlacement{std::nullopt, {}, c}}},
        {"no leader entry: nothing", V{7, 9}, std::nullopt, 3, {}, {}, {}, {}},
        {"flag 1, not held here", V{7}, std::nullopt, {}, 1, {}, {}, {}},
        {"flag 1, held here", V{5, 7}, std::nullopt, {}, 1, {}, {}, {act::DropReplica{c}}},
        {"flag 0, held only here", V{5}, std::nullopt, {}, 0, {}, {}, {}},
        {"flag 0, held elsewhere", V{9, 7}, std::nullopt, {}, 0, {}, {}, {act::PullReplica{c, 7}}},
    };
    for (const Case& k : cases) {
        Fixture f;
        if (k.holders) f.state.holders[c] = std::set<uint64_t>(k.holders->begin(), k.holders->end());
        if (k.leader) f.state.leaders[c] = *k.leader;
        if (k.desired) f.desired.counts[c] = *k.desired;
        if (k.flag) f.desired.chain_flags[c] = *k.flag;
        f.state.pending_evictions = k.forced_evictions;
        f.state.pending_cutovers = k.forced_cutovers;
        EXPECT_EQ(f.plan(), k.expect) << k.what;
    }
}

TEST(ZereOsReconcile, RoundTripsAboveTheThresholdAreMarkedOnce) {
    Fixture f;
    f.state.peer_rtt = {{3, 250 * kNsPerMs}, {4, 412'900'000}, {2, 300 * kNsPerMs}};
    f.state.avoid_list[2] = AvoidEntry{"old", kNow + kNsPerSec};
    EXPECT_EQ(f.plan(), (std::vector<ZereOsAction>{act::MarkAvoid{"rtt-degradation: 412 ms", 300 * kNsPerSec, 4}}));
}

TEST(ZereOsReconcile, MaintenanceProgress) {
    {
        Fixture f;
        f.daemon("a", 1, Lifecycle::Running);
        f.state.local_maintenance = {
            MaintenanceKind::EnteringMaintenance, kNow - 20 * kNsPerSec, kNow - 10 * kNsPerSec, {}};
        EXPECT_EQ(f.plan(), (std::vector<ZereOsAction>{act::CommitMaintenanceTransition{
                                MaintenanceKind::DrainFailed, "drain deadline elapsed after 20000ms", kMe}}));
        f.state.daemons.begin()->second.lifecycle = Lifecycle::Stopped;
        EXPECT_EQ(f.plan(),
                  (std::vector<ZereOsAction>{act::CommitMaintenanceTransition{MaintenanceKind::Maintenance, "", kMe}}));
        f.state.holders[3] = {kMe};
        EXPECT_EQ(f.plan().size(), 1u);  // still DrainFailed: a replica is held here
    }
    {
        Fixture f;
        DaemonEntry& d = f.daemon("a", 1, Lifecycle::Running);
        d.health = DaemonHealth{HealthKind::Degraded, "slow"};
        f.state.local_maintenance = {MaintenanceKind::ExitingMaintenance, kNow, std::nullopt, {}};
        EXPECT_TRUE(f.plan().empty());
        d.health = DaemonHealth{};
        EXPECT_EQ(f.plan(),
                  (std::vector<ZereOsAction>{act::CommitMaintenanceTransition{MaintenanceKind::Recovery, "", kMe}}));
        f.state.local_maintenance = {MaintenanceKind::Recovery, kNow - 300 * kNsPerSec + 1, std::nullopt, {}};
        EXPECT_TRUE(f.plan().empty());
        f.state.local_maintenance.since = kNow - 300 * kNsPerSec;
        EXPECT_EQ(f.plan(),
                  (std::vector<ZereOsAction>{act::CommitMaintenanceTransition{MaintenanceKind::Active, "", kMe}}));
    }
}

struct FixedScorer : PlacementScorer {
    std::optional<float> cur = 0.1f;
    std::optional<std::pair<uint64_t, float>> best = std::pair<uint64_t, float>{11, 0.9f};
    std::optional<MoveCost> cost;
    std::optional<float> score(uint64_t, uint64_t) override { return cur; }
    std::optional<std::pair<uint64_t, float>> best_candidate(uint64_t, const std::vector<uint64_t>&) override {
        return best;
    }
    std::optional<MoveCost> move_cost(uint64_t, uint64_t) override { return cost; }
    std::optional<uint64_t> version(uint64_t) override { return 1; }
};

TEST(ZereOsReconcile, HeatEvictionsAndTheMoveCostPenalty) {
    Fixture f;
    f.state.holders[8] = {5, 6, 7};
    f.state.leaders[8] = kMe;
    HeatSamples samples;
    samples[8] = {{5, 0.4f}, {6, 0.2f}, {7, std::numeric_limits<float>::quiet_NaN()}};
    FixedScorer scorer;
    EXPECT_EQ(f.plan(&scorer, &samples), (std::vector<ZereOsAction>{act::RequestEviction{8, 6}}));
    // gain 0.8; penalty (2 s + 3 s) x 0.1 x weight
    scorer.cost = MoveCost{2 * kNsPerSec, 3 * kNsPerSec, 1.5f};  // 0.75: still worth it
    EXPECT_EQ(f.plan(&scorer, &samples).size(), 1u);
    scorer.cost->weight = 2.0f;  // 1.0: not
    EXPECT_TRUE(f.plan(&scorer, &samples).empty());
    scorer.cost->weight = std::numeric_limits<float>::quiet_NaN();  // taken as 1.0
    EXPECT_EQ(f.plan(&scorer, &samples).size(), 1u);
    scorer.cost.reset();
    f.state.last_eviction_at[8] = kNow - 299 * kNsPerSec;  // cooling down
    EXPECT_TRUE(f.plan(&scorer, &samples).empty());
    f.state.last_eviction_at[8] = kNow - 300 * kNsPerSec;
    scorer.best->second = 0.25f;  // gain 0.15 <= 0.2
    EXPECT_TRUE(f.plan(&scorer, &samples).empty());
}

}  // namespace qel::zereos::reconcile_tests
