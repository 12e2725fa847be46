// The application layer's organisation calls: credential sets checked offline, the mapping of a
// provider's refusal, and three nodes on 127.0.0.1: A (organisation O) serves "echo" to its own
// organisation and "infer" to holders of O's grant; B (O) binds and calls "echo"; C (organisation Q,
// holding the grant) calls "infer" and is refused "echo". Two clients on one grant audience share it;
// a refused bind undoes its leases.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/hex.hpp"
#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "scoped_fixture.hpp"
#include "sdk/org/client.hpp"
#include "sdk/org/credentials.hpp"
#include "sdk/org/serve.hpp"
#include "sdk/subnet/gateway.hpp"
#include "support/wait.hpp"
#include "zere/announce/attempt.hpp"
#include "zere/announce/state.hpp"
#include "zere/authority/authority_fixture.hpp"
#include "zere/lifecycle/lifecycle_support.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/org/component.hpp"
#include "zere/peers/entity_binding.hpp"
#include "zere/peers/peers.hpp"
#include "zere/rpc/client/zere_rpc.hpp"
#include "zere/rpc/rpc_fixture.hpp"

namespace qel::zere::org::test {
namespace sdk_calls {
namespace {

using namespace std::chrono_literals;
using authority::test::AuthorityDir;
using sdk::org::OrgCallError;
using sdk::org::OrgCredentials;
using sdk::org::OrgCredentialsError;
using CK = sdk::org::OrgCredentialsError::Kind;

constexpr uint64_t kSkew = 60;

DispatcherGrant dispatcher_for(const EntityKeypair& org_key, const Id32& member, uint64_t not_before = kNow - 60,
                               uint64_t not_after = kNow + 3600) {
    DispatcherGrant g;
    g.org = org_key.entity_id();
    g.member = member;
    g.scope = DispatcherScope::Any;
    g.not_before = not_before;
    g.not_after = not_after;
    g.signature = org_key.sign(g.signing_bytes());
    return g;
}

template <size_t N>
std::vector<uint8_t> vec(const std::array<uint8_t, N>& a) {
    return std::vector<uint8_t>(a.begin(), a.end());
}

// ---- credential sets -------------------------------------------------------------------------------

struct Creds : ::testing::Test {
    const EntityKeypair org = seeded_keypair(0x41), other = seeded_keypair(0x42), member = seeded_keypair(0x91);
    GrantParties parties;  // issuer 0x01 grants org-of-0x02; reassigned below
    Creds() { parties.grantee = org; }
    Result<OrgCredentials, OrgCredentialsError> make(authority::OwnerCert cert, DispatcherGrant d,
                                                     std::vector<ProviderGrant> grants = {},
                                                     std::vector<AudienceSecret> secrets = {}) const {
        return OrgCredentials::create(cert, d, std::move(grants), std::move(secrets));
    }
};

TEST_F(Creds, WireFormsAreCheckedFirstInOrder) {
    const auto cert = vec(member_cert(org, member.entity_id()).to_bytes());
    const auto disp = vec(dispatcher_for(org, member.entity_id()).to_bytes());
    const auto grant = vec(parties.grant().to_bytes());
    auto with_len = [](std::vector<uint8_t> v, size_t n) {
        v.resize(n, 0);
        return v;
    };
    auto tagged = [&](uint8_t tag, uint8_t cap_byte) {
        auto d = disp;
        d[64] = tag;
        d[65] = cap_byte;
        return d;
    };
    std::vector<uint8_t> bad_grant = grant;
    bad_grant[128] = 0;  // rights 0: kind 14
    struct Case {
        std::vector<uint8_t> cert, disp;
        std::vector<std::vector<uint8_t>> grants;
        std::string text;
    };
    const std::vector<Case> cases = {
        {with_len(cert, 155), disp, {}, "membership signature is invalid: invalid wire format"},
        {with_len(cert, 157), disp, {}, "membership signature is invalid: invalid wire format"},
        {cert, with_len(disp, 184), {}, "dispatcher grant signature is invalid: invalid wire format"},
        {cert, tagged(0, 0), {}, "dispatcher grant signature is invalid: invalid wire format"},
        {cert, tagged(3, 0), {}, "dispatcher grant signature is invalid: invalid wire format"},
        {cert, tagged(2, 1), {}, "dispatcher grant signature is invalid: invalid wire format"},
        {cert, disp, {grant, grant, bad_grant}, "capability grant #2 signature is invalid: grant rights are empty"},
    };
    for (const auto& c : cases) {
        auto r = OrgCredentials::from_wire(c.cert, c.disp, c.grants, {});
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().kind, CK::SignatureInvalid);
        EXPECT_EQ(r.error().to_string(), c.text);
    }
    // A missing secret file is named as given.
    auto missing = OrgCredentials::from_wire(cert, disp, {grant}, {"/nonexistent/secret.key"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, CK::AudienceSecretRefused);
    EXPECT_EQ(missing.error().to_string().rfind("audience secret file /nonexistent/secret.key was refused: ", 0), 0u);
}

TEST_F(Creds, ValidationOrderAndWindows) {
    const Id32 m = member.entity_id();
    // Windows: 30 days for the dispatcher, two years for the membership.
    EXPECT_TRUE(make(member_cert(org, m), dispatcher_for(org, m, kNow, kNow + 2592000)));
    auto long_disp = make(member_cert(org, m), dispatcher_for(org, m, kNow, kNow + 2592001));
    ASSERT_FALSE(long_disp);
    EXPECT_EQ(long_disp.error().to_string(),
              "dispatcher grant signature is invalid: certificate validity window exceeds MAX_ORG_CERT_TTL_SECS");
    auto zero_disp = make(member_cert(org, m), dispatcher_for(org, m, kNow, kNow));
    ASSERT_FALSE(zero_disp);
    EXPECT_EQ(zero_disp.error().reason, 5);
    EXPECT_TRUE(make(member_cert(org, m, 1, kNow, kNow + 63072000), dispatcher_for(org, m)));
    auto long_cert = make(member_cert(org, m, 1, kNow, kNow + 63072001), dispatcher_for(org, m));
    ASSERT_FALSE(long_cert);
    EXPECT_EQ(long_cert.error().what, "membership");
    EXPECT_EQ(long_cert.error().reason, 4);

    // Bindings between the records.
    auto wrong_member = make(member_cert(org, m), dispatcher_for(org, other.entity_id()));
    ASSERT_FALSE(wrong_member);
    EXPECT_EQ(wrong_member.error().kind, CK::DispatcherMemberMismatch);
    EXPECT_EQ(wrong_member.error().to_string(), "dispatcher grant empowers EntityId(" +
                                                    hex_encode(std::span<const uint8_t>(other.entity_id().data(), 8)) +
                                                    "...) but the membership names EntityId(" +
                                                    hex_encode(std::span<const uint8_t>(m.data(), 8)) + "...)");
    auto wrong_org = make(member_cert(org, m), dispatcher_for(other, m));
    ASSERT_FALSE(wrong_org);
    EXPECT_EQ(wrong_org.error().kind, CK::OrgMismatch);

    // Two grants of one id, the second also issued to another organisation: the grantee error wins.
    ProviderGrant g = parties.grant();
    GrantParties foreign = parties;
    foreign.grantee = other;
    auto dup_foreign = make(member_cert(org, m), dispatcher_for(org, m), {g, foreign.grant()});
    ASSERT_FALSE(dup_foreign);
    EXPECT_EQ(dup_foreign.error().kind, CK::GrantNotForActingOrg);
    auto dup = make(member_cert(org, m), dispatcher_for(org, m), {g, g});
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().to_string(), "duplicate capability grant id " + hex_encode(g.grant_id));

