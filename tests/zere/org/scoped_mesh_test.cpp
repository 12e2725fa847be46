// Three nodes on 127.0.0.1: A and C belong to organisation O, X to none; links A-X and X-C. A's
// sealed owner-audience announcement of its same-organisation service reaches C only through X, which
// checks and relays it but opens and applies nothing; C indexes it and its organisation routing finds
// A as the provider; a revocation floor raised for A then drops it from C's index and routing.

#include <gtest/gtest.h>

#include <memory>

#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "scoped_fixture.hpp"
#include "zere/announce/attempt.hpp"
#include "zere/announce/state.hpp"
#include "zere/lifecycle/lifecycle_support.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/node/routing.hpp"
#include "zere/org/component.hpp"
#include "zere/org/floor_listener.hpp"
#include "zere/rpc/rpc_fixture.hpp"

namespace qel::zere::org::test {
namespace {

size_t indexed(const node::ZereNode& n) {
    auto& index = *n.org()->index;
    std::lock_guard lock(index.index_mutex());
    return index.size();
}

TEST(ScopedMesh, RelayedThroughAnOutsiderAndIndexedByAMember) {
    auto rt = node::test::make_runtime();
    auto clock = std::make_shared<rt::ManualClock>();
    auto make = [&](uint8_t seed) {
        return node::test::make_steady_node(seeded_keypair(seed), rt->handle(), clock,
                                            [](node::ZereNodeConfig& cfg) { cfg.auto_direct_upgrade = false; });
    };
    const EntityKeypair a_key = seeded_keypair(0x91), c_key = seeded_keypair(0x93);
    auto a = make(0x91);
    auto x = make(0x92);
    auto c = make(0x93);
    ASSERT_TRUE(a && x && c);
    ASSERT_TRUE(a->org()->scoped() && x->org()->scoped() && c->org()->scoped());
    ASSERT_TRUE(node::test::pair_nodes(*rt, *x, *a));
    ASSERT_TRUE(node::test::pair_nodes(*rt, *x, *c));

    const ScopedOrg o;
    a->org()->state().installed_authority->store(o.authority_for(a_key));
    c->org()->state().installed_authority->store(o.authority_for(c_key));
    // C reaches A over X (two hops); no direct link exists.
    (void)c->routing()->routing_table->add_route(a->node_id(), x->local_addr(), 2);

    node::start_arc(a);
    node::start_arc(x);
    node::start_arc(c);

    auto ac = a->announce();
    ac->owner_cert_flag->store(true);
    ac->served->insert("echo", announce::ServiceScope::OwnerOrg);
    // The send moves the clock while it waits, as a lost datagram is resent only on it.
    auto sent = rpc::test::run_step(*rt, *clock, announce::announce_capabilities(ac, capability::CapabilitySet{}));
    ASSERT_TRUE(sent);

    // The apply step counts its outcome after the entry is in the index: wait for both.
    const auto& cc = c->org()->receiver->counters();
    ASSERT_TRUE(node::test::eventually([&] { return indexed(*c) == 1 && cc.inserted.load() == 1; }))
        << indexed(*c) << " indexed, " << cc.inserted.load() << " counted";
    {
        auto& index = *c->org()->index;
        std::lock_guard lock(index.index_mutex());
        const auto* e =
            index.find(OrgAudienceKey{kOwnerAudienceKind, o.org.entity_id(), o.audience_id}, a_key.entity_id());
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->capability_ids, std::vector<OrgCapabilityId>{service_capability_id("echo")});
    }

    // X relayed without reading: nothing indexed, nothing counted as an outcome. X counts its flood
    // once the copy has been handed on, which can be after C has indexed it.
    const auto& xc = x->org()->receiver->counters();
    EXPECT_TRUE(node::test::eventually([&] { return xc.flooded.load() >= 1; }));
    EXPECT_EQ(indexed(*x), 0u);
    EXPECT_EQ(xc.inserted.load() + xc.rejected.load() + xc.superseded.load(), 0u);

    // C's organisation routing, driven by its routing task, names A at the route's metric.
    ASSERT_TRUE(node::test::eventually([&] { return !find_org_providers(*c->org()->routing, "echo").empty(); }));
    const auto providers = find_org_providers(*c->org()->routing, "echo");
    ASSERT_EQ(providers.size(), 1u);
    EXPECT_EQ(providers[0].node_id, a->node_id());
    EXPECT_EQ(providers[0].metric, 2u);
    EXPECT_TRUE(find_org_providers(*x->org()->routing, "echo").empty());

    // A floor raised above A's certificate, through the floor hooks the assembly attached to C: C's
    // index drops A and its running routing task stops listing it.
    auto hooks = node_floor_hooks(*c->org()->authority->floor_hooks);
    ASSERT_NE(hooks, nullptr);
    hooks->invalidate_routing(1, false);
    hooks->apply_scoped_floors({{o.org.entity_id(), a_key.entity_id(), 2}});
    EXPECT_EQ(indexed(*c), 0u);
    EXPECT_TRUE(node::test::eventually([&] { return find_org_providers(*c->org()->routing, "echo").empty(); }));

    (void)rt::block_on(rt->handle(), node::shutdown(*a));
    (void)rt::block_on(rt->handle(), node::shutdown(*x));
    (void)rt::block_on(rt->handle(), node::shutdown(*c));
}

}  // namespace
}  // namespace qel::zere::org::test
