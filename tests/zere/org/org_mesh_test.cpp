// Four nodes on 127.0.0.1, each with its authority directory in a temporary folder: A, B and C of
// organisation O, X an outsider of organisation Q; links A-B, A-X and X-C. A and C serve "echo" to
// their organisation. B and C find A by organisation routing (C only through X, which relays what it
// cannot open); C, already running, reaches A by a routed handshake through X. Members are answered
// as same-organisation callers; X is denied without a proof, with its own organisation's, with a
// member's captured proof and on a streaming call; once O grants Q "infer", X finds and calls it.
// A floor another process writes into A's and B's state files shuts C out of A and out of B's
// routing.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "scoped_fixture.hpp"
#include "state_writer.hpp"
#include "zere/announce/attempt.hpp"
#include "zere/announce/state.hpp"
#include "zere/authority/authority_fixture.hpp"
#include "zere/connect/routed_handshake.hpp"
#include "zere/lifecycle/lifecycle_support.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/node/routing.hpp"
#include "zere/org/admission_proof.hpp"
#include "zere/org/audience.hpp"
#include "zere/org/component.hpp"
#include "zere/peers/entity_binding.hpp"
#include "zere/peers/peers.hpp"
#include "zere/rpc/client/response_stream.hpp"
#include "zere/rpc/client/zere_rpc.hpp"
#include "zere/rpc/metrics.hpp"
#include "zere/rpc/node_parts.hpp"
#include "zere/rpc/rpc_fixture.hpp"
#include "zere/rpc/serve_loop/access.hpp"
#include "zere/rpc/serve_loop/node_org_admission.hpp"
#include "zere/rpc/serve_loop/unary.hpp"

namespace qel::zere::org::test {
namespace mesh {
namespace {

using namespace std::chrono_literals;
using authority::test::AuthorityDir;
using R = OrgAdmissionDenyReason;

constexpr uint64_t kSecNs = 1'000'000'000ULL;
constexpr uint64_t kMeshSkew = 60;
const std::string kDenied("\x00", 1);
const std::string kNotSupported("\x01", 1);

// What the handlers saw: the last admission header a call carried.
struct Seen {
    std::mutex mu;
    std::optional<std::vector<uint8_t>> proof;
};

// Answers who called: "same", "other" (organisation) or "none" (no admitted caller), and keeps the
// admission header the call carried.
rt::Task<rpc::UnaryOutcome> answer_caller(std::shared_ptr<Seen> seen, rpc::RpcCallContext ctx) {
    for (const auto& h : ctx.request.headers)
        if (h.name == "qel-org-admission") {
            std::lock_guard l(seen->mu);
            seen->proof = h.value;
        }
    rpc::RpcResponse r;
    const std::string body = !ctx.admitted_caller ? "none" : ctx.admitted_caller->is_same_org() ? "same" : "other";
    r.body = Bytes::copy_from(std::string_view(body));
    co_return rpc::UnaryOutcome{std::move(r)};
}

std::function<rt::Task<rpc::UnaryOutcome>(rpc::RpcCallContext)> who_calls(std::shared_ptr<Seen> seen) {
    return [seen](rpc::RpcCallContext ctx) { return answer_caller(seen, std::move(ctx)); };
}

DispatcherGrant dispatcher_of(const EntityKeypair& org_key, const Id32& member) {
    DispatcherGrant g;
    g.org = org_key.entity_id();
    g.member = member;
    g.scope = DispatcherScope::Any;
    g.not_before = kNow - 60;
    g.not_after = kNow + 3600;
    g.signature = org_key.sign(g.signing_bytes());
    return g;
}

std::array<uint8_t, 32> static_key_of(const node::ZereNode& n) {
    std::array<uint8_t, 32> key{};
    const auto pk = n.static_keypair().public_key();
    std::copy(pk.begin(), pk.end(), key.begin());
    return key;
}

std::string floors_json(const EntityKeypair& org_key, const Id32& member, uint32_t floor) {
    return "{\"version\":1,\"floors\":[{\"org\":\"" + hex_encode(org_key.entity_id()) + "\",\"member\":\"" +
           hex_encode(member) + "\",\"floor\":" + std::to_string(floor) + "}]}";
}

class OrgMesh : public ::testing::Test {
protected:
    using Node = std::shared_ptr<node::ZereNode>;

