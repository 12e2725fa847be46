// A commit reports the loop's verdict: a command the loop refuses fails its commit with the refusal's
// kind and text, and a replayed or stale signed command is refused with or without an operator policy,
// with nothing applied.

#include <gtest/gtest.h>

#include <future>

#include "deck/ice.hpp"
#include "support.hpp"
#include "support/temp_dir.hpp"
#include "zereos/audit_chain.hpp"
#include "zereos/signing.hpp"

namespace qel::deck::verdict_tests {

using namespace zereos;
using testing::DeckFixture;
using testing::kMe;

constexpr uint64_t kWindowMs = 1'000;

// The two ways a runtime holds signed commands to the freshness window and the replay guard: its
// own windows without an operator policy, and the policy's.
struct Config {
    const char* name;
    bool policy;
};
const Config kConfigs[] = {{"no operator policy", false}, {"operator policy", true}};

void start(DeckFixture& f, const Config& c, ZereOsConfig cfg = {}) {
    if (c.policy) {
        cfg.operator_policy = OperatorPolicy::with_freshness(f.registry(), 1, kWindowMs, kDefaultFutureSkewMs);
    } else {
        cfg.freshness_window_ms = kWindowMs;
    }
    f.start(false, 1, std::move(cfg));
}

std::vector<OperatorSignature> signed_by(const SimulatedIceProposal& sim, const zere::EntityKeypair& op) {
    return {*sim.sign_proposal(op)};
}

TEST(DeckVerdict, AReplayedOrStaleBundleIsRefusedAndNothingApplies) {
    for (const auto& c : kConfigs) {
        SCOPED_TRACE(c.name);
        DeckFixture f;
        start(f, c);
        auto deck = f.deck(0);
        // Two proposals of the same action in one millisecond (the manual clock stands still) have the
        // same signing payload: the signatures of the first commit the second too, once.
        auto first = IceProposal::thaw_cluster(*f.clock).simulate(deck);
        auto second = IceProposal::thaw_cluster(*f.clock).simulate(deck);
        ASSERT_EQ(*first->signing_payload(), *second->signing_payload());
        const auto sigs = signed_by(*first, f.ops[0]);
        auto ok = f.run(first->commit(sigs));
        ASSERT_TRUE(ok) << ok.error().message;
        EXPECT_EQ(ok->commit_id, 1u);
        auto again = f.run(second->commit(sigs));
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().kind, "replayed");
        EXPECT_NE(again.error().message.find("was already accepted"), std::string::npos) << again.error().message;
        EXPECT_EQ(second->outcome().state, CommitOutcome::State::Refused);
        EXPECT_EQ(first->outcome().state, CommitOutcome::State::Committed);

        // Older than the window: refused before anything is queued (no commit id, no audit record).
        auto stale = IceProposal::freeze_cluster(60'000, *f.clock).simulate(deck);
        const auto stale_sigs = signed_by(*stale, f.ops[0]);
        f.clock->advance(std::chrono::milliseconds(kWindowMs + 1));
        auto late = f.run(stale->commit(stale_sigs));
        ASSERT_FALSE(late);
        EXPECT_EQ(late.error().kind, "envelope_expired");
        EXPECT_NE(late.error().message.find("max age 1000 ms"), std::string::npos) << late.error().message;
        // The same bundle handed to the loop directly (as another client could) is refused there.
        const ev::IceCommit direct{stale_sigs, stale->action(), stale->blast_hash(), stale->issued_at_ms()};
        ASSERT_TRUE(f.run(f.os->submit(direct)));
        f.tick_until([&] { return f.audit_size() == 3; });
        const auto& audit = *f.snap()->admin_audit;
        EXPECT_NE(audit[0].outcome.kind, AuditOutcome::Kind::Rejected);
        EXPECT_EQ(audit[1].outcome.reject_kind, "replayed");
        EXPECT_EQ(audit[2].outcome.reject_kind, "envelope_expired");
        EXPECT_FALSE(f.snap()->freeze_remaining_ms.has_value());  // the stale freeze never applied
        // A fresh bundle still commits.
        auto fresh = IceProposal::flush_avoid_lists(admin::FlushAvoidLists::Scope::Local, kMe, *f.clock).simulate(deck);
        auto done = f.run(fresh->commit(signed_by(*fresh, f.ops[0])));
        ASSERT_TRUE(done) << done.error().message;
        EXPECT_EQ(done->commit_id, 3u);  // the replayed commit was queued; the stale one never was
    }
}

TEST(DeckVerdict, ASignedAdminCommandAppliesOnceWithinItsWindow) {
    for (const auto& c : kConfigs) {
        SCOPED_TRACE(c.name);
        DeckFixture f;
        start(f, c);
        const uint64_t now = wall_ms(*f.clock);
        auto command = [&](uint64_t stamp) {
            const auto sig = f.ops[1].sign(admin_signing_payload(admin::ClearAvoidList{kMe}, stamp));
            return ev::SignedAdminCommand{admin::ClearAvoidList{kMe},
                                          OperatorSignature{f.ops[1].origin_hash(), {sig.begin(), sig.end()}}, stamp};
        };
        for (const auto& cmd : {command(now), command(now), command(now - kWindowMs - 1), command(now + 31'000)})
            ASSERT_TRUE(f.run(f.os->submit(cmd)));
        f.tick_until([&] { return f.audit_size() == 4; });
        const auto& audit = *f.snap()->admin_audit;
        EXPECT_EQ(audit[0].outcome.kind, c.policy ? AuditOutcome::Kind::Accepted : AuditOutcome::Kind::Unverified);
        EXPECT_EQ(audit[1].outcome.reject_kind, "replayed");
        EXPECT_EQ(audit[2].outcome.reject_kind, "envelope_expired");
        EXPECT_EQ(audit[3].outcome.reject_kind, "envelope_from_future");
    }
}

TEST(DeckVerdict, ARefusedAdminCommandFailsItsCommit) {
    DeckFixture f;
    f.start(true, 1);
    // No secret: the command goes unsigned, and the policy refuses it.
    auto unsigned_deck = DeckClient::attach(*f.os, zere::EntityKeypair::public_only(f.ops[0].entity_id()));
    auto refused = f.run(unsigned_deck.cordon(kMe));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, "not_authorized");
    EXPECT_EQ(refused.error().message, "unsigned admin command refused: this runtime requires operator signatures");
    // A signing client commits; during a freeze its ordinary commands are refused with the gate's text.
    auto deck = f.deck(0);
    ASSERT_TRUE(f.run(deck.cordon(kMe)));
    auto freeze = IceProposal::freeze_cluster(60'000, *f.clock).simulate(deck);
    ASSERT_TRUE(f.run(freeze->commit(signed_by(*freeze, f.ops[0]))));
    auto gated = f.run(deck.drain(kMe, 1'000));
    ASSERT_FALSE(gated);
    EXPECT_EQ(gated.error().kind, "freeze_in_effect");
    EXPECT_EQ(gated.error().message, kFreezeGateMessage);
    f.tick_until([&] { return f.audit_size() == 4; });
    EXPECT_EQ(f.snap()->admin_audit->back().outcome.reject_kind, "freeze_in_effect");
}

TEST(DeckVerdict, TheReplayGuardOfARuntimeWithoutAPolicySurvivesARestart) {
    qel::test::TempDir dir("qel-deck-verdict", qel::test::TempDir::Where::Memory);
    DeckFixture f;
    ZereOsConfig cfg;
    cfg.store = StoreConfig{dir.path, testing::key(0x44)};
    f.start(false, 1, cfg);
    auto sim = IceProposal::force_cutover(1, 4, *f.clock).simulate(f.deck(0));
    const ev::IceCommit commit{signed_by(*sim, f.ops[0]), sim->action(), sim->blast_hash(), sim->issued_at_ms()};
    ASSERT_TRUE(f.run(sim->commit(commit.signatures)));
    ASSERT_TRUE(f.shutdown());
    f.clock->advance(std::chrono::seconds(10));
    f.start(false, 1, cfg);
    ASSERT_TRUE(f.run(f.os->submit(commit)));
    f.tick_until([&] { return f.audit_size() == 2; });
    EXPECT_EQ(f.last_audit().outcome.reject_kind, "replayed");
}

// A verifier that holds the loop inside its first check until the test lets it go.
struct StallingVerifier final : CommandVerifier {
    std::promise<void> entered;
    std::shared_future<void> release;
    explicit StallingVerifier(std::shared_future<void> r) : release(std::move(r)) {}
    AuditOutcome verify_signed(const ev::SignedAdminCommand&, uint64_t) override {
        entered.set_value();
        release.wait();
        return AuditOutcome{AuditOutcome::Kind::Accepted, {}, {}};
    }
    AuditOutcome verify_ice(const ev::IceCommit&, uint64_t) override {
        return AuditOutcome{AuditOutcome::Kind::Accepted, {}, {}};
    }
};

TEST(DeckVerdict, ACommitWaitsForTheVerdictNoLongerThanItsTimeout) {
    std::promise<void> go;
    auto verifier = std::make_shared<StallingVerifier>(go.get_future().share());
    auto entered = verifier->entered.get_future();
    DeckFixture f;
    LoopHooks hooks;
    hooks.verifier = verifier;
    f.start(false, 1, {}, hooks);
    DeckClientConfig cfg;
    cfg.commit_timeout = std::chrono::milliseconds(1'000);
    auto deck = f.deck(0, cfg);
    auto commit = rt::spawn(*f.rt, deck.cordon(kMe));
    entered.wait();  // the loop took the command and is deciding it
    // The commit's deadline runs on the node clock from when its command was queued.
    ASSERT_TRUE(testing::eventually([&] {
        f.clock->advance(std::chrono::milliseconds(100));
        return commit.is_finished();
    }));
    auto late = commit.join_blocking();
    ASSERT_TRUE(late);
    ASSERT_FALSE(*late);
    EXPECT_EQ(late->error().kind, "verdict_timeout");
    EXPECT_EQ(late->error().message,
              "the ZereOS loop gave no verdict on cordon within 1000 ms; the command is queued and may still apply");
    go.set_value();
    f.tick_until([&] { return f.audit_size() == 1; });
    EXPECT_EQ(f.last_audit().outcome.kind, AuditOutcome::Kind::Accepted);
}

TEST(DeckVerdict, TheDeckWalksItsRuntimesJournal) {
    qel::test::TempDir dir("qel-deck-walk", qel::test::TempDir::Where::Memory);
    DeckFixture f;
    ZereOsConfig cfg;
    cfg.store = StoreConfig{dir.path, testing::key(0x44)};
    f.start(true, 1, cfg);
    auto deck = f.deck(0);
    ASSERT_TRUE(f.run(deck.cordon(kMe)));
    auto walked = deck.verify_journal(deck.audit_head());
    ASSERT_TRUE(walked) << walked.error().message;
    EXPECT_EQ(*walked, *deck.audit_head());
    ASSERT_TRUE(f.shutdown());
    auto gone = deck.verify_journal();
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind, "no_store");
}

}  // namespace qel::deck::verdict_tests
