// Organisation admission: the caller's proof (wire form, TTL, request digest), the serving side's
// checks in their order, the replay answers through the whole evaluation, the call shapes that refuse
// a proof intent, and a protected service between two real nodes on loopback.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "rpc/rpc_fixture.hpp"
#include "zere/authority/admission.hpp"
#include "zere/authority/grant.hpp"
#include "zere/org/admission_proof.hpp"
#include "zere/rpc/client/discovery.hpp"
#include "zere/rpc/client/upload.hpp"
#include "zere/rpc/client/zere_rpc.hpp"
#include "zere/rpc/metrics.hpp"
#include "zere/rpc/serve_loop/access.hpp"
#include "zere/rpc/serve_loop/node_org_admission.hpp"
#include "zere/rpc/serve_loop/serve_loop.hpp"
#include "zere/rpc/serve_loop/unary.hpp"
#include "zere/support/seeds.hpp"

namespace qel::zere::rpc::test {
namespace {

using authority::test::kNow;
using authority::test::sign_cert;
using org::OrgAdmissionDenyReason;
using R = OrgAdmissionDenyReason;
using Id32 = std::array<uint8_t, 32>;
using Proofs = std::vector<std::vector<uint8_t>>;

constexpr uint64_t kSec = 1'000'000'000ULL;

using node::test::seeded_keypair;

org::DispatcherGrant dispatcher_grant(const EntityKeypair& org_key, const Id32& member,
                                      std::optional<Id32> scope = std::nullopt) {
    org::DispatcherGrant g;
    g.org = org_key.entity_id();
    g.member = member;
    g.scope = scope ? org::DispatcherScope::Capability : org::DispatcherScope::Any;
    if (scope) g.capability_id = *scope;
    g.not_before = kNow - 60;
    g.not_after = kNow + 3600;
    g.aux = 7;
    g.signature = org_key.sign(g.signing_bytes());
    return g;
}

// The provider org's grant of "echo" to `grantee`, for every node the provider org owns.
org::ProviderGrant provider_grant(const EntityKeypair& issuer, const Id32& grantee, std::string_view service = "echo") {
    org::ProviderGrant g;
    g.grant_id.fill(0x33);
    g.issuer_org = issuer.entity_id();
    g.grantee_org = grantee;
    g.capability_id = org::service_capability_id(service);
    g.rights = org::kRightInvoke;
    g.target_kind = org::GrantTargetKind::AnyNodeOwnedBy;
    g.target = issuer.entity_id();
    g.not_before = kNow - 60;
    g.not_after = kNow + 3600;
    g.signature = issuer.sign(g.signing_bytes());
    return g;
}

class AllowNone final : public serve::AdmissionPolicy {
public:
    bool admit(const serve::AdmittedCaller&) const override { return false; }
};

// One organisation call evaluated apart from any node: provider org P (this node's), the caller's org
// (P for same_org, G for granted), the member's credentials and the request.
struct Case {
    EntityKeypair provider_org = seeded_keypair(0x01);
    EntityKeypair guest_org = seeded_keypair(0x02);
    EntityKeypair provider = seeded_keypair(0x03);
    std::shared_ptr<EntityKeypair> member = std::make_shared<EntityKeypair>(seeded_keypair(0x05));
    org::OrgProofIntent intent;
    RpcRequest request;
    uint64_t call_id = 7;
    uint64_t build_wall_ns = kNow * kSec;
    authority::AdmissionClock clock{kNow * kSec, 5 * kSec};
    org::OrgAdmissionContext context;
    authority::FloorSnapshot floors;
    std::optional<std::vector<std::vector<uint8_t>>> headers;  // none: the built proof alone
    bool authority_unchanged = true;
    std::shared_ptr<const serve::AdmissionPolicy> policy;
    authority::AdmissionReplayConfig replay_config;
    std::shared_ptr<authority::OrgAdmissionReplay> replay;