    void SetUp() override {
        dir_a.write_member(o.org, a_key, o.audience_id, o.audience_secret, kMeshSkew);
        dir_b.write_member(o.org, b_key, o.audience_id, o.audience_secret, kMeshSkew);
        dir_c.write_member(o.org, c_key, o.audience_id, o.audience_secret, kMeshSkew);
        dir_x.write_member(org_q, x_key, filled(0x6A), filled(0x6B), kMeshSkew);
        a = make(a_key, dir_a);
        b = make(b_key, dir_b);
        x = make(x_key, dir_x);
        c = make(c_key, dir_c);
        ASSERT_TRUE(a && b && x && c);
        ASSERT_TRUE(node::test::pair_nodes(*rt, *a, *b));
        ASSERT_TRUE(node::test::pair_nodes(*rt, *x, *a));
        ASSERT_TRUE(node::test::pair_nodes(*rt, *x, *c));
        // The routes the relayed announcements would teach: C and A reach each other over X, B
        // reaches C over A.
        (void)c->routing()->routing_table->add_route(a->node_id(), x->local_addr(), 2);
        (void)a->routing()->routing_table->add_route(c->node_id(), x->local_addr(), 2);
        (void)b->routing()->routing_table->add_route(c->node_id(), a->local_addr(), 3);
        for (const auto& n : {a, b, x, c}) node::start_arc(n);
        // B's and X's calls bind to A's entity, and A knows theirs (the signed hop-0 announcements
        // would bind them; X's and B's are not sent here).
        for (const auto& [n, key] : {std::pair{b, b_key}, std::pair{x, x_key}})
            ASSERT_LE(peers::bind_peer_entity(*a->peers(), n->node_id(), key.entity_id()),
                      peers::EntityBinding::AlreadyBound);

        // A and C announce their same-organisation "echo".
        for (const auto& n : {a, c}) announce_echo(n);
    }

    void TearDown() override {
        served.clear();
        for (const auto& n : {a, b, x, c})
            if (n) (void)rt::block_on(rt->handle(), node::shutdown(*n));
    }

    Node make(const EntityKeypair& key, const AuthorityDir& d) {
        return node::test::make_steady_node(key, rt->handle(), clock, [&](node::ZereNodeConfig& cfg) {
            cfg.auto_direct_upgrade = false;
            cfg.node_authority_dir = d.dir;
            cfg.emit_owner_cert = true;
        });
    }

    void announce_echo(const Node& n) {
        auto ac = n->announce();
        ac->served->insert("echo", announce::ServiceScope::OwnerOrg);
        announce(n);
    }
    void announce(const Node& n) {
        auto sent = step(announce::announce_capabilities(n->announce(), capability::CapabilitySet{}));
        ASSERT_TRUE(sent);
    }

    void serve(const Node& n, const std::string& service, rpc::serve::AccessOption access) {
        auto serving = rpc::serve::serve_rpc(rpc::RpcNodeParts::of(*n), service, rpc::unary_handler(who_calls(seen)),
                                             std::move(access));
        ASSERT_TRUE(serving) << serving.error().to_string();
        served.push_back(std::make_shared<rpc::serve::ServeHandle>(std::move(*serving)));
    }
    uint64_t invocations(size_t i) const { return served.at(i)->served()->metrics->handler_invocations_total.load(); }