    // A secret naming the grant whose commitment differs matches nothing.
    AudienceSecret wrong = parties.audience_secret();
    wrong.secret[0] ^= 1;
    auto unmatched = make(member_cert(org, m), dispatcher_for(org, m), {g}, {wrong});
    ASSERT_FALSE(unmatched);
    EXPECT_EQ(unmatched.error().kind, CK::UnmatchedAudienceSecret);
    EXPECT_TRUE(make(member_cert(org, m), dispatcher_for(org, m), {g}, {parties.audience_secret()}));
}

TEST_F(Creds, CurrentValidityHonoursTheSkew) {
    const Id32 m = member.entity_id();
    const auto cert = member_cert(org, m, 1, kNow - 3600, kNow - 299);
    const auto disp = dispatcher_for(org, m, kNow - 3600, kNow + 3600);
    EXPECT_TRUE(sdk::org::check_current(cert, disp, 300, kNow));
    auto expired = sdk::org::check_current(cert, disp, 200, kNow);
    ASSERT_FALSE(expired);
    EXPECT_EQ(expired.error().to_string(), "membership is not currently valid: certificate expired");
    auto skew = sdk::org::check_current(member_cert(org, m), disp, 301, kNow);
    ASSERT_FALSE(skew);
    EXPECT_EQ(skew.error().reason, 6);
    auto disp_late =
        sdk::org::check_current(member_cert(org, m), dispatcher_for(org, m, kNow + 100, kNow + 200), 60, kNow);
    ASSERT_FALSE(disp_late);
    EXPECT_EQ(disp_late.error().to_string(), "dispatcher grant is not currently valid: certificate not yet valid");
}

TEST(OrgRefusal, StatusNineBodiesMapToBuckets) {
    using B = sdk::org::AdmissionBucket;
    struct Case {
        std::string body;
        uint16_t status;
        OrgCallError::Domain domain;
        B bucket;
    };
    const std::vector<Case> cases = {
        {std::string("\x00", 1), 9, OrgCallError::Domain::AdmissionDenied, B::Denied},
        {std::string("\x01", 1), 9, OrgCallError::Domain::AdmissionDenied, B::NotSupported},
        {std::string("\x02", 1), 9, OrgCallError::Domain::AdmissionDenied, B::Unavailable},
        {"1", 9, OrgCallError::Domain::AdmissionDenied, B::Denied},
        {"", 9, OrgCallError::Domain::AdmissionDenied, B::Denied},
        {std::string("\x01\x01", 2), 9, OrgCallError::Domain::AdmissionDenied, B::Denied},
        {std::string("\x01", 1), 8, OrgCallError::Domain::Rpc, B::Denied},
    };
    for (const auto& c : cases) {
        auto e = sdk::org::map_call_rpc_error(rpc::RpcError::server_error(c.body, {}, c.status));
        EXPECT_EQ(e.domain, c.domain) << c.body.size();
        if (c.domain == OrgCallError::Domain::AdmissionDenied) {
            EXPECT_EQ(e.bucket, c.bucket) << c.body.size();
        }
    }
    EXPECT_EQ(sdk::org::map_call_rpc_error(rpc::RpcError::server_error(std::string("\x01", 1), {}, 9)).to_string(),
              "org admission denied by provider: NotSupported");
    EXPECT_EQ(sdk::org::map_call_rpc_error(rpc::RpcError::timeout(5)).kind_name(), "timeout");
}

// ---- three nodes ------------------------------------------------------------------------------------

// Answers "same" or "other" by the caller's organisation.
rt::Task<sdk::org::OrgHandlerResult> who(sdk::org::OrgCaller caller, Bytes) {
    co_return Bytes::copy_from(std::string_view(caller.is_same_org() ? "same" : "other"));
}
rt::Task<sdk::org::OrgHandlerResult> refuse(sdk::org::OrgCaller, Bytes) {
    co_return sdk::org::OrgAppError{0x8001, "org handler raised: ValueError: no"};
}

class SdkOrgMesh : public ::testing::Test {
protected:
    using Node = std::shared_ptr<node::ZereNode>;

