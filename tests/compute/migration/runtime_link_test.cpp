// The compute runtime's deliveries with migration in the way, between two nodes on 127.0.0.1.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "compute/migration/fixture.hpp"
#include "compute/migration/runtime_link.hpp"
#include "zere/lifecycle/lifecycle_support.hpp"
#include "zere/node/dispatch.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/peers/entity_binding.hpp"

namespace qel::compute::migration {
namespace {

using zere::node::test::eventually;

struct RecordingBinder final : ChannelBinder {
    std::mutex mu;
    std::vector<std::pair<uint64_t, std::string>> subscribed;
    Result<void, std::string> subscribe(uint64_t daemon, const LedgerEntry& e) override {
        std::lock_guard lock(mu);
        subscribed.emplace_back(daemon, std::string(e.channel.str()));
        return {};
    }
    Result<void, std::string> unsubscribe(uint64_t, const LedgerEntry&) override { return {}; }
};

TEST(RuntimeMigration, DeliveriesFollowTheDaemonAndObserversSeeThem) {
    auto rt = zere::node::test::make_runtime(2);
    std::array<std::shared_ptr<zere::node::ZereNode>, 2> nodes;
    std::array<std::shared_ptr<DaemonRuntime>, 2> runtimes;
    std::array<std::shared_ptr<RuntimeMigration>, 2> links;
    for (int i = 0; i < 2; ++i) {
        std::array<uint8_t, 32> s{};
        s.fill(static_cast<uint8_t>(0x71 + i));
        nodes[i] = zere::node::test::make_steady_node(zere::EntityKeypair::from_seed(s), rt->handle(), rt::system_node_clock());
        ASSERT_TRUE(nodes[i]);
        runtimes[i] = DaemonRuntime::create({nodes[i]->node_id(), nodes[i]->dispatch()->migration_handler_slot, {}});
        ASSERT_TRUE(runtimes[i]->register_factory("bitmap", [] { return std::make_unique<test::BitmapDaemon>(256); }));
        links[i] = RuntimeMigration::attach(nodes[i], runtimes[i], OrchestratorPolicy::any());
        ASSERT_TRUE(runtimes[i]->start());
    }
    ASSERT_TRUE(zere::node::test::pair_nodes(*rt, *nodes[1], *nodes[0]));
    zere::peers::bind_peer_entity(*nodes[0]->peers(), nodes[1]->node_id(), nodes[1]->identity().entity_id());
    zere::peers::bind_peer_entity(*nodes[1]->peers(), nodes[0]->node_id(), nodes[0]->identity().entity_id());
    for (auto& n : nodes) zere::node::start_arc(n);

    auto kp = test::daemon_keypair(0x44);
    auto spawned = runtimes[0]->spawn_kind("bitmap", kp);
    ASSERT_TRUE(spawned) << spawned.error().to_string();
    const uint64_t o = kp.origin_hash();
    ASSERT_TRUE(runtimes[1]->register_migration_target_identity("bitmap", kp));
    // The daemon's one subscription travels in its snapshot and is made again on B.
    auto binder = std::make_shared<RecordingBinder>();
    runtimes[1]->set_channel_binder(binder);
    ASSERT_TRUE(runtimes[0]->registry()->with_host(o, [&](DaemonHost& h) {
        h.ledger()->insert(LedgerEntry{nodes[0]->node_id(), *zere::channel::ChannelName::make("sensors/temp"), std::nullopt});
    }));
    std::atomic<int> seen_a{0}, seen_b{0};
    auto sub_a = runtimes[0]->observe(o, [&](const CausalEvent&) { ++seen_a; });
    auto sub_b = runtimes[1]->observe(o, [&](const CausalEvent&) { ++seen_b; });

    ASSERT_TRUE(links[0]->deliver(o, test::numbered(0, 1, 0)));
    ASSERT_TRUE(links[0]->transport()->start_migration(o, nodes[0]->node_id(), nodes[1]->node_id()));
    // Held for the target, or (a small daemon moves within a millisecond) answered as moved already.
    auto second = links[0]->deliver(o, test::numbered(0, 2, 1));
    const bool held = second.has_value();
    if (!held) {
        EXPECT_NE(second.error().to_string().find(" moved to node "), std::string::npos) << second.error().to_string();
        ASSERT_TRUE(links[1]->deliver(o, test::numbered(0, 2, 1)));
    }
    ASSERT_TRUE(eventually([&] { return links[1]->handler()->target()->is_activated(o); }));
    auto moved = links[0]->deliver(o, test::numbered(0, 3, 2));
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().kind, DaemonRuntimeError::Kind::Migration);
    EXPECT_NE(moved.error().to_string().find(" moved to node "), std::string::npos) << moved.error().to_string();
    ASSERT_TRUE(links[1]->deliver(o, test::numbered(0, 3, 2)));
    EXPECT_EQ(seen_a.load(), held ? 2 : 1);
    EXPECT_EQ(seen_b.load(), held ? 1 : 2);
    auto s = test::bitmap_state(*runtimes[1]->registry(), o);
    for (uint32_t id = 0; id < 3; ++id) EXPECT_TRUE(test::BitmapDaemon::has(s, id)) << id;
    EXPECT_EQ(test::bitmap_counter(s, 256, 4), 0u);
    EXPECT_FALSE(runtimes[0]->registry()->contains(o));
    EXPECT_FALSE(runtimes[0]->expectations()->contains(o));  // the spawn claim left with the daemon
    {
        std::lock_guard lock(binder->mu);
        EXPECT_EQ(binder->subscribed, (std::vector<std::pair<uint64_t, std::string>>{{o, "sensors/temp"}}));
    }
    // Unknown daemons keep the registry's own refusal.
    auto unknown = links[1]->deliver(o + 1, test::numbered(0, 1, 0));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), DaemonRuntimeError::from(DaemonError::not_found(o + 1)));

    for (int i = 0; i < 2; ++i) {
        runtimes[i]->shutdown();
        (void)rt::block_on(rt->handle(), zere::node::shutdown(*nodes[i]));
    }
}