    std::vector<uint64_t> providers(const Node& n, const std::string& service) const {
        std::vector<uint64_t> ids;
        for (const auto& p : find_org_providers(*n->org()->routing, service)) ids.push_back(p.node_id);
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    std::shared_ptr<OrgProofIntent> intent_of(const EntityKeypair& member, const EntityKeypair& org_key,
                                              const std::string& service = "echo",
                                              std::optional<authority::OwnerCert> cert = std::nullopt) const {
        auto i = std::make_shared<OrgProofIntent>();
        i->membership = cert ? *cert : member_cert(org_key, member.entity_id());
        i->dispatcher_grant = dispatcher_of(org_key, member.entity_id());
        i->acting_org = org_key.entity_id();
        i->provider_org = o.org.entity_id();
        i->provider_entity = a_key.entity_id();
        i->capability = service_capability_id(service);
        i->signer = std::make_shared<EntityKeypair>(member);
        return i;
    }

    Result<rpc::UnaryReply, rpc::RpcError> call(const Node& from, const std::string& service,
                                                std::shared_ptr<const OrgProofIntent> intent,
                                                std::vector<rpc::RpcHeader> headers = {}) {
        rpc::CallOptions options;
        options.org_proof_intent = std::move(intent);
        options.request_headers = std::move(headers);
        options.deadline_ns = clock->monotonic_ns() + 30 * kSecNs;
        return step(rpc::ZereRpc::for_node(*from).call(a->node_id(), service, Bytes::copy_from(std::string_view("x")),
                                                       std::move(options)));
    }

    // C, started, reaches A by a routed handshake through X (a running node answers a handshake only
    // inside a route header), and each end pins the other's entity.
    void connect_c_to_a() {
        auto joined = step(connect::connect_via_with_retries(*c, x->local_addr(), static_key_of(*a), a->node_id()));
        ASSERT_TRUE(joined) << joined.error().to_string();
        const auto bound_on_a = peers::bind_peer_entity(*a->peers(), c->node_id(), c_key.entity_id());
        EXPECT_NE(bound_on_a, peers::EntityBinding::Refused);
        EXPECT_NE(bound_on_a, peers::EntityBinding::NodeIdMismatch);
        const auto bound_on_c = peers::bind_peer_entity(*c->peers(), a->node_id(), a_key.entity_id());
        EXPECT_NE(bound_on_c, peers::EntityBinding::Refused);
        EXPECT_NE(bound_on_c, peers::EntityBinding::NodeIdMismatch);
    }

    // Runs a step to its end, the manual clock moving with real time once the step has waited 50 ms:
    // a datagram lost on a loaded machine, or a send held by pacing, waits on that clock.
    template <class T>
    T step(rt::Task<T> task) {
        return rpc::test::run_step(*rt, *clock, std::move(task));
    }
    // Waits until `pred` holds, the clock moving with real time: what it waits for (an announcement, a
    // route) may ride on a datagram that is resent only on that clock. By at most a minute of node
    // time, far below the announcements' 300 s lifetime the routes it waits for live by.
    bool settled(const std::function<bool()>& pred) { return qel::test::eventually_advancing(*clock, pred, 60s); }

    std::shared_ptr<NodeOrgAdmission> admission() const {
        return std::dynamic_pointer_cast<NodeOrgAdmission>(a->rpc()->org_admission->get());
    }

    static uint32_t floor_in(const Node& n, const Id32& org, const Id32& member) {
        auto store = n->org()->authority->revocation_store->load();
        if (!store) return 0;
        auto floors = store->snapshot();
        auto it = floors->find({org, member});
        return it == floors->end() ? 0 : it->second;
    }

    std::shared_ptr<rt::Runtime> rt = node::test::make_runtime(4);
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    const ScopedOrg o;
    const EntityKeypair org_q = seeded_keypair(0x42);
    const EntityKeypair a_key = seeded_keypair(0x91), b_key = seeded_keypair(0x94), c_key = seeded_keypair(0x93),
                        x_key = seeded_keypair(0x92);
    AuthorityDir dir_a, dir_b, dir_c, dir_x;
    Node a, b, x, c;
    std::shared_ptr<Seen> seen = std::make_shared<Seen>();
    std::vector<std::shared_ptr<rpc::serve::ServeHandle>> served;
};

TEST_F(OrgMesh, MembersFindAndCallAProviderAnOutsiderIsDenied) {
    // B directly, C only through X; X opens nothing.
    for (const auto& n : {b, c})
        ASSERT_TRUE(settled([&] {
            const auto p = providers(n, "echo");
            return std::find(p.begin(), p.end(), a->node_id()) != p.end();
        }));
    EXPECT_TRUE(providers(x, "echo").empty());
    serve(a, "echo", rpc::serve::SameOrgAccess{});
    auto adm = admission();
    ASSERT_TRUE(adm);

    // B, a member, calls with a proof and is answered as a same-organisation caller.
    auto reply = call(b, "echo", intent_of(b_key, o.org));
    ASSERT_TRUE(reply) << reply.error().to_string();
    EXPECT_EQ(reply->body.as_string_view(), "same");
    // A proof of B's as B's call builds it (the serving side does not hand the header to handlers).
    std::vector<uint8_t> captured;
    {
        rpc::RpcRequest request;
        request.service = "echo";
        request.body = Bytes::copy_from(std::string_view("x"));
        auto header = build_org_admission_proof(*intent_of(b_key, o.org), 7, request, clock->wall_ns());
        ASSERT_TRUE(header);
        captured = header->value;
    }

    // C, which learnt of A only through X, connects to the running A and is answered too.
    connect_c_to_a();
    auto from_c = call(c, "echo", intent_of(c_key, o.org));
    ASSERT_TRUE(from_c) << from_c.error().to_string();
    EXPECT_EQ(from_c->body.as_string_view(), "same");

    // X: without the header, with its own organisation's proof, and with B's captured proof: status 9
    // and the one byte 00 each time; the precise reason stays on A.
    struct Denial {
        const char* what;
        std::shared_ptr<const OrgProofIntent> intent;
        std::vector<rpc::RpcHeader> headers;
        R reason;
    };
    const std::vector<Denial> denials = {
        {"no header", nullptr, {}, R::MissingHeader},
        {"Q's proof", intent_of(x_key, org_q), {}, R::GranteeMismatch},
        {"B's proof replayed", nullptr, {rpc::RpcHeader{"qel-org-admission", captured}}, R::MemberBindingMismatch},
    };
    for (const auto& d : denials) {
        auto denied = call(x, "echo", d.intent, d.headers);
        ASSERT_FALSE(denied) << d.what;
        EXPECT_EQ(denied.error().status, 9) << d.what;
        EXPECT_EQ(denied.error().message, kDenied) << d.what;
        EXPECT_EQ(adm->refusals(d.reason), 1u) << d.what;
    }

    // A streaming call carrying a proof: 01, not supported.
    {
        rpc::CallOptions options;
        options.request_headers = {rpc::RpcHeader{"qel-org-admission", captured}};
        options.deadline_ns = clock->monotonic_ns() + 30 * kSecNs;
        auto stream =
            step(rpc::ZereRpc::for_node(*x).call_streaming(a->node_id(), "echo", Bytes(), std::move(options)));
        ASSERT_TRUE(stream) << stream.error().to_string();
        auto first = step(stream->poll_next_chunk());
        ASSERT_FALSE(first);
        EXPECT_EQ(first.error().status, 9);
        EXPECT_EQ(first.error().message, kNotSupported);
        EXPECT_EQ(adm->refusals(R::StreamingUnsupported), 1u);
    }
    EXPECT_EQ(invocations(0), 2u);

    // O grants Q "infer" on every node of O. A installs the grant as its provider and serves "infer";
    // X installs the grant's audience; A's next announcement carries a frame X can open.
    GrantParties grant;
    grant.issuer = o.org;
    grant.grantee = org_q;
    grant.provider = a_key;
    {
        AudienceSecret secret = grant.audience_secret();
        auto installed = install_provider_grant_audience(
            *a->announce()->provider_grants, AudienceInstallContext{o.org.entity_id(), a_key.entity_id(), kMeshSkew},
            grant.grant(), secret, clock->wall_secs());
        ASSERT_TRUE(installed && *installed);
    }
    serve(a, "infer", rpc::serve::GrantedAccess{});
    a->announce()->served->insert("infer", announce::ServiceScope::ProviderGrant);
    EXPECT_TRUE(providers(x, "infer").empty());
    {
        AudienceSecret secret = grant.audience_secret();
        auto installed = install_consumer_grant_audience(
            *x->org()->grant_audiences, AudienceInstallContext{org_q.entity_id(), x_key.entity_id(), kMeshSkew},
            grant.grant(), secret, clock->wall_secs());
        ASSERT_TRUE(installed && *installed);
    }
    announce(a);
    ASSERT_TRUE(settled([&] { return providers(x, "infer") == std::vector<uint64_t>{a->node_id()}; }));
    // The members of O cannot open Q's grant audience.
    EXPECT_TRUE(providers(b, "infer").empty());

    auto granted = intent_of(x_key, org_q, "infer");
    granted->provider_grant = grant.grant();
    auto infer = call(x, "infer", granted);
    ASSERT_TRUE(infer) << infer.error().to_string();
    EXPECT_EQ(infer->body.as_string_view(), "other");
    EXPECT_EQ(invocations(1), 1u);
    // The grant covers "infer" only: "echo" stays closed to X.
    auto echo = call(x, "echo", intent_of(x_key, org_q));
    ASSERT_FALSE(echo);
    EXPECT_EQ(echo.error().status, 9);
    EXPECT_EQ(echo.error().message, kDenied);
    EXPECT_EQ(adm->refusals(R::GranteeMismatch), 2u);
    EXPECT_EQ(invocations(0), 2u);
}

TEST_F(OrgMesh, AFloorFromAnotherProcessShutsOutARevokedMember) {
    // B finds both members serving "echo"; C is answered by A.
    ASSERT_TRUE(settled([&] {
        return providers(b, "echo") ==
               std::vector<uint64_t>{std::min(a->node_id(), c->node_id()), std::max(a->node_id(), c->node_id())};
    }));
    serve(a, "echo", rpc::serve::SameOrgAccess{});
    auto adm = admission();
    ASSERT_TRUE(adm);
    connect_c_to_a();
    auto before = call(c, "echo", intent_of(c_key, o.org, "echo", member_cert(o.org, c_key.entity_id(), 3)));
    ASSERT_TRUE(before) << before.error().to_string();
    EXPECT_EQ(before->body.as_string_view(), "same");

    // Another process raises C's floor above its generation 3 in A's and B's state files, under the
    // sidecar lock. Each node's recheck (every 2 s of its clock) reopens the file.
    for (const auto* d : {&dir_a, &dir_b}) {
        StateFileWriter writer(d->state_path(), floors_json(o.org, c_key.entity_id(), 4));
        ASSERT_EQ(writer.finish(), 0);
    }
    // A quarter of a recheck period a look, so that each node looks several times a minute of the
    // nodes' time; by at most two minutes of it (a wait that moved it 2 s a look without a bound took
    // a loaded machine past the announcements' 300 s lifetime, which the calls below ride on).
    ASSERT_TRUE(qel::test::eventually_advancing(
        *clock,
        [&] {
        return floor_in(a, o.org.entity_id(), c_key.entity_id()) == 4 &&
               floor_in(b, o.org.entity_id(), c_key.entity_id()) == 4;
        },
        120s, qel::test::kAdvancingWallBound, 500ms));

    // The next call of C is refused as revoked; B's routing drops C and keeps A.
    auto after = call(c, "echo", intent_of(c_key, o.org, "echo", member_cert(o.org, c_key.entity_id(), 3)));
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().status, 9);
    EXPECT_EQ(after.error().message, kDenied);
    EXPECT_EQ(adm->refusals(R::MembershipRevoked), 1u);
    EXPECT_EQ(invocations(0), 1u);
    ASSERT_TRUE(settled([&] { return providers(b, "echo") == std::vector<uint64_t>{a->node_id()}; }));

