// ICE proposals: the simulation table against a crafted snapshot, simulate and commit once, the
// Deck-side signature checks (nothing queued on a refusal), and commits the loop verifies itself.

#include <gtest/gtest.h>

#include "deck/ice.hpp"
#include "support.hpp"

namespace qel::deck::ice_tests {

using namespace zereos;
using testing::DeckFixture;
using testing::kMe;
using W = IceWarning::Kind;
using S = admin::FlushAvoidLists::Scope;

std::vector<W> kinds(const BlastRadius& b) {
    std::vector<W> out;
    for (const auto& w : b.warnings) out.push_back(w.kind);
    return out;
}

TEST(DeckIce, TheSimulationTable) {
    ZereOsSnapshot s;
    s.peers[3] = PeerView{};
    s.peers[1] = PeerView{};
    s.replicas[10] = ReplicaView{std::nullopt, {1, 3}, std::nullopt};
    s.daemons[5] = DaemonView{"idle", Lifecycle::Running, std::nullopt, 0.0f, {}, 0, 0};
    s.daemons[6] = DaemonView{
        "backing", Lifecycle::Stopped, std::nullopt, 0.0f, RestartView{RestartState::Kind::BackingOff, 9}, 0, 0};
    s.in_flight_migrations = std::make_shared<const std::vector<MigrationRecordView>>(
        std::vector<MigrationRecordView>{MigrationRecordView{42}});

    auto b = simulate_blast(admin::FreezeCluster{Span::from_ms(1500)}, s);
    EXPECT_EQ(b.affected_nodes, (std::vector<uint64_t>{1, 3}));
    EXPECT_EQ(kinds(b), std::vector<W>{W::ClusterFreezeBlocksOperatorActions});
    EXPECT_EQ(b.estimated_drain_delay, (Span{1, 500'000'000}));

    b = simulate_blast(admin::ThawCluster{}, s);
    EXPECT_TRUE(b.affected_nodes.empty() && b.affected_replicas.empty() && b.affected_daemons.empty());
    EXPECT_EQ(kinds(b), std::vector<W>{W::ThawHasNoFreezeToCancel});
    s.freeze_remaining_ms = 5;
    EXPECT_EQ(kinds(simulate_blast(admin::ThawCluster{}, s)), std::vector<W>{W::ThawResumesPendingReconciles});

    b = simulate_blast(admin::FlushAvoidLists{S::Local, 9}, s);
    EXPECT_EQ(b.affected_nodes, std::vector<uint64_t>{9});
    EXPECT_EQ(kinds(b), std::vector<W>{W::AvoidFlushLocalToTargetNodeOnly});
    b = simulate_blast(admin::FlushAvoidLists{S::OnPeer, 3}, s);
    EXPECT_EQ(b.affected_nodes, (std::vector<uint64_t>{1, 3}));
    EXPECT_EQ(b.warnings, (std::vector<IceWarning>{IceWarning{W::AvoidFlushRecoversPeer, {3, 0}}}));
    EXPECT_EQ(b.placement_stability_delta, 0.05f);
    EXPECT_EQ(simulate_blast(admin::FlushAvoidLists{S::Global, 0}, s).placement_stability_delta, 0.1f);

    b = simulate_blast(admin::ForceEvictReplica{99, 4}, s);  // unknown chain
    EXPECT_EQ(b.affected_nodes, std::vector<uint64_t>{4});
    EXPECT_EQ(b.affected_replicas, std::vector<uint64_t>{99});
    EXPECT_EQ(kinds(b), (std::vector<W>{W::ForcedEvictionBypassesCooldown, W::ForcedEvictionTargetsUnknownChain}));
    EXPECT_EQ(b.placement_stability_delta, 0.15f);
    EXPECT_EQ(kinds(simulate_blast(admin::ForceEvictReplica{10, 4}, s)),
              (std::vector<W>{W::ForcedEvictionBypassesCooldown, W::ForcedEvictionTargetsNonHolder}));
    EXPECT_EQ(kinds(simulate_blast(admin::ForceEvictReplica{10, 3}, s)),
              std::vector<W>{W::ForcedEvictionBypassesCooldown});

    b = simulate_blast(admin::ForceRestartDaemon{5, "idle"}, s);
    EXPECT_EQ(b.affected_daemons, (std::vector<DaemonRef>{{5, "idle"}}));
    EXPECT_EQ(kinds(b), (std::vector<W>{W::ForcedRestartBypassesBackoff, W::ForcedRestartDaemonNotInBackoff}));
    EXPECT_EQ(kinds(simulate_blast(admin::ForceRestartDaemon{6, "backing"}, s)),
              std::vector<W>{W::ForcedRestartBypassesBackoff});
    EXPECT_EQ(kinds(simulate_blast(admin::ForceRestartDaemon{8, "x"}, s)),
              (std::vector<W>{W::ForcedRestartBypassesBackoff, W::ForcedRestartTargetsUnknownDaemon}));

    EXPECT_EQ(kinds(simulate_blast(admin::ForceCutover{10, 3}, s)),
              (std::vector<W>{W::ForcedCutoverBypassesPlacementScorer, W::ForcedCutoverTargetAlreadyHolder}));
    EXPECT_EQ(kinds(simulate_blast(admin::ForceCutover{11, 3}, s)),
              (std::vector<W>{W::ForcedCutoverBypassesPlacementScorer, W::ForcedCutoverTargetsUnknownChain}));
    EXPECT_EQ(simulate_blast(admin::ForceCutover{10, 4}, s).warnings.size(), 1u);

    b = simulate_blast(admin::KillMigration{42}, s);
    EXPECT_EQ(b.affected_daemons, (std::vector<DaemonRef>{{42, ""}}));
    b = simulate_blast(admin::KillMigration{43}, s);
    EXPECT_TRUE(b.affected_daemons.empty());
    EXPECT_EQ(b.warnings, (std::vector<IceWarning>{IceWarning{W::KillMigrationDispatcherIntegrationPending, {43, 0}}}));
}

OperatorSignature sign(const SimulatedIceProposal& p, const zere::EntityKeypair& k) { return *p.sign_proposal(k); }

TEST(DeckIce, SimulateOnceCommitOnceAndTheDeckSideChecks) {
    DeckFixture f;
    f.start(true, 2);
    DeckClientConfig cfg;
    cfg.registry = f.registry();
    cfg.ice_signature_threshold = 2;
    auto deck = f.deck(0, cfg);

    auto proposal = IceProposal::freeze_cluster(1500, *f.clock);
    EXPECT_EQ(proposal.issued_at_ms(), wall_ms(*f.clock));
    auto sim = proposal.simulate(deck);
    ASSERT_TRUE(sim);
    auto again = proposal.simulate(deck);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, "already_simulated");
    EXPECT_EQ(sim->blast_hash(), sim->blast().hash());
    EXPECT_NE(sim->blast_radius()->find(R"("estimated_drain_delay":{"secs":1,"nanos":500000000})"), std::string::npos);
    // Two identical simulations hash the same.
    auto other = IceProposal::freeze_cluster(1500, *f.clock);
    EXPECT_EQ(other.simulate(deck)->blast_hash(), sim->blast_hash());

