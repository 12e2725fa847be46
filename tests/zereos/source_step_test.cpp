// The source step: the freeze gate, audit and log rings with their sinks, replica drops, commands
// with no effect here, table events and drain notices.

#include <gtest/gtest.h>

#include "zereos/source_step.hpp"

namespace qel::zereos::source_step_tests {

constexpr uint64_t kMe = 21;

struct Notices final : MaintenanceNotifier {
    std::vector<MaintenanceNotice> seen;
    void notify(const MaintenanceNotice& n) override { seen.push_back(n); }
};

struct Audits final : AuditSink {
    bool ok = true;
    std::vector<std::pair<AdminAuditRecord, CommandProvenance>> seen;
    bool append(const AdminAuditRecord& r, const CommandProvenance& p) override {
        seen.emplace_back(r, p);
        return ok;
    }
};

struct StepFixture {
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    std::shared_ptr<FailureRecorder> failures = std::make_shared<FailureRecorder>(clock);
    SourceStep step{kMe, clock, failures};
    ClusterState state;
    void handle(ZereOsEvent e) { step.handle(state, std::move(e)); }
    const AdminAuditRecord& last() const { return step.audit_ring().back(); }
};

TEST(ZereOsSourceStep, TheFreezeGateRefusesOrdinaryCommandsOnly) {
    StepFixture f;
    f.handle(ev::AdminCommand{admin::FreezeCluster{Span::from_ms(60'000)}});
    EXPECT_EQ(f.last().outcome.kind, AuditOutcome::Kind::Unverified);
    f.handle(ev::AdminCommand{admin::Drain{kMe, Span::from_ms(5)}});
    EXPECT_EQ(f.last().outcome.kind, AuditOutcome::Kind::Rejected);
    EXPECT_EQ(f.last().outcome.reject_kind, "freeze_in_effect");
    EXPECT_EQ(f.last().outcome.reject_message, kFreezeGateMessage);
    f.handle(ev::SignedAdminCommand{admin::Cordon{kMe}, OperatorSignature{44, std::vector<uint8_t>(64, 1)}, 1});
    EXPECT_EQ(f.last().operator_ids, std::vector<uint64_t>{44});
    EXPECT_EQ(f.last().outcome.reject_kind, "freeze_in_effect");
    EXPECT_TRUE(f.failures->copy().empty());  // refused commands had no effect to report
    f.handle(ev::AdminCommand{admin::ThawCluster{}});
    EXPECT_EQ(f.last().outcome.kind, AuditOutcome::Kind::Unverified);
    EXPECT_FALSE(f.state.freeze_until.has_value());
    // Without a verifier a signed command is applied and audited Unverified with its signer.
    f.handle(ev::SignedAdminCommand{admin::ClearAvoidList{kMe}, OperatorSignature{44, {}}, 1});
    EXPECT_EQ(f.last().outcome.kind, AuditOutcome::Kind::Unverified);
    EXPECT_EQ(f.last().seq, 5u);
}

TEST(ZereOsSourceStep, RingsKeepTheNewestAndMarkWhatTheSinkRefused) {
    StepFixture f;
    auto audits = std::make_shared<Audits>();
    f.step.set_audit_sink(audits);
    for (int i = 0; i < 257; ++i) f.handle(ev::AdminCommand{admin::Uncordon{999}});
    ASSERT_EQ(f.step.audit_ring().size(), 256u);
    EXPECT_EQ(f.step.audit_ring().front().seq, 2u);
    EXPECT_EQ(f.last().seq, 257u);
    audits->ok = false;
    f.handle(ev::IceCommit{{OperatorSignature{1, {}}, OperatorSignature{1, {}}}, admin::ThawCluster{}, {}, 123});
    EXPECT_TRUE(f.last().chain_pending);
    EXPECT_EQ(f.last().operator_ids, (std::vector<uint64_t>{1, 1}));
    EXPECT_EQ(audits->seen.back().second.issued_at_ms, 123u);
    EXPECT_EQ(audits->seen.back().second.signatures.size(), 2u);

    for (uint64_t i = 1; i <= 2049; ++i) f.handle(ev::DaemonLog{i, LogLevel::Warn, "m"});
    ASSERT_EQ(f.step.log_ring().size(), 2048u);
    EXPECT_EQ(f.step.log_ring().front().seq, 2u);
    EXPECT_EQ(f.step.log_ring().back().ts_ms, f.clock->wall_ns() / kNsPerMs);
}

TEST(ZereOsSourceStep, DropReplicasFlagsOnlyThisNodesChains) {
    StepFixture f;
    f.handle(ev::AdminCommand{admin::DropReplicas{kMe + 1, {1, 2}}});
    EXPECT_TRUE(f.step.desired().chain_flags.empty());
    f.handle(ev::AdminCommand{admin::DropReplicas{kMe, {1, 2}}});
    EXPECT_EQ(f.step.desired().chain_flags.size(), 2u);
    EXPECT_EQ(f.step.desired().chain_flags.at(2), 1);
}

TEST(ZereOsSourceStep, CommandsWithNoEffectHereLeaveAFailureRecord) {
    StepFixture f;
    f.handle(ev::AdminCommand{admin::Cordon{kMe + 1}});  // aimed elsewhere: nothing to say
    f.handle(ev::AdminCommand{admin::Drain{kMe, Span::from_ms(10)}});
    f.handle(ev::AdminCommand{admin::KillMigration{5}});
    auto recs = f.failures->copy();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].source, "admin-audit:2");
    EXPECT_EQ(recs[0].reason, "Drain has no effect on this node");
    EXPECT_EQ(recs[1].source, "kill-migration:5");
    EXPECT_EQ(recs[1].reason, "KillMigration has no effect on this node");

    struct Aborter final : MigrationAbortDispatcher {
        bool is_noop() const override { return false; }
        Result<void, TextError> abort_migration(uint64_t) override {
            return text_error("migration-abort dispatcher failed: gone");
        }
    };
    f.step.set_aborter(std::make_shared<Aborter>());
    f.handle(ev::AdminCommand{admin::KillMigration{6}});
    EXPECT_EQ(f.failures->copy().back().reason,
              "migration-abort dispatcher error: migration-abort dispatcher failed: gone");
}

TEST(ZereOsSourceStep, DrainNoticesOncePerChange) {
    StepFixture f;
    auto notices = std::make_shared<Notices>();
    f.step.set_notifier(notices);
    f.state.apply(ev::Tick{}, kMe, f.clock->monotonic_ns());
    const Instant now = *f.state.now;
    f.handle(ev::AdminCommand{admin::EnterMaintenance{kMe, std::nullopt}});
    f.handle(ev::PeerRtt{4, 1});
    f.handle(ev::AdminCommand{admin::EnterMaintenance{kMe + 1, std::nullopt}});
    ASSERT_EQ(notices->seen.size(), 1u);
    EXPECT_EQ(notices->seen[0].kind, 1u);
    EXPECT_EQ(notices->seen[0].at, now + kDefaultDrainNs);
    f.handle(ev::MaintenanceReport{kMe, LocalMaintenance{MaintenanceKind::Maintenance, now, std::nullopt, {}}});
    ASSERT_EQ(notices->seen.size(), 2u);
    EXPECT_EQ(notices->seen[1].kind, 2u);
    f.handle(ev::AdminCommand{admin::EnterMaintenance{kMe, Span::from_ms(1500)}});
    ASSERT_EQ(notices->seen.size(), 3u);
    EXPECT_EQ(notices->seen[2].at, now + 1500 * kNsPerMs);
}

TEST(ZereOsSourceStep, TableEventsAndARefusingJournal) {
    StepFixture f;
    f.handle(ev::DaemonTableEntry{DaemonKey{"a", 1}, 0, 9});
    EXPECT_EQ(f.step.desired().placements.at(DaemonKey{"a", 1}), 9u);
    f.handle(ev::DaemonTableEntry{DaemonKey{"a", 1}, 1, std::nullopt});
    EXPECT_FALSE(f.step.desired().placements.contains(DaemonKey{"a", 1}));
    EXPECT_EQ(f.step.desired().intents.at(DaemonKey{"a", 1}), 1);
    f.step.set_table_journal([](const ZereOsEvent&) { return false; });
    EXPECT_FALSE(f.step.handle(f.state, ev::DesiredReplicaCount{3, 2}));
    EXPECT_FALSE(f.step.desired().counts.contains(3));
    EXPECT_TRUE(f.step.handle(f.state, ev::PeerHealth{3, 2}));  // not a table event
}

}  // namespace qel::zereos::source_step_tests