    void SetUp() override {
        dir_a.write_member(o.org, a_key, o.audience_id, o.audience_secret, kSkew);
        dir_b.write_member(o.org, b_key, o.audience_id, o.audience_secret, kSkew);
        dir_c.write_member(q, c_key, filled(0x6A), filled(0x6B), kSkew);
        a = make(a_key, dir_a);
        b = make(b_key, dir_b);
        c = make(c_key, dir_c);
        ASSERT_TRUE(a && b && c);
        ASSERT_TRUE(node::test::pair_nodes(*rt, *a, *b));
        ASSERT_TRUE(node::test::pair_nodes(*rt, *a, *c));
        before_start();
        for (const auto& n : {a, b, c}) node::start_arc(n);
        for (const auto& n : extra) node::start_arc(n);
        for (const auto& [n, key] : {std::pair{b, b_key}, std::pair{c, c_key}}) {
            ASSERT_LE(peers::bind_peer_entity(*a->peers(), n->node_id(), key.entity_id()),
                      peers::EntityBinding::AlreadyBound);
            ASSERT_LE(peers::bind_peer_entity(*n->peers(), a->node_id(), a_key.entity_id()),
                      peers::EntityBinding::AlreadyBound);
        }
        grant.issuer = o.org;
        grant.grantee = q;
        grant.provider = a_key;
        AudienceSecret secret = grant.audience_secret();
        auto installed = install_provider_grant_audience(
            *a->announce()->provider_grants, AudienceInstallContext{o.org.entity_id(), a_key.entity_id(), kSkew},
            grant.grant(), secret, clock->wall_secs());
        ASSERT_TRUE(installed && *installed);
    }

