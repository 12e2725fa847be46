// Ends by printing one FIGURE and one RATIO line per comparison (bench/ratio.hpp), which `make bench`
// gathers into its summary table.
// Organisation-scoped work: the serving side's admission of one organisation call
// (evaluate_org_admission: proof decoding, the byte checks, three record checks, the proof signature
// over the rebuilt claims, the replay set), beside the signature checks it cannot avoid done by bare
// libsodium calls on the same records (certificate, dispatcher grant and proof signature, plus the
// provider grant's for a granted call).
// The node keeps the records it verified (VerifiedRecordCache), so a member's repeated calls pay for
// the proof signature and the time checks only; the _cold case verifies every record each time.
// Ratios: admissions/s / sets of the same libsodium verifications/s (target >= 0.7).
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "crypto/blake3.hpp"
#include "ratio.hpp"
#include "zere/authority/admission.hpp"
#include "zere/org/admission.hpp"
#include "zere/org/admission_proof.hpp"
#include "zere/org/grant.hpp"

namespace {

using namespace qel;
using namespace qel::zere;

constexpr uint64_t kNow = 1'767'225'600;
constexpr uint64_t kSec = 1'000'000'000ULL;
// Proofs prepared per round; the replay set is renewed (untimed) when a round is used up.
constexpr size_t kPool = 2048;

EntityKeypair seeded(uint8_t fill) {
    std::array<uint8_t, 32> seed{};
    seed.fill(fill);
    return EntityKeypair::from_seed(seed);
}

// One provider organisation, a guest organisation, a provider node and a member, with a pool of
// proofs (distinct call ids) for one request to "echo".
struct Scenario {
    EntityKeypair provider_org = seeded(0x01);
    EntityKeypair guest_org = seeded(0x02);
    EntityKeypair provider = seeded(0x03);
    std::shared_ptr<EntityKeypair> member = std::make_shared<EntityKeypair>(seeded(0x05));
    org::OrgProofIntent intent;
    rpc::RpcRequest request;
    org::OrgAdmissionContext context;
    std::vector<std::vector<uint8_t>> proofs;
    std::vector<uint64_t> call_ids;

