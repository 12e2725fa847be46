// The JSON forms operators read: the empty status of a fresh runtime, daemon and peer entries, the
// sixteen admin events of audit records, outcomes, blast radii and text escaping.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support.hpp"
#include "zereos/json.hpp"

namespace qel::deck::json_tests {

using namespace zereos;
using testing::DeckFixture;

TEST(DeckJson, AFreshRuntimeShowsTheEmptyView) {
    DeckFixture f;
    f.start();
    auto status = f.deck(0).status();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status,
              "{\"daemons\":{},\"replicas\":{},\"peers\":{},\"avoid_list\":{},\"local_maintenance\":\"Active\","
              "\"recently_emitted\":[],\"recent_failures\":[],\"freeze_remaining_ms\":null,\"admin_audit\":[],"
              "\"log_ring\":[],\"in_flight_migrations\":[],\"runtime_epoch_id\":" +
                  std::to_string(f.os->runtime_epoch_id()) + "}");
}

TEST(DeckJson, EntriesKeysAndNumbers) {
    ZereOsSnapshot s;
    DaemonView fresh{"a", Lifecycle::Running, std::nullopt, 1.0f, {}, 3, 12};
    DaemonView slow{"b\"q",
                    Lifecycle::Stopped,
                    DaemonHealth{HealthKind::Degraded, "slow"},
                    0.05f,
                    RestartView{RestartState::Kind::BackingOff, 500},
                    0,
                    0};
    s.daemons.emplace(7, fresh);
    s.daemons.emplace(12, slow);
    s.replicas[3] = ReplicaView{std::nullopt, {1, 2}, 2};
    PeerView p;
    p.health = 1;
    p.cpu_load_1m = std::nan("");
    p.saturation_trend = std::numeric_limits<float>::infinity();
    p.capability_set = {"gpu", "cpu"};
    s.peers[5] = p;
    s.local_maintenance = LocalMaintenanceView{MaintenanceKind::EnteringMaintenance, 40, std::nullopt, {}};
    s.freeze_remaining_ms = 900;
    s.runtime_epoch_id = 1;
    auto j = serialize_snapshot(s);
    ASSERT_TRUE(j);
    EXPECT_EQ(
        *j,
        R"({"daemons":{"7":{"name":"a","lifecycle":"Running","health":null,"saturation":1.0,"restart_state":"Idle","placement":3,"age_ms":12},)"
        R"("12":{"name":"b\"q","lifecycle":"Stopped","health":{"Degraded":{"reason":"slow"}},"saturation":0.05,"restart_state":{"BackingOff":{"until_ms":500}},"placement":0,"age_ms":0}},)"
        R"("replicas":{"3":{"holders":[1,2],"desired_count":2,"leader":null}},)"
        R"("peers":{"5":{"rtt_ms":null,"health":"Degraded","maintenance":null,"cpu_load_1m":null,"mem_used_bytes":null,"mem_total_bytes":null,"disk_used_bytes":null,"disk_total_bytes":null,"saturation_trend":null,"capability_set":["cpu","gpu"],"software_version":null,"forked_from":null}},)"
        R"("avoid_list":{},"local_maintenance":{"EnteringMaintenance":{"since_ms":40,"deadline_remaining_ms":null}},)"
        R"("recently_emitted":[],"recent_failures":[],"freeze_remaining_ms":900,"admin_audit":[],"log_ring":[],"in_flight_migrations":[],"runtime_epoch_id":1})");
}