    void TearDown() override {
        served.clear();
        for (const auto& n : extra) (void)rt::block_on(rt->handle(), node::shutdown(*n));
        for (const auto& n : {a, b, c})
            if (n) (void)rt::block_on(rt->handle(), node::shutdown(*n));
    }
    // Nodes a derived fixture adds, made and paired before any node starts.
    virtual void before_start() {}

    Node make(const EntityKeypair& key, const AuthorityDir& d) {
        return node::test::make_steady_node(key, rt->handle(), clock, [&](node::ZereNodeConfig& cfg) {
            cfg.auto_direct_upgrade = false;
            cfg.node_authority_dir = d.dir;
            cfg.emit_owner_cert = true;
            cfg.identity_from_seed = true;
        });
    }

    void serve(const std::string& service, sdk::org::OrgAccess access, sdk::org::OrgHandler h = who) {
        auto s = sdk::org::serve_org(a, service, access, std::move(h));
        ASSERT_TRUE(s) << s.error().to_string();
        served.push_back(std::make_shared<rpc::serve::ServeHandle>(std::move(*s)));
    }
    void announce() {
        auto sent = step(announce::announce_capabilities_now(a->announce()));
        ASSERT_TRUE(sent);
    }

    OrgCredentials creds_b() const {
        auto r = OrgCredentials::create(member_cert(o.org, b_key.entity_id(), 3),
                                        dispatcher_for(o.org, b_key.entity_id()), {}, {});
        EXPECT_TRUE(r);
        return std::move(*r);
    }
    OrgCredentials creds_c(bool with_secret = true) const {
        std::vector<AudienceSecret> secrets;
        if (with_secret) secrets.push_back(grant.audience_secret());
        auto r = OrgCredentials::create(member_cert(q, c_key.entity_id(), 3), dispatcher_for(q, c_key.entity_id()),
                                        {grant.grant()}, std::move(secrets));
        EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
        return std::move(*r);
    }