    explicit Case(bool granted = false) {
        const EntityKeypair& acting = granted ? guest_org : provider_org;
        intent.membership = sign_cert(acting, member->entity_id(), kNow - 3600, kNow + 86400, 3);
        intent.dispatcher_grant = dispatcher_grant(acting, member->entity_id());
        if (granted) intent.provider_grant = provider_grant(provider_org, guest_org.entity_id());
        intent.acting_org = acting.entity_id();
        intent.provider_org = provider_org.entity_id();
        intent.provider_entity = provider.entity_id();
        intent.capability = org::service_capability_id("echo");
        intent.ttl_secs = 30;
        intent.signer = member;
        request.service = "echo";
        request.body = Bytes::copy_from(std::string_view("hi"));
        context.provider_org = provider_org.entity_id();
        context.capability = org::service_capability_id("echo");
        context.call_id = call_id;
        context.caller_entity = member->entity_id();
        context.provider_entity = provider.entity_id();
        context.access_mode = granted ? serve::AccessMode::Granted : serve::AccessMode::SameOrg;
    }

    std::vector<uint8_t> proof() const {
        auto h = org::build_org_admission_proof(intent, call_id, request, build_wall_ns);
        EXPECT_TRUE(h) << (h ? "" : h.error().to_string());
        return h ? h->value : std::vector<uint8_t>{};
    }

    org::AdmissionOutcome evaluate() {
        if (!replay) replay = authority::OrgAdmissionReplay::create(replay_config);
        auto values = headers ? *headers : std::vector<std::vector<uint8_t>>{proof()};
        std::vector<std::span<const uint8_t>> spans(values.begin(), values.end());
        context.request_digest = *org::org_rpc_request_digest(request);
        context.floors = &floors;
        const bool unchanged = authority_unchanged;
        return org::evaluate_org_admission(
            context, spans, *replay, clock, [unchanged] { return unchanged; }, policy.get());
    }
};

std::optional<R> reason_of(const org::AdmissionOutcome& o) {
    if (const auto* r = std::get_if<R>(&o)) return *r;
    return std::nullopt;
}

std::string describe(const org::AdmissionOutcome& o) {
    if (auto r = reason_of(o)) return std::string(org::admission_reason_name(*r));
    return "admitted";
}

// ---- the caller's proof ----------------------------------------------------------------------------

TEST(OrgAdmissionProof, WireFormLengthBytesAndDecoderRows) {
    for (bool granted : {false, true}) {
        Case c(granted);
        const auto p = c.proof();
        ASSERT_LE(p.size(), org::kOrgProofMaxLen);
        EXPECT_EQ(p[0], 0x9C);
        EXPECT_EQ(p[1], 0x01);
        EXPECT_EQ(p[158], 0xB9);
        EXPECT_EQ(p[159], 0x01);
        EXPECT_EQ(p[345], granted ? 1 : 0);
        if (granted) {
            EXPECT_EQ(p[346], 0xBE);
            EXPECT_EQ(p[347], 0x02);
        }
        EXPECT_EQ(p[p.size() - 65], 0x40);
        auto decoded = org::OrgAdmissionProof::decode(p);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->membership, c.intent.membership);
        EXPECT_EQ(decoded->dispatcher_grant, c.intent.dispatcher_grant);
        EXPECT_EQ(decoded->provider_grant.has_value(), granted);
        EXPECT_EQ(decoded->expires_at, kNow * kSec + 30 * kSec);

        // Trailing bytes are ignored.
        auto longer = p;
        longer.push_back(0xEE);
        EXPECT_TRUE(org::OrgAdmissionProof::decode(longer));
    }
    Case c;
    const auto p = c.proof();
    struct Row {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> mutate;
    };
    const std::vector<Row> rows =
        {
            {"155-byte certificate",
             [](auto& b) {
        b[0] = 0x9B;
        b.erase(b.begin() + 2);
             }},
            {"presence byte 2", [](auto& b) { b[345] = 2; }},
            {"dispatcher scope 3", [](auto& b) { b[160 + 64] = 3; }},
            {"63-byte signature",
             [](auto& b) {
        b[b.size() - 65] = 0x3F;
        b.pop_back();
             }},
                           {"ends early", [](auto& b) { b.resize(b.size() - 1); }},
                           {"overlong expiry varint",
                            [](auto& b) {
        // eleven continuation bytes where expires_at starts
        b.resize(346);
        for (int i = 0; i < 11; ++i) b.push_back(0x80);
        b.push_back(0x00);
                            }},
        };
    for (const auto& row : rows) {
        auto b = p;
        row.mutate(b);
        EXPECT_FALSE(org::OrgAdmissionProof::decode(b)) << row.what;
    }
}

TEST(OrgAdmissionProof, TtlAndCapabilityAreCheckedBeforeSigning) {
    struct Row {
        uint64_t ttl;
        bool ok;
    };
    for (const Row& row : {Row{0, false}, Row{1, true}, Row{30, true}, Row{31, false}}) {
        Case c;
        c.intent.ttl_secs = row.ttl;
        auto h = org::build_org_admission_proof(c.intent, 1, c.request, c.build_wall_ns);
        EXPECT_EQ(h.has_value(), row.ok) << row.ttl;
        if (!row.ok) {
            EXPECT_EQ(h.error().kind, RpcError::Kind::Codec);
            EXPECT_EQ(h.error().message,
                      "org admission: proof TTL " + std::to_string(row.ttl) + "s out of range (1..=30)");
        }
    }
    Case c;
    c.request.service = "b";
    auto h = org::build_org_admission_proof(c.intent, 1, c.request, c.build_wall_ns);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().message, "org admission: intent capability does not match the invoked service `b`");
}

