// The operator signing formats against vectors built independently from the byte layout (a PyNaCl
// script, the blast hashes from b3sum): command bodies, the two payloads, blast encodings and hashes,
// signatures from the same seeds, and the loop accepting what the script signed.

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

#include "base/hex.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zereos/signing.hpp"
#include "zereos/source_step.hpp"
#include "zereos/verifier.hpp"

namespace qel::zereos::signing_tests {

using nlohmann::json;
using W = IceWarning::Kind;

json vectors() {
    std::ifstream f(std::string(QEL_VECTORS_DIR) + "/zereos_signing.json");
    EXPECT_TRUE(f.good()) << "tests/vectors/zereos_signing.json missing";
    return json::parse(f);
}

std::vector<uint8_t> unhex(const json& j) { return *hex_decode(j.get<std::string>()); }

struct Body {
    AdminEvent event;
    bool ice = false;
};

// The values the script's bodies stand for, by name.
const std::map<std::string, Body>& bodies() {
    static const std::map<std::string, Body> table = {
        {"cordon_300", {admin::Cordon{300}}},
        {"enter_7_no_drain", {admin::EnterMaintenance{7, std::nullopt}}},
        {"enter_7_drain_90s", {admin::EnterMaintenance{7, Span{90, 0}}}},
        {"drop_7_chains_1_2", {admin::DropReplicas{7, {1, 2}}}},
        {"freeze_1500_admin", {admin::FreezeCluster{Span::from_ms(1500)}}},
        {"freeze_1500_ice", {admin::FreezeCluster{Span::from_ms(1500)}, true}},
        {"flush_on_peer_5_ice", {admin::FlushAvoidLists{admin::FlushAvoidLists::Scope::OnPeer, 5}, true}},
        {"restart_9_abc_ice", {admin::ForceRestartDaemon{9, "abc"}, true}},
        {"cordon_max", {admin::Cordon{UINT64_MAX}}},
        {"enter_7_drain_zero", {admin::EnterMaintenance{7, Span{0, 0}}}},
        {"drop_7_no_chains", {admin::DropReplicas{7, {}}}},
        {"restart_utf8_ice", {admin::ForceRestartDaemon{1, "d\xc3\xa6mon\xe2\x9c\x93"}, true}},
    };
    return table;
}

BlastRadius with_delta(BlastRadius b, uint32_t bits) {
    std::memcpy(&b.placement_stability_delta, &bits, 4);
    return b;
}

const std::map<std::string, BlastRadius>& blasts() {
    static const std::map<std::string, BlastRadius> table = [] {
        const BlastRadius freeze{
            {1, 2, 3}, {}, {}, Span{1, 500'000'000}, 0.0f, {IceWarning{W::ClusterFreezeBlocksOperatorActions}}};
        BlastRadius reversed = freeze;
        reversed.affected_nodes = {3, 2, 1};
        return std::map<std::string, BlastRadius>{
            {"freeze_nodes_1_2_3", freeze},
            {"freeze_negative_zero", with_delta(freeze, 0x80000000u)},
            {"freeze_nodes_3_2_1", reversed},
            {"evict_rich", BlastRadius{{7},
                                       {40},
                                       {DaemonRef{9, "abc"}, DaemonRef{10, "d\xc3\xa6mon"}},
                                       std::nullopt,
                                       0.15f,
                                       {IceWarning{W::ForcedEvictionBypassesCooldown, {40, 7}},
                                        IceWarning{W::ForcedEvictionTargetsNonHolder, {40, 7}},
                                        IceWarning{W::AvoidFlushRecoversPeer, {5, 0}},
                                        IceWarning{W::KillMigrationDispatcherIntegrationPending, {99, 0}}}}},
            {"cutover_1_4", BlastRadius{{4},
                                        {1},
                                        {},
                                        std::nullopt,
                                        0.15f,
                                        {IceWarning{W::ForcedCutoverBypassesPlacementScorer, {1, 4}},
                                         IceWarning{W::ForcedCutoverTargetAlreadyHolder, {1, 4}}}}},
            {"thaw_no_freeze", BlastRadius{{}, {}, {}, std::nullopt, 0.0f, {IceWarning{W::ThawHasNoFreezeToCancel}}}},
        };
    }();
    return table;
}

std::vector<uint8_t> body_bytes(const Body& b) {
    RecordWriter w;
    if (b.ice)
        encode_ice_action(w, b.event);
    else
        encode_admin_event(w, b.event);
    return w.take();
}

std::vector<zere::EntityKeypair> operator_keys(const json& v) {
    std::vector<zere::EntityKeypair> keys;
    for (const auto& op : v["operators"]) {
        auto seed = unhex(op["seed"]);
        keys.push_back(zere::EntityKeypair::from_seed(std::span<const uint8_t, 32>(seed.data(), 32)));
        EXPECT_EQ(hex_encode(keys.back().entity_id()), op["public_key"].get<std::string>());
    }
    return keys;
}

TEST(ZereOsSigning, BodiesMatchTheIndependentEncoder) {
    const json v = vectors();
    ASSERT_EQ(v["bodies"].size(), bodies().size());
    for (const auto& [name, body] : bodies()) {
        SCOPED_TRACE(name);
        EXPECT_EQ(hex_encode(body_bytes(body)), v["bodies"][name].get<std::string>());
        // What was written reads back as the same command.
        auto bytes = body_bytes(body);
        RecordReader r(bytes);
        auto back = body.ice ? decode_ice_action(r) : decode_admin_event(r);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, body.event);
        EXPECT_TRUE(r.at_end());
    }
    // The edge cases stated as bytes.
    EXPECT_EQ(hex_encode(body_bytes(bodies().at("cordon_max"))), "03ffffffffffffffffff01");
    EXPECT_EQ(hex_encode(body_bytes(bodies().at("enter_7_no_drain"))), "000700");
    EXPECT_EQ(hex_encode(body_bytes(bodies().at("enter_7_drain_zero"))), "0007010000");
    EXPECT_EQ(body_bytes(bodies().at("restart_utf8_ice"))[2], 9);  // the name's byte length, not its 6 characters
}