    Result<Bytes, OrgCallError> call(const sdk::org::OrgClient& client, const std::string& service) {
        return step(client.call(service, Bytes::copy_from(std::string_view("x"))));
    }
    // Runs a step to its end, the manual clock moving with real time once the step has waited 50 ms:
    // a datagram lost on a loaded machine waits for its resend on that clock.
    template <class T>
    T step(rt::Task<T> task) {
        return rpc::test::run_step(*rt, *clock, std::move(task));
    }
    Result<Bytes, OrgCallError> eventually_call(const sdk::org::OrgClient& client, const std::string& service) {
        Result<Bytes, OrgCallError> last = call(client, service);
        (void)qel::test::wait_until(
            [&] {
            if (last || last.error().domain != OrgCallError::Domain::Discovery) return true;
            last = call(client, service);
            return false;
            },
            qel::test::kEventuallyBound, 20ms);
        return last;
    }

    std::shared_ptr<rt::Runtime> rt = node::test::make_runtime(4);
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    const ScopedOrg o;
    const EntityKeypair q = seeded_keypair(0x42);
    const EntityKeypair a_key = seeded_keypair(0x91), b_key = seeded_keypair(0x94), c_key = seeded_keypair(0x93);
    GrantParties grant;
    AuthorityDir dir_a, dir_b, dir_c;
    Node a, b, c;
    std::vector<std::shared_ptr<rpc::serve::ServeHandle>> served;
    std::vector<Node> extra;
};

TEST_F(SdkOrgMesh, SameOrgAndGrantedCallersAreServedOthersDenied) {
    serve("echo", sdk::org::OrgAccess::SameOrg);
    serve("infer", sdk::org::OrgAccess::Granted);
    announce();

    auto client_b = sdk::org::OrgClient::bind(b, creds_b());
    ASSERT_TRUE(client_b) << client_b.error().to_string();
    auto echo = eventually_call(*client_b, "echo");
    ASSERT_TRUE(echo) << echo.error().to_string();
    EXPECT_EQ(echo->as_string_view(), "same");

    auto client_c = sdk::org::OrgClient::bind(c, creds_c());
    ASSERT_TRUE(client_c) << client_c.error().to_string();
    announce();  // sealed for the grant audience C now holds
    auto infer = eventually_call(*client_c, "infer");
    ASSERT_TRUE(infer) << infer.error().to_string();
    EXPECT_EQ(infer->as_string_view(), "other");

    // C does not see "echo" privately: nothing was sent.
    auto hidden = call(*client_c, "echo");
    ASSERT_FALSE(hidden);
    EXPECT_EQ(hidden.error().domain, OrgCallError::Domain::Discovery);
    EXPECT_EQ(hidden.error().to_string(), "org discovery: no authorized provider for capability " +
                                              hex_encode(service_capability_id("echo")) +
                                              " (0 private candidate(s) considered)");
    // Nor publicly: a service served to an organisation never enters the public announcement.
    auto exported = step(client_c->call_exported("echo", Bytes::copy_from(std::string_view("x"))));
    ASSERT_FALSE(exported);
    EXPECT_EQ(exported.error().domain, OrgCallError::Domain::Discovery);
    // With a proof minted by hand for A, C's own organisation's proof is refused: only the bucket returns.
    auto denied = step([&]() -> rt::Task<Result<Bytes, OrgCallError>> {
        auto state = client_c->state();
        auto intent = std::make_shared<OrgProofIntent>();
        intent->membership = state->credentials.membership;
        intent->dispatcher_grant = state->credentials.dispatcher;
        intent->acting_org = state->acting_org;
        intent->provider_org = o.org.entity_id();
        intent->provider_entity = a_key.entity_id();
        intent->capability = service_capability_id("echo");
        intent->signer = state->identity;
        rpc::CallOptions options;
        options.org_proof_intent = intent;
        rpc::ZereRpc client = rpc::ZereRpc::for_node(*c);
        Bytes empty;
        auto r = co_await client.call(a->node_id(), "echo", std::move(empty), std::move(options));
        if (!r) co_return std::unexpected(sdk::org::map_call_rpc_error(std::move(r.error())));
        co_return std::move(r->body);
    }());
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().domain, OrgCallError::Domain::AdmissionDenied);
    EXPECT_EQ(denied.error().bucket, sdk::org::AdmissionBucket::Denied);