TEST(OrgAdmissionProof, RequestDigestIgnoresOnlyTheAdmissionHeader) {
    Case c;
    c.request.headers.push_back(RpcHeader::text("x-trace", "1"));
    const auto base = *org::org_rpc_request_digest(c.request);
    auto with_proof = c.request;
    with_proof.headers.insert(with_proof.headers.begin(), RpcHeader{"qel-org-admission", {1, 2, 3}});
    EXPECT_EQ(*org::org_rpc_request_digest(with_proof), base);
    // Another spelling is an ordinary header.
    auto other_case = c.request;
    other_case.headers.push_back(RpcHeader{"Qel-Org-Admission", {1}});
    EXPECT_NE(*org::org_rpc_request_digest(other_case), base);

    std::vector<std::function<void(RpcRequest&)>> changes = {
        [](RpcRequest& r) { r.body = Bytes::copy_from(std::string_view("hj")); },
        [](RpcRequest& r) { r.headers[0].value[0] ^= 1; },
        [](RpcRequest& r) { r.deadline_ns = 1; },
        [](RpcRequest& r) { r.flags = FLAG_RPC_TRACE_CONTEXT; },
    };
    for (auto& change : changes) {
        auto r = c.request;
        change(r);
        EXPECT_NE(*org::org_rpc_request_digest(r), base);
    }
    auto too_big = c.request;
    too_big.headers[0].value.assign(4097, 'v');
    auto refused = org::org_rpc_request_digest(too_big);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "length 4097 exceeds limit 4096 for header value");

    // Two proofs of one request differ; both sign 32 zero bytes as the absent provider grant's hash.
    const auto first = c.proof();
    c.build_wall_ns += 1;
    EXPECT_NE(first, c.proof());

    auto attach = c.request;
    attach.headers.push_back(RpcHeader{"qel-org-admission", {1}});
    auto refused_attach = org::attach_org_admission_proof(c.intent, 0x42, c.intent.provider_entity, 1, attach, 0);
    ASSERT_FALSE(refused_attach);
    EXPECT_EQ(refused_attach.error().message, "org admission: request already carries a qel-org-admission header");
    auto plain = c.request;
    auto unpinned = org::attach_org_admission_proof(c.intent, 0x42, std::nullopt, 1, plain, 0);
    ASSERT_FALSE(unpinned);
    EXPECT_EQ(unpinned.error().message, "org admission: target 0x42 has no pinned entity to bind the proof to");
    auto other = org::attach_org_admission_proof(c.intent, 0x42, c.member->entity_id(), 1, plain, 0);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message, "org admission: proof provider does not match the pinned entity of target 0x42");
    ASSERT_TRUE(org::attach_org_admission_proof(c.intent, 0x42, c.intent.provider_entity, 1, plain, c.build_wall_ns));
    ASSERT_EQ(plain.headers.size(), 2u);
    EXPECT_EQ(plain.headers.back().name, "qel-org-admission");
}

// ---- the serving side's checks ---------------------------------------------------------------------

TEST(OrgAdmissionEvaluate, ValidProofsAreAdmitted) {
    for (bool granted : {false, true}) {
        Case c(granted);
        auto out = c.evaluate();
        ASSERT_TRUE(std::holds_alternative<serve::AdmittedCaller>(out)) << describe(out);
        const auto& caller = std::get<serve::AdmittedCaller>(out);
        EXPECT_EQ(caller.entity, c.member->entity_id());
        EXPECT_EQ(caller.provider, c.provider.entity_id());
        EXPECT_EQ(caller.capability, org::service_capability_id("echo"));
        EXPECT_EQ(caller.is_same_org(), !granted);
    }
}