    struct Case {
        std::vector<OperatorSignature> sigs;
        const char* kind;
        std::string message;
    };
    auto stranger = testing::key(9);
    const std::vector<Case> refusals = {
        {{}, "insufficient_signatures", "ICE commit requires 2 operator signatures; got 0"},
        {{sign(*sim, f.ops[0]), sign(*sim, f.ops[0])},
         "insufficient_signatures",
         "ICE commit requires 2 distinct operator signatures; got 1 distinct"},
        {{sign(*sim, f.ops[0]), sign(*sim, f.ops[1]), sign(*sim, stranger)},
         "not_authorized",
         "operator " + std::to_string(stranger.origin_hash()) + " is not registered in the cluster's operator policy"},
    };
    for (const auto& c : refusals) {
        auto fresh = IceProposal(sim->action(), sim->issued_at_ms()).simulate(deck);
        auto r = f.run(fresh->commit(c.sigs));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_EQ(r.error().message, c.message);
    }
    auto sigs = std::vector<OperatorSignature>{sign(*sim, f.ops[0]), sign(*sim, f.ops[0]), sign(*sim, f.ops[1])};
    auto commit = f.run(sim->commit(sigs));
    ASSERT_TRUE(commit) << commit.error().message;
    EXPECT_EQ(commit->commit_id, 1u);  // the refusals queued nothing and took no id
    EXPECT_EQ(commit->event_kind, "freeze_cluster");
    auto twice = f.run(sim->commit(sigs));
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().kind, "already_committed");
    EXPECT_EQ(sim->signing_payload().error().kind, "already_committed");

    f.tick_until([&] { return f.audit_size() == 1; });
    EXPECT_EQ(f.last_audit().outcome.kind, AuditOutcome::Kind::Accepted) << f.last_audit().outcome.reject_message;
    EXPECT_EQ(f.last_audit().operator_ids,
              (std::vector<uint64_t>{f.ops[0].origin_hash(), f.ops[0].origin_hash(), f.ops[1].origin_hash()}));
    // The freeze gates ordinary commands; the thaw passes.
    (void)f.run(deck.drain(kMe, 10));
    f.tick_until([&] { return f.audit_size() == 2; });
    EXPECT_EQ(f.last_audit().outcome.reject_kind, "freeze_in_effect");
    auto thaw = IceProposal::thaw_cluster(*f.clock).simulate(deck);
    EXPECT_EQ(thaw->blast().warnings.front().kind, W::ThawResumesPendingReconciles);
    const std::vector<OperatorSignature> thaw_sigs{sign(*thaw, f.ops[1]), sign(*thaw, f.ops[2])};
    ASSERT_TRUE(f.run(thaw->commit(thaw_sigs)));
    f.tick_until([&] { return f.audit_size() == 3; });
    EXPECT_EQ(f.last_audit().outcome.kind, AuditOutcome::Kind::Accepted);
    EXPECT_FALSE(f.snap()->freeze_remaining_ms.has_value());
}