TEST(ZereOsSigning, PayloadsAndSignaturesAreByteEqual) {
    const json v = vectors();
    const auto keys = operator_keys(v);

    const auto cordon = admin_signing_payload(admin::Cordon{300}, 1);
    ASSERT_EQ(cordon.size(), 31u);
    EXPECT_EQ(std::vector<uint8_t>(cordon.begin(), cordon.begin() + 20),
              std::vector<uint8_t>(kAdminSigningDomain.begin(), kAdminSigningDomain.end()));
    EXPECT_EQ(cordon[19], 0x00);
    EXPECT_EQ(hex_encode(std::span(cordon).subspan(20)), "010000000000000003ac02");

    for (const auto& c : v["admin"]) {
        SCOPED_TRACE(c.dump());
        const auto& body = bodies().at(c["body"].get<std::string>());
        const auto payload = admin_signing_payload(body.event, c["issued_at_ms"].get<uint64_t>());
        EXPECT_EQ(hex_encode(payload), c["payload"].get<std::string>());
        const auto sig = keys.at(c["operator"].get<size_t>()).sign(payload);
        EXPECT_EQ(hex_encode(sig), c["signature"].get<std::string>());
    }
    for (const auto& c : v["ice"]) {
        SCOPED_TRACE(c.dump());
        const auto& body = bodies().at(c["body"].get<std::string>());
        const BlastHash hash = blasts().at(c["blast"].get<std::string>()).hash();
        const auto payload = ice_signing_payload(body.event, c["issued_at_ms"].get<uint64_t>(), hash);
        EXPECT_EQ(hex_encode(payload), c["payload"].get<std::string>());
        EXPECT_EQ(payload.size(), kIcePayloadHeader + body_bytes(body).size());
        for (const auto& s : c["signatures"])
            EXPECT_EQ(hex_encode(keys.at(s["operator"].get<size_t>()).sign(payload)),
                      s["signature"].get<std::string>());
    }
}