TEST(OrgAdmissionEvaluate, EachCheckRefusesInOrder) {
    const Id32 stranger = seeded_keypair(0x66).entity_id();
    struct Row {
        R expected;
        bool granted;
        std::function<void(Case&)> mutate;
    };
    const std::vector<Row> rows =
        {
            {R::NotOrgProtected, false,
             [](Case& c) { c.context.access_mode = serve::AccessMode::PublicAuthenticated; }},
            {R::MissingHeader, false, [](Case& c) { c.headers.emplace(); }},
            {R::MultipleHeaders, false,
             [](Case& c) {
        c.headers = Proofs{c.proof(), c.proof()};
             }},
            {R::MalformedProof, false, [](Case& c) { c.headers = Proofs{std::vector<uint8_t>(1025, 0)}; }},
            {R::MalformedProof, false,
             [](Case& c) {
        auto p = c.proof();
        p.resize(300);
        c.headers = Proofs{p};
             }},
                           {R::StreamingUnsupported, false, [](Case& c) { c.context.not_streaming = false; }},
                           {R::MemberBindingMismatch, false, [&](Case& c) { c.context.caller_entity = stranger; }},
                           {R::ActingOrgMismatch, false,
                            [](Case& c) {
        c.intent.dispatcher_grant = dispatcher_grant(c.guest_org, c.member->entity_id());
                            }},
        {R::GranteeMismatch, false, [&](Case& c) { c.context.provider_org = stranger; }},
        {R::UnexpectedCapabilityGrant, false,
         [](Case& c) { c.intent.provider_grant = provider_grant(c.provider_org, c.provider_org.entity_id()); }},
        {R::MissingCapabilityGrant, true, [](Case& c) { c.intent.provider_grant.reset(); }},
        {R::ForeignIssuer, true,
         [](Case& c) { c.intent.provider_grant = provider_grant(seeded_keypair(0x77), c.guest_org.entity_id()); }},
        {R::GranteeMismatch, true,
         [&](Case& c) { c.intent.provider_grant = provider_grant(c.provider_org, stranger); }},
        {R::InsufficientRights, true,
         [](Case& c) {
        auto g = *c.intent.provider_grant;
        g.rights = org::kRightDiscover;
        g.binding = org::DiscoveryBinding{seeded_keypair(0x21).entity_id(), seeded_keypair(0x22).entity_id()};
        g.signature = c.provider_org.sign(g.signing_bytes());
        c.intent.provider_grant = g;
         }},
        {R::CapabilityMismatch, true,
         [](Case& c) { c.intent.provider_grant = provider_grant(c.provider_org, c.guest_org.entity_id(), "infer"); }},
        {R::TargetNotCovered, true,
         [&](Case& c) {
        auto g = *c.intent.provider_grant;
        g.target_kind = org::GrantTargetKind::Node;
        g.target = stranger;
        g.signature = c.provider_org.sign(g.signing_bytes());
        c.intent.provider_grant = g;
         }},
        {R::DispatcherGrantScope, false,
         [&](Case& c) {
        c.intent.dispatcher_grant = dispatcher_grant(c.provider_org, c.member->entity_id(), stranger);
         }},
        {R::DispatcherGrantScope, false,
         [&](Case& c) { c.intent.dispatcher_grant = dispatcher_grant(c.provider_org, stranger); }},
        {R::DispatcherGrantInvalid, false, [](Case& c) { c.intent.dispatcher_grant.signature[0] ^= 1; }},
        {R::MembershipInvalid, false,
         [](Case& c) {
        c.intent.membership = sign_cert(c.provider_org, c.member->entity_id(), kNow - 7200, kNow - 3600, 3);
         }},
        {R::MembershipRevoked, false,
         [](Case& c) {
        c.floors[{c.provider_org.entity_id(), c.member->entity_id()}] = 4;
         }},
        {R::CapabilityGrantInvalid, true,
         [](Case& c) {
        auto g = *c.intent.provider_grant;
        g.not_before = kNow + 600;
        g.not_after = kNow + 3600;
        g.signature = c.provider_org.sign(g.signing_bytes());
        c.intent.provider_grant = g;
         }},
        // expires_at 31 s ahead of the evaluation with a skew of 0 (30 s ahead: next row's control).
        {R::ProofExpired, false, [](Case& c) { c.build_wall_ns += 1 * kSec; }},
        {R::ProofExpired, false, [](Case& c) { c.clock.wall_ns += 30 * kSec; }},
        {R::BindingInvalid, false, [](Case& c) { c.context.call_id = 8; }},
        {R::BindingInvalid, false, [](Case& c) { c.context.provider_entity = c.member->entity_id(); }},
        {R::AuthorityChanged, false, [](Case& c) { c.authority_unchanged = false; }},
        {R::ProviderPolicyRejected, false, [](Case& c) { c.policy = std::make_shared<AllowNone>(); }},
        };
    for (size_t i = 0; i < rows.size(); ++i) {
        Case c(rows[i].granted);
        rows[i].mutate(c);
        auto out = c.evaluate();
        EXPECT_EQ(reason_of(out), std::optional<R>(rows[i].expected))
            << "row " << i << ": expected " << org::admission_reason_name(rows[i].expected) << ", got "
            << describe(out);
    }
    // The edge of freshness: 30 s ahead with a skew of 0 is admitted.
    Case edge;
    edge.clock.wall_ns = edge.build_wall_ns;
    EXPECT_FALSE(reason_of(edge.evaluate()));
}

