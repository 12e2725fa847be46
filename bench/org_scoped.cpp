// Ends by printing one FIGURE and one RATIO line per comparison (bench/ratio.hpp), which `make bench`
// gathers into its summary table.
// Organisation-scoped work: the 0x0C04 arm (below) and the serving side's admission of one organisation call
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
#include "runtime/node_clock.hpp"
#include "zere/authority/admission.hpp"
#include "zere/authority/grant.hpp"
#include "zere/authority/node_authority.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/org/admission_proof.hpp"
#include "zere/org/scoped_receive.hpp"
#include "zere/rpc/serve_loop/node_org_admission.hpp"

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
// Organisation-scoped announcements through the 0x0C04 arm of a member node (the event checks, the
// replay cache, the apply stage with the certificate check, the opening and the index update), beside
// what any receiver must at least spend on the same records: two libsodium Ed25519 verifications (the
// record's signature and its certificate's) and one XChaCha20-Poly1305 open.
// RATIO org_scoped/arm: events/s of the arm over the reference's records/s (target >= 0.8).
namespace arm {

using namespace qel::zere::org;

constexpr size_t kRecords = 1000;  // one round: every record once, each a newer version

EntityKeypair key(uint8_t fill) {
    std::array<uint8_t, 32> s{};
    s.fill(fill);
    return EntityKeypair::from_seed(s);
}

authority::OwnerCert cert_of(const EntityKeypair& org, const Id32& member) {
    authority::OwnerCert c;
    c.org = org.entity_id();
    c.member = member;
    c.not_before = kNow - 10;
    c.not_after = kNow + 86400;
    c.generation = 1;
    c.signature = org.sign(c.signed_bytes());
    return c;
}

class NoFlood final : public ScopedFlood {
public:
    bool flood(uint64_t, Bytes) override { return true; }
};

struct Setup {
    EntityKeypair org = key(0x41);
    EntityKeypair self = key(0x70);
    EntityKeypair announcer = key(0x71);
    Id32 audience_id{};
    std::array<uint8_t, 32> secret{};
    std::vector<std::vector<uint8_t>> events;
    std::vector<ScopedAnnouncement> records;
    std::shared_ptr<authority::NodeAuthority> authority;

    Setup() {
        audience_id.fill(0x5A);
        secret.fill(0x5B);
        const auto cert = cert_of(org, announcer.entity_id());
        const std::vector<std::string> tags = {"qrpc:echo", "qrpc:infer", "qrpc:sum"};
        const auto body = encode_capability_body(tags);
        for (size_t i = 0; i < kRecords; ++i) {
            auto rec = seal_scoped_announcement(announcer, org.entity_id(), cert, audience_id, Id32{}, secret, i + 1,
                                                kNow + 600, body);
            events.push_back(encode_scoped_event(rec->encode(), 1));
            records.push_back(std::move(*rec));
        }
        authority::NodeAuthorityConfig m;
        m.version = 1;
        m.owner_org = org.entity_id();
        m.owner_cert = cert_of(org, self.entity_id());
        m.verification_skew_secs = 60;
        authority::OwnerAudience a;
        a.org_id = m.owner_org;
        a.audience_id = audience_id;
        a.audience_secret = secret;
        auto core = std::make_shared<authority::RevocationStateCore>(
            "/nonexistent/revocation-state.json", authority::SidecarIdentity{}, authority::FloorSnapshot{});
        authority =
            std::make_shared<authority::NodeAuthority>(core, m, a, "/nonexistent", authority::DirectoryIdentity{});
    }

    std::unique_ptr<OrgScopedReceiver> receiver() const {
        OrgScopedReceiveParts p;
        p.own_entity_id = self.entity_id();
        p.installed_authority = std::make_shared<std::atomic<std::shared_ptr<authority::NodeAuthority>>>(authority);
        p.grant_audiences = std::make_shared<GrantAudienceRegistry>();
        p.index = std::make_shared<OrgScopedIndex>();
        p.generation = std::make_shared<node::GenerationWatch>(0);
        p.clock = std::make_shared<rt::ManualClock>();
        p.flood = std::make_shared<NoFlood>();
        return std::make_unique<OrgScopedReceiver>(std::move(p));
    }
};

const Setup& setup() {
    static const Setup s;
    return s;
}

void BM_ScopedArm(benchmark::State& state) {
    const Setup& s = setup();
    auto rx = s.receiver();
    size_t i = 0;
    for (auto _ : state) {
        if (i == kRecords) {
            // A round replayed into the same cache would be duplicates: a fresh node for the next one.
            state.PauseTiming();
            rx = s.receiver();
            i = 0;
            state.ResumeTiming();
        }
        rx->handle_event(s.events[i], 0x1000 + (i & 63));
        ++i;
    }
    const auto& c = rx->counters();
    if (c.inserted.load() + c.replaced.load() == 0) state.SkipWithError("nothing was applied");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_LibsodiumScopedReference(benchmark::State& state) {
    const Setup& s = setup();
    std::vector<std::vector<uint8_t>> signed_bytes;
    std::vector<std::array<uint8_t, kScopedAadLen>> aads;
    for (const auto& r : s.records) {
        signed_bytes.push_back(scoped_announcement_signing_bytes(r));
        aads.push_back(
            scoped_announcement_aad(r.entity_id, r.org_id, r.audience_id, r.grant_id, r.version, r.expires_at));
    }
    const auto cert_bytes = s.records[0].owner_cert.signed_bytes();
    std::vector<uint8_t> plain(kMaxScopedPlaintext);
    size_t i = 0;
    int bad = 0;
    for (auto _ : state) {
        const auto& r = s.records[i];
        bad |= crypto_sign_verify_detached(r.signature.data(), signed_bytes[i].data(), signed_bytes[i].size(),
                                           r.entity_id.data());
        bad |= crypto_sign_verify_detached(r.owner_cert.signature.data(), cert_bytes.data(), cert_bytes.size(),
                                           r.owner_cert.org.data());
        unsigned long long n = 0;
        bad |= crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &n, nullptr, r.ciphertext.data(),
                                                          r.ciphertext.size(), aads[i].data(), aads[i].size(),
                                                          r.nonce.data(), s.secret.data());
        benchmark::DoNotOptimize(bad);
        i = (i + 1) % kRecords;
    }
    if (bad != 0) state.SkipWithError("a reference check failed");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

BENCHMARK(BM_ScopedArm);
BENCHMARK(BM_LibsodiumScopedReference);
}  // namespace arm

}  // namespace

int main(int argc, char** argv) {
    if (sodium_init() < 0) return 1;
    qel::bench::RatioReporter reporter;
    reporter.compare({"org_scoped/admission", "BM_EvaluateOrgAdmission_SameOrg",
                      "BM_LibsodiumAdmissionSignatures_SameOrg", "admissions/s", "items_per_second", 0.7});
    reporter.compare({"org_scoped/admission_granted", "BM_EvaluateOrgAdmission_Granted",
                      "BM_LibsodiumAdmissionSignatures_Granted", "admissions/s", "items_per_second", 0.7});
    reporter.compare({"org_scoped/admission_cold", "BM_EvaluateOrgAdmission_SameOrg_Cold",
                      "BM_LibsodiumAdmissionSignatures_SameOrg", "admissions/s", "items_per_second"});
    reporter.compare(
        {"org_scoped/arm", "BM_ScopedArm", "BM_LibsodiumScopedReference", "events/s", "items_per_second", 0.8});
    return qel::bench::run_with(argc, argv, reporter, [] {});
}
