// Four nodes on 127.0.0.1: A, B and C of organisation O, X an outsider; links A-B, A-X and X-C. A
// serves "echo" to its organisation; B and C find A by organisation routing (C only through X, which
// relays what it cannot open); B calls with a membership proof and is answered as a same-organisation
// caller; X, calling without a proof or with its own organisation's, is denied.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "scoped_fixture.hpp"
#include "zere/announce/attempt.hpp"
#include "zere/announce/state.hpp"
#include "zere/authority/org_component.hpp"
#include "zere/lifecycle/lifecycle_support.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/node/routing.hpp"
#include "zere/org/admission.hpp"
#include "zere/org/admission_proof.hpp"
#include "zere/org/layer.hpp"
#include "zere/peers/entity_binding.hpp"
#include "zere/peers/peers.hpp"
#include "zere/rpc/client/zere_rpc.hpp"
#include "zere/rpc/metrics.hpp"
#include "zere/rpc/node_parts.hpp"
#include "zere/rpc/serve/access.hpp"
#include "zere/rpc/serve/unary.hpp"

namespace qel::zere::org::test {
namespace {

constexpr uint64_t kSec = 1'000'000'000ULL;

rt::Task<rpc::UnaryOutcome> who_calls(rpc::RpcCallContext ctx) {
    rpc::RpcResponse r;
    const std::string body = !ctx.admitted_caller ? "none" : ctx.admitted_caller->is_same_org() ? "same" : "other";
    r.body = Bytes::copy_from(std::string_view(body));
    co_return rpc::UnaryOutcome{std::move(r)};
}

DispatcherGrant any_dispatcher(const EntityKeypair& org_key, const Id32& member) {
    DispatcherGrant g;
    g.org = org_key.entity_id();
    g.member = member;
    g.scope = DispatcherScope::Any;
    g.not_before = kNow - 60;
    g.not_after = kNow + 3600;
    g.signature = org_key.sign(g.signing_bytes());
    return g;
}

TEST(OrgMesh, MembersFindAndCallAProviderAnOutsiderIsDenied) {
    auto rt = node::test::make_runtime(4);
    auto clock = std::make_shared<rt::ManualClock>();
    auto make = [&](const EntityKeypair& key) {
        return node::test::make_steady_node(key, rt->handle(), clock,
                                            [](node::ZereNodeConfig& cfg) { cfg.auto_direct_upgrade = false; });
    };
    const ScopedOrg o;
    const EntityKeypair a_key = seeded(0x91), b_key = seeded(0x94), c_key = seeded(0x93), x_key = seeded(0x92);
    auto a = make(a_key);
    auto b = make(b_key);
    auto x = make(x_key);
    auto c = make(c_key);
    ASSERT_TRUE(a && b && x && c);
    ASSERT_TRUE(node::test::pair_nodes(*rt, *a, *b));
    ASSERT_TRUE(node::test::pair_nodes(*rt, *x, *a));
    ASSERT_TRUE(node::test::pair_nodes(*rt, *x, *c));
    a->org()->state().installed_authority->store(o.authority_for(a_key));
    b->org()->state().installed_authority->store(o.authority_for(b_key));
    c->org()->state().installed_authority->store(o.authority_for(c_key));
    (void)c->routing()->routing_table->add_route(a->node_id(), x->local_addr(), 2);
    for (const auto& n : {a, b, x, c}) node::start_arc(n);

    auto ac = a->announce();
    ac->owner_cert_flag->store(true);
    ac->served->insert("echo", announce::ServiceScope::OwnerOrg);
    auto sent = rt::block_on(rt->handle(), announce::announce_capabilities(ac, capability::CapabilitySet{}));
    ASSERT_TRUE(sent && *sent);

    // B directly, C only through X; X opens nothing.
    for (const auto& n : {b, c}) {
        ASSERT_TRUE(node::test::eventually([&] {
            const auto p = find_org_providers(*n->org_scoped()->routing, "echo");
            return p.size() == 1 && p[0].node_id == a->node_id();
        }));
    }
    EXPECT_TRUE(find_org_providers(*x->org_scoped()->routing, "echo").empty());

    auto serving = rpc::serve::serve_rpc(rpc::RpcNodeParts::of(*a), "echo", rpc::unary_handler(who_calls),
                                         rpc::serve::SameOrgAccess{});
    ASSERT_TRUE(serving) << serving.error().to_string();
    auto served = std::make_unique<rpc::serve::ServeHandle>(std::move(*serving));

    // B, a member, calls with a proof and is answered as a same-organisation caller.
    for (const auto& [n, key] : {std::pair{b, b_key}, std::pair{x, x_key}})
        ASSERT_EQ(peers::bind_peer_entity(*a->peers(), n->node_id(), key.entity_id()), peers::EntityBinding::Bound);
    auto call = [&](const std::shared_ptr<node::ZereNode>& from, std::shared_ptr<const OrgProofIntent> intent) {
        rpc::CallOptions options;
        options.org_proof_intent = std::move(intent);
        options.deadline_ns = clock->monotonic_ns() + 30 * kSec;
        auto r = rt::block_on(rt->handle(), rpc::ZereRpc::for_node(*from).call(
                                                a->node_id(), "echo", Bytes::copy_from(std::string_view("x")),
                                                std::move(options)));
        if (!r) throw std::runtime_error("block_on failed");
        return std::move(*r);
    };
    auto intent_of = [&](const EntityKeypair& member, const EntityKeypair& org_key) {
        auto i = std::make_shared<OrgProofIntent>();
        i->membership = member_cert(org_key, member.entity_id());
        i->dispatcher_grant = any_dispatcher(org_key, member.entity_id());
        i->acting_org = org_key.entity_id();
        i->provider_org = o.org.entity_id();
        i->provider_entity = a_key.entity_id();
        i->capability = service_capability_id("echo");
        i->signer = std::make_shared<EntityKeypair>(member);
        return i;
    };
    auto reply = call(b, intent_of(b_key, o.org));
    ASSERT_TRUE(reply) << reply.error().to_string();
    EXPECT_EQ(reply->body.as_string_view(), "same");

    // X without the header: status 9, and the refusal is the missing header.
    auto denied = call(x, nullptr);
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().status, 9);
    auto admission = std::dynamic_pointer_cast<NodeOrgAdmission>(a->rpc()->org_admission->get());
    ASSERT_TRUE(admission);
    EXPECT_EQ(admission->refusals(OrgAdmissionDenyReason::MissingHeader), 1u);
    // X proving membership of its own organisation Q: denied as well, and not for a missing header.
    const EntityKeypair org_q = seeded(0x42);
    auto outsider = call(x, intent_of(x_key, org_q));
    ASSERT_FALSE(outsider);
    EXPECT_EQ(outsider.error().status, 9);
    EXPECT_EQ(admission->refusals(OrgAdmissionDenyReason::GranteeMismatch), 1u);
    EXPECT_EQ(served->served()->metrics->handler_invocations_total.load(), 1u);

    served.reset();
    for (const auto& n : {a, b, x, c}) (void)rt::block_on(rt->handle(), node::shutdown(*n));
}

}  // namespace
}  // namespace qel::zere::org::test