TEST(OrgAdmissionEvaluate, RememberedRecordsStillHaveTheirWindowsChecked) {
    org::VerifiedRecordCache verified;
    auto run = [&](Case& c) {
        if (!c.replay) c.replay = authority::OrgAdmissionReplay::create(c.replay_config);
        const auto proof = c.proof();
        const std::span<const uint8_t> header(proof);
        c.context.request_digest = *org::org_rpc_request_digest(c.request);
        return org::evaluate_org_admission(c.context, std::span(&header, 1), *c.replay, c.clock, {}, nullptr,
                                           &verified);
    };
    Case first(true);
    EXPECT_FALSE(reason_of(run(first)));
    EXPECT_EQ(verified.size(), 3u);  // certificate, dispatcher grant, provider grant
    // The same records a day later: the certificate's window has passed (the proof is fresh).
    Case later(true);
    later.call_id = 8;
    later.context.call_id = 8;
    later.build_wall_ns = (kNow + 86400 + 1) * kSec;
    later.clock.wall_ns = later.build_wall_ns;
    EXPECT_EQ(reason_of(run(later)), std::optional<R>(R::MembershipInvalid));
    // A record that differs in one byte is verified in full.
    Case forged(true);
    forged.intent.dispatcher_grant.aux ^= 1;  // the signature no longer covers it
    EXPECT_EQ(reason_of(run(forged)), std::optional<R>(R::DispatcherGrantInvalid));
}