// Two nodes on 127.0.0.1, each with a runtime whose migration link is attached (the runtime keeps it:
// nothing else holds it). A opens the session, so it knows B's static key for the identity envelope.
struct RuntimePair {
    std::shared_ptr<rt::Runtime> rt = zere::node::test::make_runtime(2);
    std::array<std::shared_ptr<zere::node::ZereNode>, 2> nodes;
    std::array<std::shared_ptr<DaemonRuntime>, 2> runtimes;

    explicit RuntimePair(uint8_t seed, MigrationHooks target_hooks = {}) {
        for (int i = 0; i < 2; ++i) {
            std::array<uint8_t, 32> s{};
            s.fill(static_cast<uint8_t>(seed + i));
            nodes[i] = zere::node::test::make_steady_node(zere::EntityKeypair::from_seed(s), rt->handle(),
                                                          rt::system_node_clock());
            EXPECT_TRUE(nodes[i]);
            runtimes[i] = DaemonRuntime::create({nodes[i]->node_id(), nodes[i]->dispatch()->migration_handler_slot, {}});
            EXPECT_TRUE(runtimes[i]->register_factory("bitmap", [] { return std::make_unique<test::BitmapDaemon>(256); }));
            (void)RuntimeMigration::attach(nodes[i], runtimes[i], OrchestratorPolicy::any(),
                                           i == 1 ? target_hooks : MigrationHooks{});
            EXPECT_TRUE(runtimes[i]->start());
        }
        EXPECT_TRUE(zere::node::test::pair_nodes(*rt, *nodes[1], *nodes[0]));
        zere::peers::bind_peer_entity(*nodes[0]->peers(), nodes[1]->node_id(), nodes[1]->identity().entity_id());
        zere::peers::bind_peer_entity(*nodes[1]->peers(), nodes[0]->node_id(), nodes[0]->identity().entity_id());
        for (auto& n : nodes) zere::node::start_arc(n);
    }
    ~RuntimePair() {
        for (int i = 0; i < 2; ++i) {
            runtimes[i]->shutdown();
            (void)rt::block_on(rt->handle(), zere::node::shutdown(*nodes[i]));
        }
    }
    uint64_t a() const { return nodes[0]->node_id(); }
    uint64_t b() const { return nodes[1]->node_id(); }
    Result<void, DaemonRuntimeError> wait(const MigrationHandle& h) {
        auto done = rt::block_on(*rt, h.wait_with_timeout(std::chrono::seconds(10)));
        EXPECT_TRUE(done);
        return done ? std::move(*done) : Result<void, DaemonRuntimeError>{};
    }
};

