// Tick bookkeeping (peer sources, the poll list, chain scores, action effects) and the snapshot
// builder.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "zereos/bookkeeping.hpp"
#include "zereos/snapshot.hpp"

namespace qel::zereos::bookkeeping_tests {

constexpr uint64_t kMe = 3;
constexpr Instant T0 = 500 * kNsPerSec;

struct InfoSource final : PeerInfoSource {
    std::function<Result<std::vector<std::pair<uint64_t, PeerMetrics>>, TextError>()> fn;
    Result<std::vector<std::pair<uint64_t, PeerMetrics>>, TextError> observe() override { return fn(); }
};

PeerMetrics metrics(std::string version) {
    PeerMetrics m;
    m.software_version = std::move(version);
    return m;
}

TEST(ZereOsBookkeeping, PeerRecordsArePrunedOnlyWhenEverySourceAnswered) {
    ClusterState s;
    s.peer_metrics[7] = metrics("old7");
    s.peer_metrics[8] = metrics("old8");
    SourceRegistry reg;
    auto a = std::make_shared<InfoSource>();
    reg.add_info(a);
    a->fn = [] { return std::vector<std::pair<uint64_t, PeerMetrics>>{}; };
    refresh_peer_observations(s, reg);
    EXPECT_EQ(s.peer_metrics.size(), 2u);  // an empty answer keeps everything

    auto b = std::make_shared<InfoSource>();
    reg.add_info(b);
    a->fn = [] { return std::vector<std::pair<uint64_t, PeerMetrics>>{{8, metrics("new8")}}; };
    b->fn = []() -> Result<std::vector<std::pair<uint64_t, PeerMetrics>>, TextError> { throw std::runtime_error("x"); };
    refresh_peer_observations(s, reg);
    EXPECT_EQ(s.peer_metrics.size(), 2u);  // one failed: node 7 stays
    EXPECT_EQ(s.peer_metrics.at(8).software_version, "new8");

    b->fn = [] { return std::vector<std::pair<uint64_t, PeerMetrics>>{}; };
    refresh_peer_observations(s, reg);
    EXPECT_FALSE(s.peer_metrics.contains(7));  // all answered, 7 in none
    EXPECT_TRUE(s.peer_metrics.contains(8));
}

struct Hook final : PollHook {
    int* calls;
    int fail_at;
    Hook(int* c, int f) : calls(c), fail_at(f) {}
    Result<std::vector<uint8_t>, TextError> poll() override {
        if (++*calls == fail_at) throw std::runtime_error("hook");
        return std::vector<uint8_t>{1};
    }
};

TEST(ZereOsBookkeeping, AFailingHookLeavesThePollList) {
    PollList list;
    int a = 0, b = 0;
    list.add(std::make_unique<Hook>(&a, 2));
    list.add(std::make_unique<Hook>(&b, 0));
    list.poll_all();
    list.poll_all();
    EXPECT_EQ(list.size(), 1u);
    list.poll_all();
    EXPECT_EQ(a, 2);
    EXPECT_EQ(b, 3);
}

struct Scorer final : PlacementScorer {
    float next = 0.5f;
    std::unordered_map<uint64_t, std::optional<uint64_t>> versions;
    int scored = 0;
    std::optional<float> score(uint64_t, uint64_t) override {
        ++scored;
        return next;
    }
    std::optional<std::pair<uint64_t, float>> best_candidate(uint64_t, const std::vector<uint64_t>&) override {
        return std::nullopt;
    }
    std::optional<MoveCost> move_cost(uint64_t, uint64_t) override { return std::nullopt; }
    std::optional<uint64_t> version(uint64_t node) override {
        auto it = versions.find(node);
        return it == versions.end() ? std::optional<uint64_t>(1) : it->second;
    }
};

TEST(ZereOsBookkeeping, ChainScoreTrendsAndRefresh) {
    ClusterState s;
    s.holders[9] = {kMe, 4};
    s.leaders[9] = kMe;
    ChainScores sc;
    Scorer scorer;
    Instant now = T0;
    // Rescored every 30 s while the versions stand still: 0.50, 0.50, 0.53.
    const float scores[] = {0.50f, 0.50f, 0.53f};
    const uint8_t trends[] = {0, 0, 2};
    const float ewmas[] = {0.5f, 0.5f, 0.509f};
    for (int i = 0; i < 3; ++i) {
        scorer.next = scores[i];
        refresh_chain_scores(sc, s, kMe, scorer, now);
        EXPECT_EQ(sc.trends.at(9).trend, trends[i]) << i;
        EXPECT_NEAR(sc.trends.at(9).ewma, ewmas[i], 1e-6) << i;
        now += 30 * kNsPerSec;
    }
    const int scored = scorer.scored;
    refresh_chain_scores(sc, s, kMe, scorer, now - 1);  // 29.999... s after the last: unchanged, skipped
    EXPECT_EQ(scorer.scored, scored);
    scorer.versions[4] = 2;  // a holder's version changed: rescored at once
    refresh_chain_scores(sc, s, kMe, scorer, now - 1);
    EXPECT_EQ(scorer.scored, scored + 2);
    scorer.versions[4] = std::nullopt;  // no version: rescored every time
    refresh_chain_scores(sc, s, kMe, scorer, now - 1);
    refresh_chain_scores(sc, s, kMe, scorer, now - 1);
    EXPECT_EQ(scorer.scored, scored + 6);
    EXPECT_EQ(sc.trends.at(9).samples.size(), 6u);
    EXPECT_EQ(sc.holder_scores.at(9).size(), 2u);

    s.leaders[9] = 4;  // led elsewhere now: its four entries go
    refresh_chain_scores(sc, s, kMe, scorer, now);
    EXPECT_TRUE(sc.trends.empty());
    EXPECT_TRUE(sc.holder_scores.empty());
    EXPECT_TRUE(sc.fingerprints.empty());
    EXPECT_TRUE(sc.computed_at.empty());
}

TEST(ZereOsBookkeeping, ActionEffectsAndAnOverlongAvoidMark) {
    ClusterState s;
    record_action_effects(s,
                          {act::RequestEviction{5, 1}, act::MarkAvoid{"slow", UINT64_MAX, 8},
                           act::ApplyBackoff{"d", 2, T0 + 7}, act::StartDaemon{"x", 1}},
                          T0);
    EXPECT_EQ(s.last_eviction_at.at(5), T0);
    EXPECT_EQ(s.avoid_list.at(8).until, T0);  // the sum overflows: expires at now
    EXPECT_EQ(s.avoid_list.at(8).reason, "slow");
    EXPECT_EQ((s.backoff_notices.at(DaemonKey{"d", 2})), T0 + 7);
}

// ---- snapshot ----------------------------------------------------------------------------------------

struct SnapInputs {
    ClusterState state;
    std::unordered_map<uint64_t, uint32_t> counts;
    std::deque<ActionEnvelope> recent;
    ZereOsSnapshot build(Instant at) const {
        return ZereOsSnapshot::build(ZereOsSnapshot::Inputs{state, counts, recent, {}, {}, nullptr, nullptr, kMe}, at);
    }
};

TEST(ZereOsSnapshot, EmptyStateAndTheAgeRule) {
    SnapInputs in;
    auto empty = in.build(T0);
    EXPECT_TRUE(empty.daemons.empty() && empty.replicas.empty() && empty.peers.empty() && empty.avoid_list.empty());
    EXPECT_EQ(empty.local_maintenance.kind, MaintenanceKind::Active);
    EXPECT_FALSE(empty.freeze_remaining_ms.has_value());
    EXPECT_EQ(empty.runtime_epoch_id, 0u);
    EXPECT_TRUE(empty.recently_emitted->empty() && empty.admin_audit->empty() && empty.log_ring->empty());

    auto& d = in.state.daemons[DaemonKey{"d", 7}];
    d.key = DaemonKey{"d", 7};
    EXPECT_EQ(in.build(T0).daemons.at(7).age_ms, 0u);  // never started
    d.started_at = T0 - 4 * kNsPerSec;
    EXPECT_EQ(in.build(T0).daemons.at(7).age_ms, 4000u);  // stopped, no stop or failure: since the start
    d.stopped_at = T0 - 3 * kNsPerSec;
    d.failed_at = T0 - 2 * kNsPerSec;
    EXPECT_EQ(in.build(T0).daemons.at(7).age_ms, 2000u);  // the later of the two
    d.lifecycle = Lifecycle::Running;
    EXPECT_EQ(in.build(T0).daemons.at(7).age_ms, 4000u);
    EXPECT_EQ(in.build(T0).daemons.at(7).placement, kMe);
    d.restart = {RestartState::Kind::BackingOff, T0 - 1};
    EXPECT_EQ(in.build(T0).daemons.at(7).restart_state.until_ms, 0u);  // already past
}

TEST(ZereOsSnapshot, ReplicasPeersAndEquality) {
    SnapInputs in;
    in.counts[12] = 3;
    in.state.holders[4] = {9, 2};
    in.state.leaders[4] = 2;
    in.state.leaders[5] = 2;  // known only to the leader table: no entry
    in.state.peer_rtt[6] = 1'999'999;
    PeerMetrics m;
    m.cpu_load_1m = std::numeric_limits<double>::quiet_NaN();
    m.capability_set = {"b", "a"};
    in.state.peer_metrics[8] = m;
    auto s = in.build(T0);
    EXPECT_EQ(s.replicas.size(), 2u);
    EXPECT_EQ(s.replicas.at(12).holders.size(), 0u);
    EXPECT_EQ(s.replicas.at(12).desired_count, 3u);
    EXPECT_EQ(s.replicas.at(4).holders, (std::vector<uint64_t>{2, 9}));
    EXPECT_EQ(s.peers.at(6).rtt_ms, 1u);
    EXPECT_FALSE(s.peers.at(6).health.has_value());
    EXPECT_TRUE(s.peers.at(6).capability_set.empty());
    EXPECT_EQ(*s.peers.at(8).capability_set.begin(), "a");
    // Same state, same instant: equal (a NaN reading included); running ages make instants differ.
    EXPECT_TRUE(in.build(T0) == in.build(T0));
    in.state.daemons[DaemonKey{"d", 1}].started_at = T0 - 1;
    in.state.daemons[DaemonKey{"d", 1}].lifecycle = Lifecycle::Running;
    EXPECT_FALSE(in.build(T0) == in.build(T0 + kNsPerSec));
}

}  // namespace qel::zereos::bookkeeping_tests