    // A dispatcher grant scoped to another capability stops the call locally.
    DispatcherGrant scoped = dispatcher_for(o.org, b_key.entity_id());
    scoped.scope = DispatcherScope::Capability;
    scoped.capability_id = service_capability_id("other");
    scoped.signature = o.org.sign(scoped.signing_bytes());
    auto narrow = OrgCredentials::create(member_cert(o.org, b_key.entity_id(), 3), scoped, {}, {});
    ASSERT_TRUE(narrow);
    auto client_narrow = sdk::org::OrgClient::bind(b, std::move(*narrow));
    ASSERT_TRUE(client_narrow);
    auto out_of_scope = call(*client_narrow, "echo");
    ASSERT_FALSE(out_of_scope);
    EXPECT_EQ(out_of_scope.error().credentials.kind, CK::DispatcherScope);
}

// Two more members of O: D keeps a floor of 4 for A's certificate (generation 3), E a floor of 3.
class SdkOrgFloors : public SdkOrgMesh {
protected:
    void before_start() override {
        for (int i = 0; i < 2; ++i) {
            dirs[i].write_member(o.org, keys[i], o.audience_id, o.audience_secret, kSkew);
            dirs[i].write_state("{\"version\":1,\"floors\":[{\"org\":\"" + hex_encode(o.org.entity_id()) +
                                "\",\"member\":\"" + hex_encode(a_key.entity_id()) +
                                "\",\"floor\":" + std::to_string(4 - i) + "}]}");
            Node n = make(keys[i], dirs[i]);
            ASSERT_TRUE(n);
            ASSERT_TRUE(node::test::pair_nodes(*rt, *a, *n));
            ASSERT_LE(peers::bind_peer_entity(*n->peers(), a->node_id(), a_key.entity_id()),
                      peers::EntityBinding::AlreadyBound);
            extra.push_back(n);
        }
    }
    const EntityKeypair keys[2] = {seeded_keypair(0x96), seeded_keypair(0x97)};
    AuthorityDir dirs[2];
};

TEST_F(SdkOrgFloors, ARevokedProviderIsNotDiscovered) {
    serve("echo", sdk::org::OrgAccess::SameOrg);
    announce();
    auto creds_of = [&](const EntityKeypair& k) {
        auto r =
            OrgCredentials::create(member_cert(o.org, k.entity_id(), 3), dispatcher_for(o.org, k.entity_id()), {}, {});
        EXPECT_TRUE(r);
        return std::move(*r);
    };
    auto on_d = sdk::org::OrgClient::bind(extra[0], creds_of(keys[0]));
    auto on_e = sdk::org::OrgClient::bind(extra[1], creds_of(keys[1]));
    ASSERT_TRUE(on_d && on_e);
    const Id32 cap = service_capability_id("echo");
    // At the floor A is found; once E has seen A's announcement, D (which was sent the same one) has not.
    ASSERT_TRUE(node::test::eventually(
        [&] { return sdk::org::discover_private(*on_e->state(), cap, clock->wall_secs()).size() == 1; }));
    EXPECT_TRUE(sdk::org::discover_private(*on_d->state(), cap, clock->wall_secs()).empty());
}

TEST_F(SdkOrgMesh, HandlerErrorsAndMissingAdmissionReachTheCallerAsStatus) {
    serve("echo", sdk::org::OrgAccess::SameOrg, refuse);
    announce();
    auto client_b = sdk::org::OrgClient::bind(b, creds_b());
    ASSERT_TRUE(client_b);
    auto r = eventually_call(*client_b, "echo");
    ASSERT_FALSE(r);
    ASSERT_EQ(r.error().domain, OrgCallError::Domain::Rpc);
    EXPECT_EQ(r.error().rpc.status, 0x8001);
    EXPECT_EQ(r.error().rpc.message, "org handler raised: ValueError: no");

    // Without an admitted caller the handler is not reached.
    bool called = false;
    sdk::org::OrgHandler h = [&called](sdk::org::OrgCaller c, Bytes b) {
        called = true;
        return who(c, std::move(b));
    };
    rpc::RpcCallContext ctx;
    auto outcome = rt::block_on(rt->handle(), sdk::org::org_serve_handler(h, std::move(ctx)));
    ASSERT_TRUE(outcome);
    auto* app = std::get_if<rpc::ApplicationStatus>(&*outcome);
    ASSERT_TRUE(app);
    EXPECT_EQ(app->code, 0x8001);
    EXPECT_EQ(app->body.as_string_view(), "org handler reached without verified admission");
    EXPECT_FALSE(called);
}

TEST_F(SdkOrgMesh, CandidatesNeedExactlyOneCoveringGrant) {
    auto client = sdk::org::OrgClient::bind(c, creds_c(false));
    ASSERT_TRUE(client);
    auto state = std::make_shared<sdk::org::OrgClientState>(*client->state());
    const Id32 cap = service_capability_id("infer");
    const std::vector<sdk::org::DiscoveredProvider> found = {{false, a_key.entity_id(), o.org.entity_id()}};
    // One grant for every node of O: A is a candidate, with its session.
    auto one = sdk::org::select_authorized_providers(*state, cap, found, clock->wall_secs());
    ASSERT_TRUE(one);
    ASSERT_EQ(one->size(), 1u);
    EXPECT_TRUE((*one)[0].has_direct_session);
    EXPECT_EQ((*one)[0].grant->grant_id, grant.grant_id);

    // A second grant naming A itself: ambiguous, listing both ids in grant order.
    GrantParties node_grant = grant;
    node_grant.grant_id = filled(0x36);
    ProviderGrant for_a = node_grant.grant();
    for_a.target_kind = GrantTargetKind::Node;
    for_a.target = a_key.entity_id();
    for_a = node_grant.sign(for_a);
    state->credentials.grants.push_back(for_a);
    auto two = sdk::org::select_authorized_providers(*state, cap, found, clock->wall_secs());
    ASSERT_FALSE(two);
    EXPECT_EQ(two.error().credentials.kind, CK::AmbiguousGrants);
    EXPECT_EQ(two.error().credentials.to_string(),
              "capability " + hex_encode(cap) + " is authorized by 2 overlapping grants ([\"" +
                  hex_encode(grant.grant_id) + "\", \"" + hex_encode(node_grant.grant_id) +
                  "\"]) — remove the ambiguity or use the low-level OrgProofIntent seam");

    // Grants without the invoke right, or expired beyond the skew, drop the provider: nobody to call.
    GrantParties discover_only = grant;
    ProviderGrant g = discover_only.grant();
    g.rights = kRightDiscover;
    state->credentials.grants = {discover_only.sign(g), grant.grant(kNow - 7200, kNow - kSkew - 1)};
    auto none = sdk::org::select_authorized_providers(*state, cap, found, clock->wall_secs());
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    auto intent = sdk::org::select_provider(*state, cap, *none, found.size());
    ASSERT_FALSE(intent);
    EXPECT_EQ(intent.error().to_string(), "org discovery: no authorized provider for capability " + hex_encode(cap) +
                                              " (1 private candidate(s) considered)");
    // A candidate without a session: provider_not_direct, naming it.
    sdk::org::ProviderCandidate far;
    far.entity = filled(0x77);
    auto no_session = sdk::org::select_provider(*state, cap, {far}, 1);
    ASSERT_FALSE(no_session);
    EXPECT_EQ(no_session.error().to_string(),
              "org discovery: provider 7777777777777777... has no direct session — protected calls are direct-only");
}

TEST_F(SdkOrgMesh, BoundaryDeclarationsAreSortedAndReplacedWhole) {
    const std::string authority(64, 'a');
    ASSERT_TRUE(sdk::subnet::declare_boundaries(*a, authority, 3, {{1, 2}, {1, 2}, {1}}));
    auto decl = sdk::subnet::boundary_declaration(*a);
    ASSERT_TRUE(decl);
    EXPECT_EQ(decl->boundaries, (std::vector<uint32_t>{0x01000000u, 0x01020000u}));
    EXPECT_EQ(decl->topology_epoch, 3u);
    // A refused declaration leaves the stored one.
    auto deep = sdk::subnet::declare_boundaries(*a, authority, 4, {{1, 2, 3, 4, 5}});
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().to_string(), "subnet:path_too_deep");
    EXPECT_EQ(sdk::subnet::declare_boundaries(*a, authority, 4, {{1, 256}}).error().to_string(),
              "subnet:invalid_path_level");
    EXPECT_EQ(sdk::subnet::declare_boundaries(*a, std::string(63, 'a'), 4, {}).error().to_string(),
              "subnet:invalid_id_hex");
    EXPECT_EQ(sdk::subnet::boundary_declaration(*a), decl);
    ASSERT_TRUE(sdk::subnet::declare_boundaries(*a, authority, 4, {}));
    EXPECT_TRUE(sdk::subnet::boundary_declaration(*a)->boundaries.empty());
    // Without gateway credentials no export is authorised; an empty credential list installs nothing.
    ASSERT_TRUE(sdk::subnet::install_gateway_credentials(*a, {}, clock->wall_secs()));
    EXPECT_FALSE(sdk::subnet::gateway_credentials(*a));
    EXPECT_FALSE(sdk::subnet::export_authorized(*a, rpc::serve::ExportBinding{}));
}