// A → B through the runtime's own API: start_migration with identity transport into a placeholder
// expectation on B, wait, and the runtime's deliver answered as moved on A and applied on B.
TEST(RuntimeMigration, StartAndWaitThroughTheRuntime) {
    RuntimePair p(0x81);
    auto kp = test::daemon_keypair(0x45);
    const uint64_t o = kp.origin_hash();
    ASSERT_TRUE(p.runtimes[0]->spawn_kind("bitmap", kp));
    ASSERT_TRUE(p.runtimes[1]->expect_migration("bitmap", o));
    ASSERT_TRUE(p.runtimes[0]->deliver(o, test::numbered(0, 1, 0)));

    auto handle = p.runtimes[0]->start_migration(o, p.a(), p.b());
    ASSERT_TRUE(handle) << handle.error().to_string();
    auto done = p.wait(*handle);
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_EQ(handle->phase(), std::nullopt);
    ASSERT_TRUE(eventually([&] { return p.runtimes[1]->registry()->contains(o) && !p.runtimes[0]->registry()->contains(o); }));

    auto moved = p.runtimes[0]->deliver(o, test::numbered(0, 2, 1));
    ASSERT_FALSE(moved);
    EXPECT_NE(moved.error().to_string().find(fmt::format("moved to node {:#x}", p.b())), std::string::npos)
        << moved.error().to_string();
    ASSERT_TRUE(p.runtimes[1]->deliver(o, test::numbered(0, 2, 1)));
    // B runs the daemon under the identity that travelled sealed in the snapshot.
    EXPECT_EQ(p.runtimes[1]->registry()->with_host(o, [](DaemonHost& h) { return h.keypair().entity_id(); }),
              kp.entity_id());
    auto s = test::bitmap_state(*p.runtimes[1]->registry(), o);
    EXPECT_TRUE(test::BitmapDaemon::has(s, 0));
    EXPECT_TRUE(test::BitmapDaemon::has(s, 1));
}

// A target that is not ready at first: its MigrationFailed reaches A's failure table, the wait starts
// the migration again after 500 ms and it succeeds; a target without the factory ends the wait with
// its reason, and A keeps the daemon.
TEST(RuntimeMigration, WaitRestartsAfterNotReadyAndReportsRefusals) {
    auto gate_calls = std::make_shared<std::atomic<int>>(0);
    MigrationHooks hooks;
    hooks.readiness_gate = [gate_calls] { return gate_calls->fetch_add(1) > 0; };
    RuntimePair p(0x91, hooks);
    auto kp = test::daemon_keypair(0x46);
    const uint64_t o = kp.origin_hash();
    ASSERT_TRUE(p.runtimes[0]->spawn_kind("bitmap", kp));
    ASSERT_TRUE(p.runtimes[1]->register_migration_target_identity("bitmap", kp));
    auto handle = p.runtimes[0]->start_migration(o, p.a(), p.b());
    ASSERT_TRUE(handle);
    auto done = p.wait(*handle);
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_GE(gate_calls->load(), 2);
    ASSERT_TRUE(eventually([&] { return p.runtimes[1]->registry()->contains(o) && !p.runtimes[0]->registry()->contains(o); }));

    // B has no expectation for this one: FactoryNotFound, and the daemon stays on A.
    auto other = test::daemon_keypair(0x47);
    ASSERT_TRUE(p.runtimes[0]->spawn_kind("bitmap", other));
    auto refused = p.runtimes[0]->start_migration(other.origin_hash(), p.a(), p.b());
    ASSERT_TRUE(refused);
    auto r = p.wait(*refused);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), DaemonRuntimeError::from(MigrationFailureReason::factory_not_found()));
    EXPECT_TRUE(p.runtimes[0]->registry()->contains(other.origin_hash()));
    EXPECT_TRUE(p.runtimes[0]->deliver(other.origin_hash(), test::numbered(0, 1, 0)));

    // A target this node has no session with: refused at the start, no record left, the daemon stays.
    const uint64_t stranger = 0x5eed;
    MigrationOpts unsealed;
    unsealed.transport_identity = false;  // sealing would refuse first, for want of the stranger's key
    auto unknown = p.runtimes[0]->start_migration_with(other.origin_hash(), p.a(), stranger, unsealed);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().to_string(), "migration failed: target node 0x5eed unavailable");
    EXPECT_EQ(p.runtimes[0]->migration_phase(other.origin_hash()), std::nullopt);
    EXPECT_TRUE(p.runtimes[0]->deliver(other.origin_hash(), test::numbered(0, 2, 1)));
}

}  // namespace
}  // namespace qel::compute::migration