TEST(OrgAdmissionEvaluate, ReplayAnswersThroughTheWholeEvaluation) {
    using V = authority::ReplayVerdict;
    const Id32 key{};
    const uint64_t far = 1'000 * kSec;
    struct Row {
        R expected;
        bool granted;
        authority::AdmissionReplayConfig config;
        std::function<void(Case&, authority::OrgAdmissionReplay&)> prefill;
    };
    const authority::AdmissionReplayConfig roomy{};
    const std::vector<Row> rows =
        {
            {R::CallIdCollision, false, roomy,
             [&](Case& c, auto& r) {
        const auto org_id = c.provider_org.entity_id();
        ASSERT_EQ(r.check_and_record(c.member->entity_id(), org_id, org_id, 7, key, far, 0), V::Recorded);
             }},
            {R::ReplayCapacity,
             false,
             {2, 1, 1, 1},
             [&](Case& c, auto& r) {
        const auto org_id = c.provider_org.entity_id();
        for (uint8_t other : {0x40, 0x41})
            ASSERT_EQ(r.check_and_record(seeded_keypair(other).entity_id(), org_id, org_id, 1, key, far, 0),
                      V::Recorded);
             }},
                           {R::PerCallerReplayCapacity,
                            false,
                            {4, 1, 1, 1},
                            [&](Case& c, auto& r) {
        const auto org_id = c.provider_org.entity_id();
        ASSERT_EQ(r.check_and_record(c.member->entity_id(), org_id, org_id, 100, key, far, 0), V::Recorded);
                            }},
        {R::PerOrganizationReplayCapacity,
         true,
         {4, 2, 1, 1},
         [&](Case& c, auto& r) {
        ASSERT_EQ(r.check_and_record(seeded_keypair(0x42).entity_id(), c.guest_org.entity_id(),
                                     c.provider_org.entity_id(), 1, key, far, 0),
                  V::Recorded);
         }},
        {R::ExternalPoolReplayCapacity,
         true,
         {3, 1, 2, 1},
         [&](Case& c, auto& r) {
        ASSERT_EQ(r.check_and_record(seeded_keypair(0x43).entity_id(), seeded_keypair(0x44).entity_id(),
                                     c.provider_org.entity_id(), 1, key, far, 0),
                  V::Recorded);
         }},
        };
    for (const Row& row : rows) {
        Case c(row.granted);
        c.replay = authority::OrgAdmissionReplay::create(row.config);
        row.prefill(c, *c.replay);
        EXPECT_EQ(reason_of(c.evaluate()), std::optional<R>(row.expected)) << org::admission_reason_name(row.expected);
        EXPECT_EQ(org::admission_bucket(row.expected), row.expected == R::CallIdCollision
                                                           ? serve::AdmissionBucket::Denied
                                                           : serve::AdmissionBucket::Unavailable);
    }

    // Recorded, then the same proof again is a Replay; a fresh proof reusing the call id once the
    // first is forgotten (300 s past its expiry) is admitted and takes its place.
    Case c;
    const auto proof = c.proof();
    c.headers = Proofs{proof};
    EXPECT_FALSE(reason_of(c.evaluate()));
    EXPECT_EQ(reason_of(c.evaluate()), std::optional<R>(R::Replay));
    c.headers.reset();
    c.build_wall_ns += 400 * kSec;
    c.clock = authority::AdmissionClock{c.build_wall_ns, c.clock.monotonic_ns + 400 * kSec};
    EXPECT_FALSE(reason_of(c.evaluate()));
    EXPECT_EQ(c.replay->total_entries(), 1u);
}

TEST(OrgAdmissionEvaluate, SubnetExportBindingNeedsAMatchingGatewayState) {
    serve::ExportBinding binding;
    binding.authority_key.fill(0xAA);
    binding.subnet = 0x0A000300;
    binding.topology_epoch = 4;
    org::GatewayAdmissionCell cell;
    // Nothing installed: refused.
    EXPECT_FALSE(org::check_org_admission_credentials(cell, binding, kNow * kSec));

    auto good = [&] {
        org::GatewayAdmissionState s;
        s.authority_key = binding.authority_key;
        s.credential_key = binding.authority_key;
        s.authority_topology_epoch = s.credential_topology_epoch = s.current_topology_epoch = 4;
        s.authority_generation = s.current_generation = 9;
        s.expires_at_secs = kNow + 10;
        s.credential_subnets = {0x0A000100, 0x0A000300};
        s.exports = {{0x0A000100, 0}, {0x0A000300, org::kExportFlag}};
        return s;
    };
    std::vector<std::function<void(org::GatewayAdmissionState&)>> faults = {
        [](auto& s) { s.authority_key[0] ^= 1; },
        [](auto& s) { s.credential_key[0] ^= 1; },
        [](auto& s) { s.current_topology_epoch = 5; },
        [](auto& s) { s.credential_topology_epoch = 5; },
        [](auto& s) { s.current_generation = 10; },
        [](auto& s) { s.expires_at_secs = kNow; },
        [](auto& s) { s.credential_subnets = {0x0A000100}; },
        [](auto& s) {
        s.exports = {{0x0A000300, 0}};
        },
    };
    cell.store(std::make_shared<const org::GatewayAdmissionState>(good()));
    EXPECT_TRUE(org::check_org_admission_credentials(cell, binding, kNow * kSec));
    for (size_t i = 0; i < faults.size(); ++i) {
        auto s = good();
        faults[i](s);
        cell.store(std::make_shared<const org::GatewayAdmissionState>(s));
        auto r = org::check_org_admission_credentials(cell, binding, kNow * kSec);
        ASSERT_FALSE(r) << "fault " << i;
        EXPECT_EQ(r.error(), R::ProviderAuthorityUnavailable);
    }
}