TEST_F(SdkOrgMesh, GrantAudienceLeasesAreCountedAndUndoneOnRefusal) {
    const auto& layer = c->org();
    auto first = sdk::org::OrgClient::bind(c, creds_c());
    auto second = sdk::org::OrgClient::bind(c, creds_c());
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(layer->grant_audiences->find(grant.grant_id));
    first->close();
    EXPECT_TRUE(first->is_closed());
    EXPECT_TRUE(layer->grant_audiences->find(grant.grant_id));
    second->close();
    EXPECT_FALSE(layer->grant_audiences->find(grant.grant_id));
    EXPECT_TRUE(layer->audience_leases->entries.empty());

    // A bind whose second grant is refused gives back the first grant's audience.
    GrantParties expired = grant;
    expired.grant_id = filled(0x34);
    expired.audience_id = filled(0x23);
    const ProviderGrant stale = expired.grant(kNow - 7200, kNow - 3600);
    auto set = OrgCredentials::create(member_cert(q, c_key.entity_id(), 3), dispatcher_for(q, c_key.entity_id()),
                                      {grant.grant(), stale}, {grant.audience_secret(), expired.audience_secret()});
    ASSERT_TRUE(set) << set.error().to_string();
    auto refused = sdk::org::OrgClient::bind(c, std::move(*set));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "capability grant " + hex_encode(expired.grant_id) +
                                               " is not installable: grant expired or not yet valid");
    EXPECT_FALSE(layer->grant_audiences->find(grant.grant_id));
    EXPECT_TRUE(layer->audience_leases->entries.empty());

    // The membership must name this node; a node of another organisation refuses.
    auto other = sdk::org::OrgClient::bind(b, creds_c(false));
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().kind, CK::OwnerOrgMismatch);
}

}  // namespace
}  // namespace sdk_calls
}  // namespace qel::zere::org::test