    explicit Scenario(bool granted) {
        const EntityKeypair& acting = granted ? guest_org : provider_org;
        authority::OwnerCert cert;
        cert.org = acting.entity_id();
        cert.member = member->entity_id();
        cert.not_before = kNow - 3600;
        cert.not_after = kNow + 86400;
        cert.generation = 3;
        cert.signature = acting.sign(cert.signed_bytes());
        intent.membership = cert;
        org::DispatcherGrant d;
        d.org = acting.entity_id();
        d.member = member->entity_id();
        d.scope = org::DispatcherScope::Any;
        d.not_before = kNow - 60;
        d.not_after = kNow + 3600;
        d.signature = acting.sign(d.signing_bytes());
        intent.dispatcher_grant = d;
        if (granted) {
            org::ProviderGrant g;
            g.grant_id.fill(0x33);
            g.issuer_org = provider_org.entity_id();
            g.grantee_org = guest_org.entity_id();
            g.capability_id = org::service_capability_id("echo");
            g.rights = org::kRightInvoke;
            g.target_kind = org::GrantTargetKind::AnyNodeOwnedBy;
            g.target = provider_org.entity_id();
            g.not_before = kNow - 60;
            g.not_after = kNow + 3600;
            g.signature = provider_org.sign(g.signing_bytes());
            intent.provider_grant = g;
        }
        intent.acting_org = acting.entity_id();
        intent.provider_org = provider_org.entity_id();
        intent.provider_entity = provider.entity_id();
        intent.capability = org::service_capability_id("echo");
        intent.signer = member;
        request.service = "echo";
        request.body = Bytes::copy_from(std::string_view("a request body of a few dozen bytes......"));
        context.provider_org = provider_org.entity_id();
        context.capability = intent.capability;
        context.request_digest = *org::org_rpc_request_digest(request);
        context.caller_entity = member->entity_id();
        context.provider_entity = provider.entity_id();
        context.access_mode = granted ? rpc::serve::AccessMode::Granted : rpc::serve::AccessMode::SameOrg;
        for (uint64_t id = 1; id <= kPool; ++id) {
            proofs.push_back(org::build_org_admission_proof(intent, id, request, kNow * kSec)->value);
            call_ids.push_back(id);
        }
    }
};

void admission(benchmark::State& state, bool granted, bool remember = true) {
    Scenario s(granted);
    const authority::AdmissionClock clock{kNow * kSec, 10 * kSec};
    const std::function<bool()> unchanged = [] { return true; };
    auto replay = authority::OrgAdmissionReplay::create(authority::AdmissionReplayConfig{});
    org::VerifiedRecordCache verified;
    size_t i = 0;
    uint64_t refused = 0;
    for (auto _ : state) {
        if (i == kPool) {
            state.PauseTiming();
            replay = authority::OrgAdmissionReplay::create(authority::AdmissionReplayConfig{});
            i = 0;
            state.ResumeTiming();
        }
        s.context.call_id = s.call_ids[i];
        const std::span<const uint8_t> header(s.proofs[i]);
        auto out = org::evaluate_org_admission(s.context, std::span(&header, 1), *replay, clock, unchanged, nullptr,
                                              remember ? &verified : nullptr);
        refused += std::holds_alternative<org::OrgAdmissionDenyReason>(out) ? 1 : 0;
        benchmark::DoNotOptimize(out);
        ++i;
    }
    if (refused != 0) state.SkipWithError("a prepared proof was refused");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_EvaluateOrgAdmission_SameOrg(benchmark::State& state) { admission(state, false); }
void BM_EvaluateOrgAdmission_Granted(benchmark::State& state) { admission(state, true); }
void BM_EvaluateOrgAdmission_SameOrg_Cold(benchmark::State& state) { admission(state, false, false); }

// Reference: the signature verifications of one admission as bare libsodium calls on the same signed
// messages (the claims' digest computed once beforehand).
void libsodium_checks(benchmark::State& state, bool granted) {
    if (sodium_init() < 0) state.SkipWithError("libsodium");
    Scenario s(granted);
    const auto cert_msg = s.intent.membership.signed_bytes();
    const auto dispatcher_msg = s.intent.dispatcher_grant.signing_bytes();
    std::vector<uint8_t> grant_msg;
    if (s.intent.provider_grant) {
        const auto m = s.intent.provider_grant->signing_bytes();
        grant_msg.assign(m.begin(), m.end());
    }
    auto proof = org::OrgAdmissionProof::decode(s.proofs[0]);
    org::OrgCallClaims claims;
    claims.acting_org = s.intent.acting_org;
    claims.member = s.member->entity_id();
    claims.provider_org = s.intent.provider_org;
    claims.provider_entity = s.intent.provider_entity;
    claims.call_id = 1;
    claims.capability = s.intent.capability;
    claims.expires_at = proof->expires_at;
    claims.membership_hash = crypto::blake3_hash(proof->membership_bytes);
    claims.dispatcher_hash = crypto::blake3_hash(proof->dispatcher_bytes);
    if (proof->provider_grant_bytes) claims.provider_grant_hash = crypto::blake3_hash(*proof->provider_grant_bytes);
    claims.request_digest = s.context.request_digest;
    const auto digest = org_call_signing_bytes(claims.to_bytes());
    const auto& acting = s.intent.acting_org;
    int bad = 0;
    for (auto _ : state) {
        bad |= crypto_sign_verify_detached(s.intent.membership.signature.data(), cert_msg.data(), cert_msg.size(),
                                           acting.data());
        bad |= crypto_sign_verify_detached(s.intent.dispatcher_grant.signature.data(), dispatcher_msg.data(),
                                           dispatcher_msg.size(), acting.data());
        if (granted)
            bad |= crypto_sign_verify_detached(s.intent.provider_grant->signature.data(), grant_msg.data(),
                                               grant_msg.size(), s.intent.provider_org.data());
        bad |= crypto_sign_verify_detached(proof->signature.data(), digest.data(), digest.size(),
                                           s.member->entity_id().data());
        benchmark::DoNotOptimize(bad);
    }
    if (bad != 0) state.SkipWithError("a reference verification failed");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_LibsodiumAdmissionSignatures_SameOrg(benchmark::State& state) { libsodium_checks(state, false); }
void BM_LibsodiumAdmissionSignatures_Granted(benchmark::State& state) { libsodium_checks(state, true); }

BENCHMARK(BM_EvaluateOrgAdmission_SameOrg);
BENCHMARK(BM_LibsodiumAdmissionSignatures_SameOrg);
BENCHMARK(BM_EvaluateOrgAdmission_Granted);
BENCHMARK(BM_EvaluateOrgAdmission_SameOrg_Cold);
BENCHMARK(BM_LibsodiumAdmissionSignatures_Granted);

// ---- 0x0C04 arm --------------------------------------------------------------------------------------
// RATIO org_scoped/arm (scoped organisation announcements through the 0x0C04 arm beside two libsodium
// Ed25519 verifications and one XChaCha20-Poly1305 open of the same records, target >= 0.8) belongs
// here: its benchmark pair and its reporter.compare line go in once the arm is part of the node.

}  // namespace

int main(int argc, char** argv) {
    qel::bench::RatioReporter reporter;
    reporter.compare({"org_scoped/admission", "BM_EvaluateOrgAdmission_SameOrg",
                      "BM_LibsodiumAdmissionSignatures_SameOrg", "admissions/s", "items_per_second", 0.7});
    reporter.compare({"org_scoped/admission_granted", "BM_EvaluateOrgAdmission_Granted",
                      "BM_LibsodiumAdmissionSignatures_Granted", "admissions/s", "items_per_second", 0.7});
    reporter.compare({"org_scoped/admission_cold", "BM_EvaluateOrgAdmission_SameOrg_Cold",
                      "BM_LibsodiumAdmissionSignatures_SameOrg", "admissions/s", "items_per_second"});
    // org_scoped/arm: see the 0x0C04 section above.
    return qel::bench::run_with(argc, argv, reporter, [] {});
}