// ---- between nodes -----------------------------------------------------------------------------------

rt::Task<UnaryOutcome> who_calls(RpcCallContext ctx) {
    RpcResponse r;
    std::string body = !ctx.admitted_caller ? "none" : ctx.admitted_caller->is_same_org() ? "same" : "other";
    // The proof never reaches the handler.
    if (find_header(ctx.request.headers, kHeaderOrgAdmission)) body += "+header";
    r.body = Bytes::copy_from(std::string_view(body));
    co_return UnaryOutcome{std::move(r)};
}

class OrgAdmissionNodes : public RpcFixture {
protected:
    OrgAdmissionNodes() { adopt_b(dir); }

    std::unique_ptr<serve::ServeHandle> serve_same_org(const std::string& service) {
        auto r = serve::serve_rpc(parts(b), service, unary_handler(who_calls), serve::SameOrgAccess{});
        EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
        return r ? std::make_unique<serve::ServeHandle>(std::move(*r)) : nullptr;
    }

    // The intent of `member` (a node's identity) acting for `org_key`, for B's "echo".
    std::shared_ptr<org::OrgProofIntent> intent_for(const Node& member, const EntityKeypair& org_key) {
        auto i = std::make_shared<org::OrgProofIntent>();
        i->membership = sign_cert(org_key, member->identity().entity_id(), kNow - 3600, kNow + 86400, 1);
        i->dispatcher_grant = dispatcher_grant(org_key, member->identity().entity_id());
        i->acting_org = org_key.entity_id();
        i->provider_org = dir.org.entity_id();
        i->provider_entity = b->identity().entity_id();
        i->capability = org::service_capability_id("echo");
        i->signer = std::make_shared<EntityKeypair>(member->identity());
        return i;
    }

    Result<UnaryReply, RpcError> call(const Node& from, std::shared_ptr<const org::OrgProofIntent> intent) {
        CallOptions options;
        options.org_proof_intent = std::move(intent);
        options.deadline_ns = clock->monotonic_ns() + 30 * kSec;
        return run(ZereRpc::for_node(*from).call(b->node_id(), "echo", Bytes::copy_from(std::string_view("x")),
                                                 std::move(options)));
    }

    authority::test::AuthorityDir dir;
};

TEST_F(OrgAdmissionNodes, SameOrgCallerIsAnsweredAnOutsiderIsDenied) {
    auto served = serve_same_org("echo");
    ASSERT_TRUE(served);

    // A member of B's organisation: admitted, and its handler sees a same-organisation caller.
    auto reply = call(a, intent_for(a, dir.org));
    ASSERT_TRUE(reply) << reply.error().to_string();
    EXPECT_EQ(reply->body.as_string_view(), "same");

    // C proves membership of another organisation: status 9, body 00.
    const EntityKeypair other_org = seeded_keypair(0x91);
    auto outsider = call(c, intent_for(c, other_org));
    ASSERT_FALSE(outsider);
    EXPECT_EQ(outsider.error().kind, RpcError::Kind::ServerError);
    EXPECT_EQ(outsider.error().status, 9);
    auto admission = std::dynamic_pointer_cast<org::NodeOrgAdmission>(b->rpc()->org_admission->get());
    ASSERT_TRUE(admission);
    EXPECT_EQ(admission->refusals(R::GranteeMismatch), 1u);
    EXPECT_EQ(served->served()->metrics->handler_invocations_total.load(), 1u);
}