    // A certificate is accepted until its not_after plus the skew, and refused from then on. The
    // calls move the clock while they wait: a certificate valid for one more second is judged only
    // by a call that ended within that second (one that crossed it is made again).
    const auto last_second_cert = [&](uint64_t now) {
        return member_cert(o.org, b_key.entity_id(), 1, now - 3600, now - kMeshSkew + 1);
    };
    bool judged = false;
    for (int attempt = 0; attempt < 5 && !judged; ++attempt) {
        clock->advance(std::chrono::nanoseconds(kSecNs - clock->wall_ns() % kSecNs));
        const uint64_t now = clock->wall_secs();
        auto last_second = call(b, "echo", intent_of(b_key, o.org, "echo", last_second_cert(now)));
        if (clock->wall_secs() != now) continue;
        judged = true;
        ASSERT_TRUE(last_second) << last_second.error().to_string();
    }
    ASSERT_TRUE(judged) << "no call ended within the certificate's last second";
    const uint64_t invalid_before = adm->refusals(R::MembershipInvalid);
    const uint64_t now = clock->wall_secs();
    auto expired =
        call(b, "echo",
             intent_of(b_key, o.org, "echo", member_cert(o.org, b_key.entity_id(), 1, now - 3600, now - kMeshSkew)));
    ASSERT_FALSE(expired);
    EXPECT_EQ(expired.error().status, 9);
    EXPECT_EQ(expired.error().message, kDenied);
    EXPECT_EQ(adm->refusals(R::MembershipInvalid), invalid_before + 1);
}

}  // namespace
}  // namespace mesh
}  // namespace qel::zere::org::test
