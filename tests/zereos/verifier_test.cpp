// Signed commands through the source step with an operator policy installed: one node, three
// operators, a manual clock. Each row leaves exactly one audit record with its outcome, kind and
// message; a refused command leaves the state as it was.

#include <gtest/gtest.h>

#include <functional>

#include "base/hex.hpp"
#include "crypto/blake3.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/support/seeds.hpp"
#include "zereos/signing.hpp"
#include "zereos/source_step.hpp"
#include "zereos/verifier.hpp"

namespace qel::zereos::verifier_tests {

constexpr uint64_t kMe = 7;

using zere::node::test::seeded_keypair;

struct Fixture {
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    std::shared_ptr<FailureRecorder> failures = std::make_shared<FailureRecorder>(clock);
    SourceStep step{kMe, clock, failures};
    ClusterState state;
    std::array<zere::EntityKeypair, 3> ops{seeded_keypair(1), seeded_keypair(2), seeded_keypair(3)};
    zere::EntityKeypair stranger = seeded_keypair(9);
    std::shared_ptr<AdminVerifier> verifier;

    Fixture() {
        OperatorRegistry reg;
        for (const auto& k : ops) reg.insert(k.origin_hash(), k.entity_id());
        verifier = std::make_shared<AdminVerifier>(OperatorPolicy::with_threshold(reg, 2));
        step.set_verifier(verifier);
    }
    uint64_t now_ms() const { return wall_ms(*clock); }
    uint64_t id(size_t i) const { return ops[i].origin_hash(); }

    ev::SignedAdminCommand signed_by(const zere::EntityKeypair& k, AdminEvent e, uint64_t issued) const {
        const auto sig = k.sign(admin_signing_payload(e, issued));
        return ev::SignedAdminCommand{std::move(e), OperatorSignature{k.origin_hash(), {sig.begin(), sig.end()}},
                                      issued};
    }
    ev::SignedAdminCommand signed_cmd(size_t op, AdminEvent e, uint64_t issued) const {
        return signed_by(ops[op], std::move(e), issued);
    }
    ev::IceCommit ice(std::vector<size_t> signers, AdminEvent action, uint64_t issued,
                      BlastHash hash = BlastRadius{{kMe}, {}, {}, std::nullopt, 0.0f, {}}.hash()) const {
        const auto payload = ice_signing_payload(action, issued, hash);
        ev::IceCommit c{{}, std::move(action), hash, issued};
        for (size_t s : signers) {
            const auto sig = ops[s].sign(payload);
            c.signatures.push_back(OperatorSignature{ops[s].origin_hash(), {sig.begin(), sig.end()}});
        }
        return c;
    }
    void handle(ZereOsEvent e) { step.handle(state, std::move(e)); }