TEST_F(OrgAdmissionNodes, AReplayedProofAndAMissingHeaderAreDenied) {
    auto served = serve_same_org("echo");
    ASSERT_TRUE(served);
    // The same proof sent twice under one call id: the second is a replay. Without the header: denied.
    RawCaller raw{*rt_, *clock, a, b, "echo"};
    ASSERT_TRUE(raw.subscribe());
    RpcRequest request;
    request.service = "echo";
    request.body = Bytes::copy_from(std::string_view("r"));
    auto header = org::build_org_admission_proof(*intent_for(a, dir.org), 50, request, clock->wall_ns());
    ASSERT_TRUE(header);
    ASSERT_TRUE(raw.call(50, "r", {*header}));
    ASSERT_TRUE(settles([&] { return raw.inbox->count() == 1; }));
    ASSERT_TRUE(raw.call(50, "r", {*header}));
    ASSERT_TRUE(raw.call(51, "r"));
    ASSERT_TRUE(settles([&] { return raw.inbox->count() == 3; }));
    auto admission = std::dynamic_pointer_cast<org::NodeOrgAdmission>(b->rpc()->org_admission->get());
    ASSERT_TRUE(admission);
    EXPECT_EQ(admission->refusals(R::Replay), 1u);
    EXPECT_EQ(admission->refusals(R::MissingHeader), 1u);
    size_t ok = 0, denied = 0;
    for (size_t i = 0; i < 3; ++i) {
        auto r = raw.inbox->response(i);
        if (r.status.wire() == 0) {
            ++ok;
            EXPECT_EQ(r.body.as_string_view(), "same");
        } else {
            ++denied;
            EXPECT_EQ(r.status.wire(), 9);
            EXPECT_EQ(r.body.as_string_view(), std::string_view("\x00", 1));
        }
    }
    EXPECT_EQ(ok, 1u);
    EXPECT_EQ(denied, 2u);
}

TEST_F(OrgAdmissionNodes, SubnetExportedCallsAreUnavailableWithoutGatewayCredentials) {
    serve::ExportBinding binding;
    binding.authority_key.fill(0xAA);
    binding.subnet = 0x0A000300;
    auto r =
        serve::serve_rpc(parts(b), "exp", unary_handler(who_calls), serve::SubnetExportedAccess{1, binding, nullptr});
    ASSERT_TRUE(r) << (r ? "" : r.error().to_string());
    serve::ServeHandle handle = std::move(*r);

    // A proof that would admit A to a same-organisation service: the node holds no subnet authority
    // and credential set the export could match, so the call is Unavailable.
    auto intent = intent_for(a, dir.org);
    intent->capability = org::service_capability_id("exp");
    RawCaller raw{*rt_, *clock, a, b, "exp"};
    ASSERT_TRUE(raw.subscribe());
    RpcRequest request;
    request.service = "exp";
    request.body = Bytes::copy_from(std::string_view("e"));
    auto header = org::build_org_admission_proof(*intent, 60, request, clock->wall_ns());
    ASSERT_TRUE(header);
    ASSERT_TRUE(raw.call(60, "e", {*header}));
    ASSERT_TRUE(settles([&] { return raw.inbox->count() == 1; }));
    auto refused = raw.inbox->response(0);
    EXPECT_EQ(refused.status.wire(), 9);
    EXPECT_EQ(refused.body.as_string_view(), std::string_view("\x02", 1));
    auto admission = std::dynamic_pointer_cast<org::NodeOrgAdmission>(b->rpc()->org_admission->get());
    ASSERT_TRUE(admission);
    EXPECT_EQ(admission->refusals(R::ProviderAuthorityUnavailable), 1u);
    EXPECT_EQ(handle.served()->metrics->handler_invocations_total.load(), 0u);
}

TEST_F(OrgAdmissionNodes, EveryCallShapeButUnaryRefusesAProofIntent) {
    auto served = serve_same_org("echo");
    ASSERT_TRUE(served);
    CallOptions options;
    options.org_proof_intent = intent_for(a, dir.org);
    auto rpc = ZereRpc::for_node(*a);
    const std::string call_text = "org admission (org_proof_intent) is unary-only; use `call` for a protected service";
    auto streaming = run(rpc.call_streaming(b->node_id(), "echo", Bytes(), options));
    ASSERT_FALSE(streaming);
    EXPECT_EQ(streaming.error().message, call_text);
    auto upload = run(rpc.call_client_stream(b->node_id(), "echo", options));
    ASSERT_FALSE(upload);
    EXPECT_EQ(upload.error().message, call_text);
    auto duplex = run(rpc.call_duplex(b->node_id(), "echo", options));
    ASSERT_FALSE(duplex);
    EXPECT_EQ(duplex.error().message, call_text);
    auto routed = run(rpc.call_service_streaming("echo", Bytes(), options));
    ASSERT_FALSE(routed);
    EXPECT_EQ(routed.error().message,
              "org admission (org_proof_intent) is unary-only; use `call_service` for a protected service");
    EXPECT_EQ(served->served()->metrics->handler_invocations_total.load(), 0u);
}

}  // namespace
}  // namespace qel::zere::rpc::test