TEST(ZereOsSigning, BlastEncodingsAndHashesMatchTheVectors) {
    const json v = vectors();
    ASSERT_EQ(v["blasts"].size(), blasts().size());
    for (const auto& [name, b] : blasts()) {
        SCOPED_TRACE(name);
        const auto enc = b.encode();
        EXPECT_EQ(hex_encode(enc.bytes), v["blasts"][name]["encoding"].get<std::string>());
        EXPECT_EQ(hex_encode(enc.hash), v["blasts"][name]["hash"].get<std::string>());
        EXPECT_EQ(enc.hash, b.hash());
    }
    // Lists are hashed in the order given; -0.0 is not +0.0; an identical radius hashes the same.
    const auto& base = blasts().at("freeze_nodes_1_2_3");
    EXPECT_NE(base.hash(), blasts().at("freeze_nodes_3_2_1").hash());
    EXPECT_NE(base.hash(), blasts().at("freeze_negative_zero").hash());
    EXPECT_FALSE(base == blasts().at("freeze_negative_zero"));
    BlastRadius copy = base;
    EXPECT_EQ(copy.hash(), base.hash());
    copy.warnings.push_back(IceWarning{W::ThawResumesPendingReconciles});
    EXPECT_NE(copy.hash(), base.hash());
    EXPECT_NE(base.hash(), kSimulationSentinel);
}

// Debian's b3sum, run here on each encoding written to a file, as the oracle of the blast hash (the
// vectors above hold what it gave when they were made).
TEST(ZereOsSigning, BlastHashesEqualB3sumOfTheEncoding) {
    int status = 0;
    test::run_capture("b3sum --version", &status);
    if (status != 0) GTEST_SKIP() << "b3sum is not installed";
    test::TempDir dir("qel-blast");
    for (const auto& [name, b] : blasts()) {
        SCOPED_TRACE(name);
        const auto enc = b.encode();
        const auto file = dir.path / name;
        {
            std::ofstream out(file, std::ios::binary);
            out.write(reinterpret_cast<const char*>(enc.bytes.data()), static_cast<std::streamsize>(enc.bytes.size()));
            ASSERT_TRUE(out.good());
        }
        std::string got = test::run_capture("b3sum --no-names '" + file.string() + "'", &status);
        ASSERT_EQ(status, 0) << got;
        while (!got.empty() && (got.back() == '\n' || got.back() == '\r')) got.pop_back();
        EXPECT_EQ(got, hex_encode(enc.hash));
        EXPECT_EQ(got, hex_encode(b.hash()));
    }
}

TEST(ZereOsSigning, TheLoopAcceptsWhatTheScriptSigned) {
    const json v = vectors();
    const auto keys = operator_keys(v);
    OperatorRegistry registry;
    for (const auto& k : keys) registry.insert(k.origin_hash(), k.entity_id());

    auto clock = std::make_shared<rt::ManualClock>();
    SourceStep step(7, clock, std::make_shared<FailureRecorder>(clock));
    // The script's ICE commits are 100 ms apart; two share the cluster-wide cooldown class.
    step.set_verifier(std::make_shared<AdminVerifier>(
        OperatorPolicy::with_full_policy(registry, 2, kDefaultFreshnessWindowMs, kDefaultFutureSkewMs, 50)));
    ClusterState state;

    for (const auto& c : v["admin"]) {
        SCOPED_TRACE(c.dump());
        const uint64_t issued = c["issued_at_ms"].get<uint64_t>();
        clock->set_wall_ns(std::max<uint64_t>(issued, 1) * kNsPerMs);  // the wall clock only moves forward here
        const auto& key = keys.at(c["operator"].get<size_t>());
        step.handle(state, ev::SignedAdminCommand{bodies().at(c["body"].get<std::string>()).event,
                                                  OperatorSignature{key.origin_hash(), unhex(c["signature"])}, issued});
        EXPECT_EQ(step.audit_ring().back().outcome.kind, AuditOutcome::Kind::Accepted)
            << step.audit_ring().back().outcome.reject_message;
    }
    for (const auto& c : v["ice"]) {
        SCOPED_TRACE(c.dump());
        const uint64_t issued = c["issued_at_ms"].get<uint64_t>();
        clock->set_wall_ns(issued * kNsPerMs);
        ev::IceCommit commit{{},
                             bodies().at(c["body"].get<std::string>()).event,
                             blasts().at(c["blast"].get<std::string>()).hash(),
                             issued};
        for (const auto& s : c["signatures"])
            commit.signatures.push_back(
                OperatorSignature{keys.at(s["operator"].get<size_t>()).origin_hash(), unhex(s["signature"])});
        step.handle(state, std::move(commit));
        EXPECT_EQ(step.audit_ring().back().outcome.kind, AuditOutcome::Kind::Accepted)
            << step.audit_ring().back().outcome.reject_message;
    }
}

}  // namespace qel::zereos::signing_tests