    // What the commands of the table change, if applied.
    std::tuple<MaintenanceKind, std::optional<Instant>, size_t, size_t> fingerprint() const {
        return {state.local_maintenance.kind, state.freeze_until, state.pending_cutovers.size(),
                step.desired().chain_flags.size()};
    }
};

const AdminEvent kEnter = admin::EnterMaintenance{kMe, std::nullopt};

struct Row {
    const char* name;
    std::function<void(Fixture&)> setup;           // commands before the one under test
    std::function<ZereOsEvent(Fixture&)> command;  // the command under test
    AuditOutcome::Kind outcome;
    const char* kind;                                    // "" when accepted
    std::function<std::string(const Fixture&)> message;  // the expected rejection message
    std::vector<size_t> signers;                         // operator ids of the record (indices; 9 = stranger)
};

TEST(ZereOsVerifier, EveryRowLeavesOneAuditRecord) {
    const uint64_t T = Fixture().now_ms();
    auto flipped = [](ev::SignedAdminCommand c) {
        c.signature.signature[10] ^= 0x01;
        return c;
    };
    const std::vector<Row> rows =
        {
            {"valid",
             nullptr,
             [&](Fixture& f) -> ZereOsEvent { return f.signed_cmd(0, kEnter, T); },
             AuditOutcome::Kind::Accepted,
             "",
             nullptr,
             {0}},
            {"flipped bit",
             nullptr,
             [&](Fixture& f) -> ZereOsEvent { return flipped(f.signed_cmd(0, kEnter, T)); },
             AuditOutcome::Kind::Rejected,
             "signature_invalid",
             [](const Fixture& f) {
        return "operator " + std::to_string(f.id(0)) +
               " signature invalid: signature failed verification against the registered public key";
             },
             {0}},
            {"63 bytes",
             nullptr,
             [&](Fixture& f) -> ZereOsEvent {
                 auto c = f.signed_cmd(0, kEnter, T);
                 c.signature.signature.pop_back();
                 return c;
             },
             AuditOutcome::Kind::Rejected,
             "signature_invalid",
             [](const Fixture& f) {
        return "operator " + std::to_string(f.id(0)) + " signature invalid: signature is not 64 bytes (got 63)";
             },
             {0}},
                           {"same command again",
                            [&](Fixture& f) {
        f.handle(f.signed_cmd(1, admin::DropReplicas{kMe + 1, {3}}, T));
                            },
                            [&](Fixture& f) -> ZereOsEvent {
                                return f.signed_cmd(1, admin::DropReplicas{kMe + 1, {3}}, T);
                            },
                            AuditOutcome::Kind::Rejected,
                            "replayed",
                            [&](const Fixture& f) {
        // The digest is BLAKE3 of the signer's id (8 bytes, little-endian) and the payload.
        const auto payload = admin_signing_payload(admin::DropReplicas{kMe + 1, {3}}, T);
        std::vector<uint8_t> in(8);
        for (int i = 0; i < 8; ++i) in[i] = static_cast<uint8_t>(f.id(1) >> (8 * i));
        in.insert(in.end(), payload.begin(), payload.end());
        return "signed command replayed — payload " + hex_encode(crypto::Blake3Hasher().update(in).finalize()) +
               " was already accepted";
                           },
                           {1}},
                           {"an older fresh stamp of the same operator (another of its clients)",
                            [&](Fixture& f) { f.handle(f.signed_cmd(1, admin::Cordon{kMe + 1}, T)); },
                            [&](Fixture& f) -> ZereOsEvent { return f.signed_cmd(1, kEnter, T - 1); },
                            AuditOutcome::Kind::Accepted,
                            "",
                            nullptr,
                            {1}},
                           {"another operator's older stamp is not out of order",
                            [&](Fixture& f) { f.handle(f.signed_cmd(1, admin::Cordon{kMe + 1}, T)); },
                            [&](Fixture& f) -> ZereOsEvent { return f.signed_cmd(2, kEnter, T - 1); },
                            AuditOutcome::Kind::Accepted,
                            "",
                            nullptr,
                            {2}},
                           {"unknown key",
                            nullptr,
                            [&](Fixture& f) -> ZereOsEvent { return f.signed_by(f.stranger, kEnter, T); },
                            AuditOutcome::Kind::Rejected,
                            "not_authorized",
                            [](const Fixture& f) {
        return "operator " + std::to_string(f.stranger.origin_hash()) +
               " is not registered in the cluster's operator policy";
                            },
                            {9}},
        {"300000 ms old",
         nullptr,
         [&](Fixture& f) -> ZereOsEvent { return f.signed_cmd(0, kEnter, T - 300'000); },
         AuditOutcome::Kind::Accepted,
         "",
         nullptr,
         {0}},
        {"300001 ms old",
         nullptr,
         [&](Fixture& f) -> ZereOsEvent { return f.signed_cmd(0, kEnter, T - 300'001); },
         AuditOutcome::Kind::Rejected,
         "envelope_expired",
         [&](const Fixture&) {
        return "signed envelope expired — issued " + std::to_string(T - 300'001) + " ms, verified at " +
               std::to_string(T) + " ms, max age 300000 ms";
         },
         {0}},
        {"30000 ms ahead",
         nullptr,
         [&](Fixture& f) -> ZereOsEvent { return f.signed_cmd(0, kEnter, T + 30'000); },
         AuditOutcome::Kind::Accepted,
         "",
         nullptr,
         {0}},
        {"30001 ms ahead",
         nullptr,
         [&](Fixture& f) -> ZereOsEvent { return f.signed_cmd(0, kEnter, T + 30'001); },
         AuditOutcome::Kind::Rejected,
         "envelope_from_future",
         [&](const Fixture&) {
        return "signed envelope is from the future — issued " + std::to_string(T + 30'001) + " ms, verified at " +
               std::to_string(T) + " ms, future-skew tolerance 30000 ms";
         },
         {0}},
        {"unsigned",
         nullptr,
         [&](Fixture&) -> ZereOsEvent { return ev::AdminCommand{kEnter}; },
         AuditOutcome::Kind::Rejected,
         "not_authorized",
         [](const Fixture&) {
        return std::string("unsigned admin command refused: this runtime requires operator signatures");
         },
         {}},
        {"drain in a freeze",
         [&](Fixture& f) {
        f.handle(f.ice({0, 1}, admin::FreezeCluster{Span::from_ms(60'000)}, T));
         },
         [&](Fixture& f) -> ZereOsEvent {
             return f.signed_cmd(2, admin::Drain{kMe, Span::from_ms(5)}, T);
         },
         AuditOutcome::Kind::Rejected,
         "freeze_in_effect",
         [](const Fixture&) { return std::string(kFreezeGateMessage); },
         {2}},
        {"thaw in a freeze",
         [&](Fixture& f) {
        f.handle(f.ice({0, 1}, admin::FreezeCluster{Span::from_ms(60'000)}, T));
         },
         [&](Fixture& f) -> ZereOsEvent {
             return f.ice({1, 2}, admin::ThawCluster{}, T);
         },
         AuditOutcome::Kind::Accepted,
         "",
         nullptr,
         {1, 2}},
        {"sentinel",
         nullptr,
         [&](Fixture& f) -> ZereOsEvent {
             return f.ice({0, 1}, admin::ThawCluster{}, T, kSimulationSentinel);
         },
         AuditOutcome::Kind::Rejected,
         "simulation_required",
         [](const Fixture&) {
        return std::string(
            "ICE commit rejected: simulate() must precede commit() (blast-radius hash is the "
            "simulation-required sentinel)");
         },
         {0, 1}},
        {"one operator twice at threshold 2",
         nullptr,
         [&](Fixture& f) -> ZereOsEvent {
             return f.ice({0, 0}, admin::ForceCutover{1, 4}, T);
         },
         AuditOutcome::Kind::Rejected,
         "insufficient_signatures",
         [](const Fixture&) { return std::string("insufficient signatures: got 1, required 2"); },
         {0, 0}},
        {"70 signatures",
         nullptr,
         [&](Fixture& f) -> ZereOsEvent {
             auto c = f.ice({0, 1}, admin::ForceCutover{1, 4}, T);
             c.signatures.resize(70, OperatorSignature{f.id(2), {}});  // refused before any would be checked
             return c;
         },
         AuditOutcome::Kind::Rejected,
         "insufficient_signatures",
         [](const Fixture&) { return std::string("insufficient signatures: got 70, required 2"); },
         {}},
        {"cutover to the same target inside the cooldown",
         [&](Fixture& f) {
        f.handle(f.ice({0, 1}, admin::ForceCutover{1, 4}, T));
        f.clock->advance(std::chrono::seconds(299));
         },
         [&](Fixture& f) -> ZereOsEvent {
             return f.ice({1, 2}, admin::ForceCutover{2, 4}, T + 299'000);
         },
         AuditOutcome::Kind::Rejected,
         "ice_cooldown_active",
         [&](const Fixture&) {
        return "ICE cooldown active: target Some(4) blocked until " + std::to_string(T + 300'000) +
               " ms (verifier observed " + std::to_string(T + 299'000) + " ms)";
        },
        {1, 2}},
        {"cutover to another target inside the cooldown",
         [&](Fixture& f) {
        f.handle(f.ice({0, 1}, admin::ForceCutover{1, 4}, T));
        f.clock->advance(std::chrono::seconds(299));
         },
         [&](Fixture& f) -> ZereOsEvent {
             return f.ice({1, 2}, admin::ForceCutover{1, 5}, T + 299'000);
         },
         AuditOutcome::Kind::Accepted,
         "",
         nullptr,
         {1, 2}},
        {"freeze inside the cluster-wide cooldown",
         [&](Fixture& f) {
        f.handle(f.ice({0, 1}, admin::KillMigration{3}, T));
         },
         [&](Fixture& f) -> ZereOsEvent {
             return f.ice({1, 2}, admin::FreezeCluster{Span::from_ms(1)}, T);
         },
         AuditOutcome::Kind::Rejected,
         "ice_cooldown_active",
         [&](const Fixture&) {
        return "ICE cooldown active: target None blocked until " + std::to_string(T + 300'000) +
               " ms (verifier observed " + std::to_string(T) + " ms)";
        },
        {1, 2}},
        };

    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Fixture f;
        if (row.setup) row.setup(f);
        const auto before = f.fingerprint();
        const size_t records = f.step.audit_ring().size();
        const uint64_t seq = f.step.audit_seq();
        f.handle(row.command(f));
        ASSERT_EQ(f.step.audit_ring().size(), records + 1);
        const AdminAuditRecord& r = f.step.audit_ring().back();
        EXPECT_EQ(r.seq, seq + 1);
        EXPECT_EQ(r.outcome.kind, row.outcome) << r.outcome.reject_kind << ": " << r.outcome.reject_message;
        EXPECT_EQ(r.outcome.reject_kind, row.kind);
        if (row.message) {
            EXPECT_EQ(r.outcome.reject_message, row.message(f));
        }
        std::vector<uint64_t> ids;
        for (size_t s : row.signers) ids.push_back(s == 9 ? f.stranger.origin_hash() : f.id(s));
        if (std::string(row.name) == "70 signatures") {
            ASSERT_EQ(r.operator_ids.size(), 70u);
        } else {
            EXPECT_EQ(r.operator_ids, ids);
        }
        if (row.outcome == AuditOutcome::Kind::Rejected) {
            EXPECT_EQ(f.fingerprint(), before);
        } else {
            EXPECT_NE(f.fingerprint(), before);
        }
    }
}

TEST(ZereOsVerifier, RegistryAndPolicyRules) {
    Fixture f;
    const auto payload = admin_signing_payload(kEnter, 5);
    const auto sig = f.ops[0].sign(payload);
    OperatorRegistry reg;
    reg.insert(f.id(0), f.ops[0].entity_id());
    EXPECT_TRUE(reg.verify(OperatorSignature{f.id(0), {sig.begin(), sig.end()}}, payload));
    // A key that is no curve point fails as a verification, not as a crash.
    OperatorRegistry broken;
    broken.insert(f.id(0), OperatorRegistry::PublicKey{});
    auto r = broken.verify(OperatorSignature{f.id(0), {sig.begin(), sig.end()}}, payload);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, AdminVerifyError::Kind::SignatureInvalid);
    // The first failure in the bundle is the answer, even with enough valid signatures beside it.
    std::vector<OperatorSignature> bundle{{f.id(0), {sig.begin(), sig.end()}}, {12345, {}}};
    auto b = reg.verify_bundle(bundle, payload, 1);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().kind_text(), std::string("not_authorized"));
    // A threshold above 64 raises the bundle limit with it.
    std::vector<OperatorSignature> many(80, OperatorSignature{f.id(0), {sig.begin(), sig.end()}});
    auto m = reg.verify_bundle(many, payload, 100);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message, "insufficient signatures: got 1, required 100");

    // Threshold 0 is 1; the registry is copied at construction.
    OperatorPolicy p = OperatorPolicy::with_full_policy(reg, 0, 1, 2, 3);
    AdminVerifier v(p);
    EXPECT_EQ(v.policy().threshold, 1u);
    EXPECT_EQ(v.policy().freshness_window_ms, 1u);
    EXPECT_EQ(v.policy().future_skew_ms, 2u);
    EXPECT_EQ(v.policy().ice_cooldown_ms, 3u);
    EXPECT_EQ(OperatorPolicy::with_freshness(reg, 2, 10, 20).ice_cooldown_ms, kDefaultIceCooldownMs);
    // An ordinary command carried as an ICE commit has no ICE payload anyone signed: refused, where
    // building one would stop the process.
    auto ordinary = v.check_ice(ev::IceCommit{{}, admin::Cordon{1}, BlastHash{1}, f.now_ms()}, f.now_ms());
    ASSERT_FALSE(ordinary);
    EXPECT_EQ(ordinary.error().message, "insufficient signatures: got 0, required 1");
    p.registry.insert(f.id(1), f.ops[1].entity_id());
    EXPECT_FALSE(v.policy().registry.contains(f.id(1)));
}

TEST(ZereOsVerifier, ReplayGuardForgetsOnlyWhatFreshnessRefuses) {
    Fixture f;
    const uint64_t T = f.now_ms();
    f.handle(f.signed_cmd(0, admin::Cordon{kMe + 1}, T));
    f.handle(f.ice({0, 1}, admin::ThawCluster{}, T));  // no cooldown class: only the guard stops a replay
    f.handle(f.ice({0, 1}, admin::ThawCluster{}, T));
    EXPECT_EQ(f.step.audit_ring().back().outcome.reject_kind, "replayed");
    EXPECT_EQ(f.verifier->remembered(), 2u);
    // Past freshness + skew the digests are dropped (the next accepted command prunes them) and the old
    // command fails freshness instead.
    f.clock->advance(std::chrono::milliseconds(330'001));
    f.handle(f.signed_cmd(0, admin::Cordon{kMe + 2}, T + 330'001));
    EXPECT_EQ(f.verifier->remembered(), 1u);
    f.handle(f.signed_cmd(0, admin::Cordon{kMe + 1}, T));
    EXPECT_EQ(f.step.audit_ring().back().outcome.reject_kind, "envelope_expired");

    // Restored history counts as accepted: a command seen before a restart is a replay after it, and
    // a restored ICE cooldown holds.
    Fixture g;
    const uint64_t U = g.now_ms();
    const auto cmd = g.signed_cmd(2, admin::Cordon{kMe + 1}, U - 10);
    g.verifier->restore_signed(cmd, U);
    g.verifier->restore_ice(g.ice({0, 1}, admin::ForceCutover{1, 4}, U - 20), U - 20, U);
    g.handle(cmd);
    EXPECT_EQ(g.step.audit_ring().back().outcome.reject_kind, "replayed");
    g.handle(g.ice({1, 2}, admin::ForceCutover{9, 4}, U));
    EXPECT_EQ(g.step.audit_ring().back().outcome.reject_message,
              "ICE cooldown active: target Some(4) blocked until " + std::to_string(U - 20 + 300'000) +
                  " ms (verifier observed " + std::to_string(U) + " ms)");
}

}  // namespace qel::zereos::verifier_tests
