// The cluster state machine: back-off and crash loops, tick expiry, admin commands, maintenance.

#include <gtest/gtest.h>

#include <algorithm>

#include "zereos/state.hpp"

namespace qel::zereos::state_tests {

constexpr uint64_t kMe = 1;
constexpr Instant T0 = 1000 * kNsPerSec;

Instant at_ms(uint64_t ms) { return T0 + ms * kNsPerMs; }

DaemonReport report(ReportKind kind, Instant at, std::string name = "d", uint64_t id = 7) {
    DaemonReport r;
    r.name = std::move(name);
    r.id = id;
    r.kind = kind;
    r.at = at;
    return r;
}

const DaemonEntry& entry(const ClusterState& s, std::string name = "d", uint64_t id = 7) {
    return s.daemons.at(DaemonKey{std::move(name), id});
}

TEST(ZereOsState, FourFailuresBackOffDoublingThenTheFifthCrashLoops) {
    ClusterState s;
    const uint64_t expect_ms[] = {500, 1000, 2000, 4000};
    for (int i = 0; i < 4; ++i) {
        const Instant t = at_ms(1000 * i);
        s.apply(report(ReportKind::Failed, t), kMe, t);
        EXPECT_EQ(entry(s).restart.kind, RestartState::Kind::BackingOff);
        EXPECT_EQ(entry(s).restart.until, t + expect_ms[i] * kNsPerMs) << i;
        EXPECT_EQ(entry(s).lifecycle, Lifecycle::Stopped);
    }
    const Instant fifth = at_ms(4000);
    s.apply(report(ReportKind::Failed, fifth), kMe, fifth);
    EXPECT_EQ(entry(s).restart.kind, RestartState::Kind::CrashLooping);
    EXPECT_EQ(entry(s).restart.until, fifth + 300 * kNsPerSec);
    EXPECT_EQ(entry(s).current_backoff_ns, 500 * kNsPerMs);

    // After the hold a tick makes it idle; the old failures are outside the window by then, and the
    // next failure backs off 0.5 s again.
    const Instant after = fifth + 300 * kNsPerSec;
    s.apply(ev::Tick{}, kMe, after);
    EXPECT_EQ(entry(s).restart.kind, RestartState::Kind::Idle);
    s.apply(report(ReportKind::Failed, after), kMe, after);
    EXPECT_EQ(entry(s).restart.kind, RestartState::Kind::BackingOff);
    EXPECT_EQ(entry(s).restart.until, after + 500 * kNsPerMs);
}

TEST(ZereOsState, FailuresSoonAfterTheClocksOriginStillCount) {
    ClusterState s;
    for (int i = 0; i < 5; ++i) s.apply(report(ReportKind::Failed, (i + 1) * kNsPerSec), kMe, 0);
    EXPECT_EQ(entry(s).restart.kind, RestartState::Kind::CrashLooping);
    EXPECT_EQ(entry(s).failures.size(), 5u);
}

TEST(ZereOsState, StabilityCheckForgivesAfterSixtySecondsButNotBefore) {
    // A run of 60 s forgives; a shorter one that ends by itself counts as one more failed start (or a
    // daemon that exits at once would be started on every tick); a stop that was asked for does not.
    struct Case {
        uint64_t run_ms;
        bool requested;
        bool forgiven;
        RestartState::Kind restart;
        uint64_t backoff_ms;
    };
    for (const Case c : {Case{59'999, false, false, RestartState::Kind::BackingOff, 4000},
                         Case{59'999, true, false, RestartState::Kind::Idle, 2000},
                         Case{60'000, false, true, RestartState::Kind::Idle, 500}}) {
        SCOPED_TRACE(::testing::Message() << c.run_ms << (c.requested ? " requested" : ""));
        ClusterState s;
        s.apply(report(ReportKind::Failed, at_ms(0)), kMe, at_ms(0));
        s.apply(report(ReportKind::Failed, at_ms(10)), kMe, at_ms(10));
        s.apply(report(ReportKind::Started, at_ms(100)), kMe, at_ms(100));
        EXPECT_EQ(entry(s).current_backoff_ns, 2000 * kNsPerMs);
        auto stopped = report(ReportKind::Stopped, at_ms(100 + c.run_ms));
        stopped.requested = c.requested;
        s.apply(stopped, kMe, 0);
        EXPECT_EQ(entry(s).failures.empty(), c.forgiven);
        EXPECT_EQ(entry(s).current_backoff_ns, c.backoff_ms * kNsPerMs);
        EXPECT_EQ(entry(s).restart.kind, c.restart);
        if (c.restart == RestartState::Kind::BackingOff) {
            EXPECT_EQ(entry(s).restart.until, at_ms(100 + c.run_ms) + 2000 * kNsPerMs);
        }
        // The check reads last_started from before a Started report moves it.
        s.apply(report(ReportKind::Started, at_ms(100 + c.run_ms)), kMe, 0);
        EXPECT_EQ(*entry(s).last_started, at_ms(100 + c.run_ms));
    }
}

TEST(ZereOsState, TickExpiresWhatIsDueNotLaterThanNow) {
    ClusterState s;
    s.apply(report(ReportKind::Failed, at_ms(0)), kMe, at_ms(0));
    s.avoid_list[9] = AvoidEntry{"x", at_ms(500)};
    s.avoid_list[10] = AvoidEntry{"y", at_ms(501)};
    s.apply(ev::AdminCommand{admin::FreezeCluster{Span::from_ms(500)}}, kMe, at_ms(0));
    ASSERT_EQ(s.freeze_until, at_ms(500));
    s.apply(ev::Tick{}, kMe, at_ms(499));
    EXPECT_EQ(entry(s).restart.kind, RestartState::Kind::BackingOff);
    EXPECT_TRUE(s.freeze_until.has_value());
    s.apply(ev::Tick{}, kMe, at_ms(500));
    EXPECT_EQ(entry(s).restart.kind, RestartState::Kind::Idle);
    EXPECT_FALSE(s.avoid_list.contains(9));
    EXPECT_TRUE(s.avoid_list.contains(10));
    EXPECT_FALSE(s.freeze_until.has_value());
    EXPECT_EQ(s.now, at_ms(500));
}

TEST(ZereOsState, OverlongFreezeAndDrainSaturateInsteadOfStopping) {
    ClusterState s;
    s.apply(ev::Tick{}, kMe, at_ms(0));
    s.apply(ev::AdminCommand{admin::FreezeCluster{Span{UINT64_MAX, 999'999'999}}}, kMe, 0);
    EXPECT_EQ(s.freeze_until, UINT64_MAX);
    s.apply(ev::AdminCommand{admin::EnterMaintenance{kMe, Span{UINT64_MAX, 0}}}, kMe, 0);
    EXPECT_EQ(s.local_maintenance.deadline, UINT64_MAX);
}

TEST(ZereOsState, MaintenanceReportsFollowTheTransitionTable) {
    using K = MaintenanceKind;
    const K all[] = {K::Active,  K::EnteringMaintenance, K::Maintenance, K::ExitingMaintenance, K::DrainFailed,
                     K::Recovery};
    const std::vector<std::pair<K, K>> allowed = {
        {K::Active, K::EnteringMaintenance},      {K::EnteringMaintenance, K::Maintenance},
        {K::EnteringMaintenance, K::DrainFailed}, {K::Maintenance, K::ExitingMaintenance},
        {K::Maintenance, K::DrainFailed},         {K::ExitingMaintenance, K::Recovery},
        {K::DrainFailed, K::ExitingMaintenance},  {K::Recovery, K::Active}};
    for (K from : all)
        for (K to : all) {
            ClusterState s;
            s.local_maintenance = LocalMaintenance{from, at_ms(1), std::nullopt, {}};
            s.apply(ev::MaintenanceReport{kMe, LocalMaintenance{to, at_ms(2), std::nullopt, "r"}}, kMe, at_ms(3));
            const bool moves =
                from == to || std::find(allowed.begin(), allowed.end(), std::pair{from, to}) != allowed.end();
            EXPECT_EQ(s.local_maintenance.kind, moves ? to : from)
                << maintenance_name(from) << "->" << maintenance_name(to);
            EXPECT_EQ(s.local_maintenance.since, moves ? at_ms(2) : at_ms(1));
            EXPECT_EQ(s.peer_maintenance.at(kMe), static_cast<uint8_t>(to));  // recorded either way
        }
}

TEST(ZereOsState, AdminCommandsOnMaintenanceAvoidListAndDaemons) {
    ClusterState s;
    s.apply(ev::Tick{}, kMe, at_ms(0));
    // ExitMaintenance while entering changes nothing here but is recorded.
    s.apply(ev::AdminCommand{admin::EnterMaintenance{kMe, std::nullopt}}, kMe, 0);
    EXPECT_EQ(s.local_maintenance.kind, MaintenanceKind::EnteringMaintenance);
    EXPECT_FALSE(s.local_maintenance.deadline.has_value());
    s.apply(ev::AdminCommand{admin::ExitMaintenance{kMe}}, kMe, 0);
    EXPECT_EQ(s.local_maintenance.kind, MaintenanceKind::EnteringMaintenance);
    EXPECT_EQ(s.peer_maintenance.at(kMe), 3);

    s.avoid_list = {{5, {"a", at_ms(9000)}}, {6, {"b", at_ms(9000)}}};
    s.apply(ev::AdminCommand{admin::FlushAvoidLists{admin::FlushAvoidLists::Scope::Local, 99}}, kMe, 0);
    EXPECT_EQ(s.avoid_list.size(), 2u);
    s.apply(ev::AdminCommand{admin::FlushAvoidLists{admin::FlushAvoidLists::Scope::OnPeer, 5}}, kMe, 0);
    EXPECT_EQ(s.avoid_list.size(), 1u);
    EXPECT_TRUE(s.avoid_list.contains(6));

    // ForceRestartDaemon of an unknown daemon only removes its notice.
    s.backoff_notices[DaemonKey{"ghost", 3}] = at_ms(5);
    s.apply(ev::AdminCommand{admin::ForceRestartDaemon{3, "ghost"}}, kMe, 0);
    EXPECT_TRUE(s.backoff_notices.empty());
    EXPECT_TRUE(s.daemons.empty());
    s.apply(report(ReportKind::Failed, at_ms(1)), kMe, 0);
    s.apply(ev::AdminCommand{admin::ForceRestartDaemon{7, "d"}}, kMe, 0);
    EXPECT_EQ(entry(s).restart.kind, RestartState::Kind::Idle);
    EXPECT_TRUE(entry(s).failures.empty());
}

TEST(ZereOsState, HolderAndLeaderEvents) {
    ClusterState s;
    s.apply(ev::HolderChange{0, 4, 8}, kMe, 0);
    s.apply(ev::HolderChange{1, 4, 8}, kMe, 0);
    ASSERT_TRUE(s.holders.contains(4));
    EXPECT_TRUE(s.holders.at(4).empty());  // the chain stays with an empty set
    s.apply(ev::HolderChange{2, 99, 8}, kMe, 0);
    EXPECT_FALSE(s.holders.contains(99));
    s.apply(ev::LeaderElected{4, 3}, kMe, 0);
    EXPECT_EQ(s.leaders.at(4), 3u);
    EXPECT_TRUE(s.holders.at(4).contains(3));
    s.apply(ev::LeaderLost{4, 3}, kMe, 0);
    EXPECT_FALSE(s.leaders.contains(4));
    EXPECT_FALSE(s.holders.at(4).contains(3));
    s.apply(ev::MemberListChange{1, 5, 9, true}, kMe, 0);
    s.apply(ev::MemberListChange{1, 5, 10, true}, kMe, 0);
    EXPECT_EQ(s.member_lists.at(1).members, std::vector<uint64_t>{5});
    EXPECT_EQ(s.member_lists.at(1).value, 10u);
}

}  // namespace qel::zereos::state_tests