TEST(DeckJson, AuditRecordsWriteEveryEventForm) {
    using S = admin::FlushAvoidLists::Scope;
    const std::vector<std::pair<AdminEvent, std::string>> events = {
        {admin::EnterMaintenance{1, std::nullopt}, R"({"EnterMaintenance":{"node":1,"drain_for":null}})"},
        {admin::EnterMaintenance{1, Span::from_ms(1500)},
         R"({"EnterMaintenance":{"node":1,"drain_for":{"secs":1,"nanos":500000000}}})"},
        {admin::ExitMaintenance{2}, R"({"ExitMaintenance":{"node":2}})"},
        {admin::Drain{3, Span::from_ms(1500)}, R"({"Drain":{"node":3,"drain_for":{"secs":1,"nanos":500000000}}})"},
        {admin::Cordon{4}, R"({"Cordon":{"node":4}})"},
        {admin::Uncordon{5}, R"({"Uncordon":{"node":5}})"},
        {admin::RestartAllDaemons{6}, R"({"RestartAllDaemons":{"node":6}})"},
        {admin::ClearAvoidList{7}, R"({"ClearAvoidList":{"node":7}})"},
        {admin::DropReplicas{8, {1, 2}}, R"({"DropReplicas":{"node":8,"chains":[1,2]}})"},
        {admin::InvalidatePlacement{9}, R"({"InvalidatePlacement":{"node":9}})"},
        {admin::FreezeCluster{Span{60, 0}}, R"({"FreezeCluster":{"ttl":{"secs":60,"nanos":0}}})"},
        {admin::ThawCluster{}, R"("ThawCluster")"},
        {admin::FlushAvoidLists{S::Global, 0}, R"({"FlushAvoidLists":{"scope":"Global"}})"},
        {admin::FlushAvoidLists{S::Local, 3}, R"({"FlushAvoidLists":{"scope":{"Local":{"node":3}}}})"},
        {admin::FlushAvoidLists{S::OnPeer, 4}, R"({"FlushAvoidLists":{"scope":{"OnPeer":{"peer":4}}}})"},
        {admin::ForceEvictReplica{1, 2}, R"({"ForceEvictReplica":{"chain":1,"victim":2}})"},
        {admin::ForceRestartDaemon{9, "abc"}, R"({"ForceRestartDaemon":{"daemon":{"id":9,"name":"abc"}}})"},
        {admin::ForceCutover{1, 4}, R"({"ForceCutover":{"chain":1,"target":4}})"},
        {admin::KillMigration{77}, R"({"KillMigration":{"migration":77}})"},
    };
    for (const auto& [e, want] : events) EXPECT_EQ(admin_event_json(e), want);

    AdminAuditRecord r{
        admin::Cordon{4}, {11, 11}, AuditOutcome{AuditOutcome::Kind::Rejected, "replayed", "m\n"}, 3, 9, true};
    EXPECT_EQ(*serialize_audit_record(r),
              R"({"seq":3,"committed_at_ms":9,"event":{"Cordon":{"node":4}},"operator_ids":[11,11],)"
              R"("outcome":{"Rejected":{"kind":"replayed","message":"m\n"}},"chain_pending":true})");
    r.outcome = AuditOutcome{AuditOutcome::Kind::Accepted, {}, {}};
    r.operator_ids.clear();
    r.chain_pending = false;
    EXPECT_EQ(
        *serialize_audit_record(r),
        R"({"seq":3,"committed_at_ms":9,"event":{"Cordon":{"node":4}},"operator_ids":[],"outcome":"Accepted","chain_pending":false})");
}

TEST(DeckJson, BlastRadiiAndText) {
    using W = IceWarning::Kind;
    BlastRadius freeze{{1, 2}, {}, {}, Span::from_ms(1500), 0.0f, {IceWarning{W::ClusterFreezeBlocksOperatorActions}}};
    EXPECT_EQ(
        *serialize_blast_radius(freeze),
        R"({"affected_nodes":[1,2],"affected_replicas":[],"affected_daemons":[],"estimated_drain_delay":{"secs":1,"nanos":500000000},)"
        R"("placement_stability_delta":0.0,"warnings":["ClusterFreezeBlocksOperatorActions"]})");
    BlastRadius evict{
        {7},
        {40},
        {DaemonRef{9, ""}},
        std::nullopt,
        0.15f,
        {IceWarning{W::ForcedEvictionBypassesCooldown, {40, 7}}, IceWarning{W::ForcedEvictionTargetsNonHolder, {40, 7}},
         IceWarning{W::AvoidFlushRecoversPeer, {5, 0}}, IceWarning{W::ForcedRestartTargetsUnknownDaemon, {3, 0}},
         IceWarning{W::ForcedCutoverTargetAlreadyHolder, {1, 4}},
         IceWarning{W::KillMigrationDispatcherIntegrationPending, {8, 0}}}};
    EXPECT_EQ(
        *serialize_blast_radius(evict),
        R"({"affected_nodes":[7],"affected_replicas":[40],"affected_daemons":[{"id":9,"name":""}],"estimated_drain_delay":null,)"
        R"("placement_stability_delta":0.15,"warnings":[{"ForcedEvictionBypassesCooldown":{"chain":40,"victim":7}},)"
        R"({"ForcedEvictionTargetsNonHolder":{"chain":40,"victim":7}},{"AvoidFlushRecoversPeer":{"peer":5}},)"
        R"({"ForcedRestartTargetsUnknownDaemon":{"daemon_id":3}},{"ForcedCutoverTargetAlreadyHolder":{"chain":1,"target":4}},)"
        R"({"KillMigrationDispatcherIntegrationPending":{"migration":8}}]})");
    evict.placement_stability_delta = std::nanf("");
    EXPECT_NE(serialize_blast_radius(evict)->find(R"("placement_stability_delta":null)"), std::string::npos);

    // Control characters are escaped, well-formed UTF-8 is kept, a bad byte becomes U+FFFD.
    EXPECT_EQ(admin_event_json(admin::ForceRestartDaemon{1, std::string("a\x01\t\\/\xc3\xa6\xff", 8)}),
              "{\"ForceRestartDaemon\":{\"daemon\":{\"id\":1,\"name\":\"a\\u0001\\t\\\\/\xc3\xa6\xef\xbf\xbd\"}}}");
}

}  // namespace qel::deck::json_tests