TEST(DeckIce, WithoutARegistryTheRuntimesPolicyChecksAtTheDeck) {
    DeckFixture f;
    f.start(true, 1);
    auto deck = f.deck(0);  // no registry of its own: the attached runtime's policy names the keys
    auto sim = IceProposal::force_cutover(1, 4, *f.clock).simulate(deck);
    auto forged = sign(*sim, f.ops[1]);
    forged.signature[0] ^= 1;
    auto refused = f.run(sim->commit({forged}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, "signature_invalid");
    auto stranger = IceProposal::force_cutover(1, 4, *f.clock).simulate(deck);
    refused = f.run(stranger->commit({sign(*stranger, testing::key(9))}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, "not_authorized");

    auto sim2 = IceProposal::force_cutover(1, 5, *f.clock).simulate(deck);
    const std::vector<OperatorSignature> good{sign(*sim2, f.ops[2])};
    auto ok = f.run(sim2->commit(good));
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(ok->commit_id, 1u);
    // An unsimulated proposal's commit carries the sentinel, which the loop refuses.
    ev::IceCommit raw{good, admin::ForceCutover{1, 6}, kSimulationSentinel, wall_ms(*f.clock)};
    auto sentinel = f.run(deck.submit_ice_commit(raw, "force_cutover"));
    ASSERT_FALSE(sentinel);
    EXPECT_EQ(sentinel.error().kind, "simulation_required");
    f.tick_until([&] { return f.audit_size() == 2; });
    const auto& audit = *f.snap()->admin_audit;
    ASSERT_EQ(audit.size(), 2u);
    EXPECT_EQ(audit[0].outcome.kind, AuditOutcome::Kind::Accepted);
    EXPECT_EQ(audit[1].outcome.reject_kind, "simulation_required");
}

TEST(DeckIce, ForgedSignaturesCommitNothingInAnyConfiguration) {
    // No operator policy anywhere: the loop verifies nothing, so the Deck is the only check.
    DeckFixture f;
    f.start(false);
    auto zeros = [](const zere::EntityKeypair& k) {
        return OperatorSignature{k.origin_hash(), std::vector<uint8_t>(64)};
    };
    struct Config {
        const char* name;
        DeckClientConfig cfg;
    };
    DeckClientConfig with_registry;
    with_registry.registry = f.registry();
    DeckClientConfig two;
    two.ice_signature_threshold = 2;
    for (auto& c : std::vector<Config>{{"default", {}}, {"threshold 2", two}, {"registry", with_registry}}) {
        SCOPED_TRACE(c.name);
        auto deck = f.deck(0, c.cfg);
        // Two unregistered operators with all-zero signatures, and two known ones with all-zero signatures.
        for (const auto& sigs : {std::vector<OperatorSignature>{zeros(testing::key(7)), zeros(testing::key(8))},
                                 std::vector<OperatorSignature>{zeros(f.ops[0]), zeros(f.ops[1])}}) {
            auto sim = IceProposal::freeze_cluster(600'000, *f.clock).simulate(deck);
            auto r = f.run(sim->commit(sigs));
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().kind == "not_authorized" || r.error().kind == "signature_invalid") << r.error().kind;
        }
    }
    {
        // Without a registry, an operator the client has no key for cannot be checked at all.
        auto deck = f.deck(0);
        auto sim = IceProposal::freeze_cluster(600'000, *f.clock).simulate(deck);
        auto r = f.run(sim->commit({sign(*sim, f.ops[1])}));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, "not_authorized");
        EXPECT_EQ(r.error().message, "ICE needs an operator registry to verify signatures");
    }
    f.tick();
    f.tick();
    EXPECT_EQ(f.audit_size(), 0u);
    EXPECT_FALSE(f.snap()->freeze_remaining_ms.has_value());
    // The client's own real signature is one it can check.
    auto deck = f.deck(0);
    auto sim = IceProposal::freeze_cluster(600'000, *f.clock).simulate(deck);
    auto ok = f.run(sim->commit({sign(*sim, f.ops[0])}));
    ASSERT_TRUE(ok) << ok.error().message;
    f.tick_until([&] { return f.audit_size() == 1; });
    EXPECT_TRUE(f.snap()->freeze_remaining_ms.has_value());
}

}  // namespace qel::deck::ice_tests
