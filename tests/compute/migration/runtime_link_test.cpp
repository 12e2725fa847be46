// The compute runtime's deliveries with migration in the way, between two nodes on 127.0.0.1.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "compute/migration/fixture.hpp"
#include "compute/migration/runtime_link.hpp"
#include "zere/lifecycle/lifecycle_support.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/peers/entity_binding.hpp"
#include "zere/peers/peers.hpp"
#include "zere/receive/dispatch_slots.hpp"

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
        nodes[i] = zere::node::test::make_steady_node(zere::EntityKeypair::from_seed(s), rt->handle(),
                                                      rt::system_node_clock());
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
    ASSERT_TRUE(runtimes[1]->register_migration_target_identity("bitmap", kp, {}, nodes[0]->node_id()));
    // The daemon's one subscription travels in its snapshot and is made again on B.
    auto binder = std::make_shared<RecordingBinder>();
    runtimes[1]->set_channel_binder(binder);
    ASSERT_TRUE(runtimes[0]->registry()->with_host(o, [&](DaemonHost& h) {
        h.ledger()->insert(
            LedgerEntry{nodes[0]->node_id(), *zere::channel::ChannelName::make("sensors/temp"), std::nullopt});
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

// Nodes on 127.0.0.1 (two, or three with C), each with a runtime whose migration link is attached (the
// runtime keeps it: nothing else holds it), every pair connected. A opens its sessions, so it knows B's
// static key for the identity envelope.
struct RuntimePair {
    std::shared_ptr<rt::Runtime> rt = zere::node::test::make_runtime(2);
    std::vector<std::shared_ptr<zere::node::ZereNode>> nodes;
    std::vector<std::shared_ptr<DaemonRuntime>> runtimes;

    explicit RuntimePair(uint8_t seed, MigrationHooks target_hooks = {}, MigrationHooks source_hooks = {},
                         size_t count = 2, const std::function<void(zere::node::ZereNodeConfig&)>& configure = {}) {
        for (size_t i = 0; i < count; ++i) {
            std::array<uint8_t, 32> s{};
            s.fill(static_cast<uint8_t>(seed + i));
            nodes.push_back(zere::node::test::make_steady_node(zere::EntityKeypair::from_seed(s), rt->handle(),
                                                               rt::system_node_clock(), configure));
            EXPECT_TRUE(nodes[i]);
            runtimes.push_back(
                DaemonRuntime::create({nodes[i]->node_id(), nodes[i]->dispatch()->migration_handler_slot, {}}));
            EXPECT_TRUE(
                runtimes[i]->register_factory("bitmap", [] { return std::make_unique<test::BitmapDaemon>(256); }));
            (void)RuntimeMigration::attach(nodes[i], runtimes[i], OrchestratorPolicy::any(),
                                           i == 1   ? target_hooks
                                           : i == 0 ? source_hooks
                                                    : MigrationHooks{});
            EXPECT_TRUE(runtimes[i]->start());
        }
        for (size_t i = 0; i < count; ++i)
            for (size_t j = i + 1; j < count; ++j) {
                EXPECT_TRUE(zere::node::test::pair_nodes(*rt, *nodes[j], *nodes[i]));
                zere::peers::bind_peer_entity(*nodes[i]->peers(), nodes[j]->node_id(),
                                              nodes[j]->identity().entity_id());
                zere::peers::bind_peer_entity(*nodes[j]->peers(), nodes[i]->node_id(),
                                              nodes[i]->identity().entity_id());
            }
        for (auto& n : nodes) zere::node::start_arc(n);
    }
    ~RuntimePair() {
        for (size_t i = 0; i < nodes.size(); ++i) {
            runtimes[i]->shutdown();
            (void)rt::block_on(rt->handle(), zere::node::shutdown(*nodes[i]));
        }
    }
    uint64_t a() const { return nodes[0]->node_id(); }
    uint64_t b() const { return nodes[1]->node_id(); }
    Result<void, DaemonRuntimeError> wait(const MigrationHandle& h,
                                          std::chrono::seconds bound = std::chrono::seconds(10)) {
        auto done = rt::block_on(*rt, h.wait_with_timeout(bound));
        EXPECT_TRUE(done);
        return done ? std::move(*done) : Result<void, DaemonRuntimeError>{};
    }
    // B's session to A carries nothing from now on: B's answers no longer reach A.
    void cut_b_to_a() {
        auto session = nodes[1]->peers()->peers->with(a(), [](const zere::peers::PeerInfo& p) { return p.session; });
        ASSERT_TRUE(session && *session);
        (*session)->deactivate();
    }
    // A's session to B carries nothing from now on, as after the session ended (B stays a peer).
    void cut_a_to_b() {
        auto session = nodes[0]->peers()->peers->with(b(), [](const zere::peers::PeerInfo& p) { return p.session; });
        ASSERT_TRUE(session && *session);
        (*session)->deactivate();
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
    ASSERT_TRUE(
        eventually([&] { return p.runtimes[1]->registry()->contains(o) && !p.runtimes[0]->registry()->contains(o); }));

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
    ASSERT_TRUE(p.runtimes[1]->register_migration_target_identity("bitmap", kp, {}, p.a()));
    auto handle = p.runtimes[0]->start_migration(o, p.a(), p.b());
    ASSERT_TRUE(handle);
    auto done = p.wait(*handle);
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_GE(gate_calls->load(), 2);
    ASSERT_TRUE(
        eventually([&] { return p.runtimes[1]->registry()->contains(o) && !p.runtimes[0]->registry()->contains(o); }));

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
    // Sealed, the same start is refused by the seal, which has no key to seal to: the seal's own
    // refusal comes back, the started migration is aborted, the daemon stays.
    auto sealed = p.runtimes[0]->start_migration_with(other.origin_hash(), p.a(), stranger, MigrationOpts{});
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error().to_string(),
              "migration failed: state operation failed: identity transport requested but peer X25519 static for "
              "0x5eed is unknown (e.g. NKpsk0-responder side) — cannot seal envelope; use `transport_identity: "
              "false` to proceed unsealed");
    EXPECT_EQ(p.runtimes[0]->migration_phase(other.origin_hash()), std::nullopt);
    EXPECT_TRUE(p.runtimes[0]->deliver(other.origin_hash(), test::numbered(0, 3, 2)));
}

}  // namespace
}  // namespace qel::compute::migration

namespace qel::compute::migration {
namespace {

using Clock = std::chrono::steady_clock;

// With a third node C orchestrating (source A, target B), B answers NotReady: C's wait hears of it
// through the failure B reports to C, which passes it on to A (whose source side lets the daemon go
// on there), and starts the migration again after 500 ms << min(n - 1, 5); it succeeds once B is
// ready, or, while B stays unready, ends with NotReadyTimeout once `retry_not_ready` has passed.
TEST(RuntimeMigration, ThirdNodeOrchestratorRestartsAfterNotReady) {
    auto gate_at = std::make_shared<std::vector<Clock::time_point>>();
    auto gate_mu = std::make_shared<std::mutex>();
    auto ready_after = std::make_shared<std::atomic<int>>(1);  // refusals before B is ready
    MigrationHooks hooks;
    hooks.readiness_gate = [=] {
        std::lock_guard lock(*gate_mu);
        gate_at->push_back(Clock::now());
        return static_cast<int>(gate_at->size()) > ready_after->load();
    };
    RuntimePair p(0xA1, hooks, {}, 3);
    auto& c = p.runtimes[2];
    auto gates = [&] {
        std::lock_guard lock(*gate_mu);
        return *gate_at;
    };

    // One refusal, then B is ready: the restart comes at least 500 ms after it and succeeds.
    auto kp = test::daemon_keypair(0x48);
    const uint64_t o = kp.origin_hash();
    ASSERT_TRUE(p.runtimes[0]->spawn_kind("bitmap", kp));
    ASSERT_TRUE(p.runtimes[1]->register_migration_target_identity("bitmap", kp, {}, p.nodes[2]->node_id()));
    MigrationOpts unsealed;
    unsealed.transport_identity = false;
    auto handle = c->start_migration_with(o, p.a(), p.b(), unsealed);
    ASSERT_TRUE(handle) << handle.error().to_string();
    auto done = p.wait(*handle, std::chrono::seconds(20));
    ASSERT_TRUE(done) << done.error().to_string();
    auto seen = gates();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_GE(seen[1] - seen[0], std::chrono::milliseconds(500));
    ASSERT_TRUE(
        eventually([&] { return p.runtimes[1]->registry()->contains(o) && !p.runtimes[0]->registry()->contains(o); }));
    EXPECT_EQ(c->migration_phase(o), std::nullopt);

    // B never ready, restarts allowed for 1.2 s: refusals at about 0, 0.5 and 1.5 s (the pauses grow:
    // 500 ms, then 1,000 ms); the one that comes past the limit ends the wait. A keeps the daemon.
    {
        std::lock_guard lock(*gate_mu);
        gate_at->clear();
    }
    ready_after->store(1000);
    auto other = test::daemon_keypair(0x49);
    ASSERT_TRUE(p.runtimes[0]->spawn_kind("bitmap", other));
    ASSERT_TRUE(p.runtimes[1]->register_migration_target_identity("bitmap", other, {}, p.nodes[2]->node_id()));
    MigrationOpts limited = unsealed;
    limited.retry_not_ready = std::chrono::milliseconds(1200);
    auto refused = c->start_migration_with(other.origin_hash(), p.a(), p.b(), limited);
    ASSERT_TRUE(refused);
    const auto waited_from = Clock::now();
    auto r = p.wait(*refused, std::chrono::seconds(20));
    EXPECT_GE(Clock::now() - waited_from, std::chrono::milliseconds(1200));  // not before the limit
    ASSERT_FALSE(r);
    seen = gates();
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(r.error(),
              DaemonRuntimeError::from(MigrationFailureReason::not_ready_timeout(static_cast<uint8_t>(seen.size()))));
    for (size_t i = 1; i < seen.size(); ++i)
        EXPECT_GE(seen[i] - seen[i - 1], not_ready_backoff(static_cast<uint8_t>(i))) << i;
    EXPECT_EQ(c->migration_phase(other.origin_hash()), std::nullopt);
    EXPECT_TRUE(p.runtimes[0]->registry()->contains(other.origin_hash()));
    EXPECT_FALSE(p.runtimes[1]->registry()->contains(other.origin_hash()));
    // A's source side let go of the daemon: deliveries apply there again
    ASSERT_TRUE(
        eventually([&] { return p.runtimes[0]->deliver(other.origin_hash(), test::numbered(0, 1, 0)).has_value(); }));
}

// The first messages are queued, then the send fails (A's session to B carries nothing any more): the
// wait ends with the send's own error, the record is aborted and the daemon stays on A. A restart
// after NotReady whose send fails ends the wait the same way but leaves its record in place.
TEST(RuntimeMigration, AFailedSendAfterQueueingEndsTheWait) {
    {
        RuntimePair p(0xB1);
        auto kp = test::daemon_keypair(0x4A);
        const uint64_t o = kp.origin_hash();
        ASSERT_TRUE(p.runtimes[0]->spawn_kind("bitmap", kp));
        ASSERT_TRUE(p.runtimes[1]->register_migration_target_identity("bitmap", kp, {}, p.a()));
        p.cut_a_to_b();
        auto handle = p.runtimes[0]->start_migration(o, p.a(), p.b());
        ASSERT_TRUE(handle) << handle.error().to_string();  // B is still a peer: queued
        auto r = p.wait(*handle);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(),
                  DaemonRuntimeError::from(MigrationError::state_failed("send_subprotocol failed: not connected")));
        EXPECT_EQ(r.error().to_string(),
                  "migration failed: state operation failed: send_subprotocol failed: not connected");
        EXPECT_EQ(p.runtimes[0]->migration_phase(o), std::nullopt);
        EXPECT_TRUE(p.runtimes[0]->registry()->contains(o));
        EXPECT_TRUE(p.runtimes[0]->deliver(o, test::numbered(0, 1, 0)));
        EXPECT_FALSE(p.runtimes[1]->registry()->contains(o));
        auto link = std::dynamic_pointer_cast<RuntimeMigration>(p.runtimes[0]->migration_link());
        ASSERT_TRUE(link);
        EXPECT_EQ(link->transport()->counters().initial_send_failures.load(), 1u);
        EXPECT_EQ(link->transport()->take_send_failure(o), std::nullopt);  // taken by the one waiter
    }
    {
        // B refuses once (NotReady); when A hears of it, its session to B goes quiet.
        std::shared_ptr<std::function<void()>> cut = std::make_shared<std::function<void()>>();
        MigrationHooks target;
        auto refused = std::make_shared<std::atomic<bool>>(false);
        target.readiness_gate = [refused] { return refused->exchange(true); };
        MigrationHooks source;
        source.failure_observer = [cut](uint64_t, const MigrationFailureReason&) {
            if (*cut) (*cut)();
        };
        RuntimePair p(0xB5, target, source);
        *cut = [&p] { p.cut_a_to_b(); };
        auto kp = test::daemon_keypair(0x4B);
        const uint64_t o = kp.origin_hash();
        ASSERT_TRUE(p.runtimes[0]->spawn_kind("bitmap", kp));
        ASSERT_TRUE(p.runtimes[1]->register_migration_target_identity("bitmap", kp, {}, p.a()));
        MigrationOpts unsealed;
        unsealed.transport_identity = false;
        auto handle = p.runtimes[0]->start_migration_with(o, p.a(), p.b(), unsealed);
        ASSERT_TRUE(handle);
        auto r = p.wait(*handle);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(),
                  "migration failed: state operation failed: send_subprotocol failed: not connected");
        EXPECT_TRUE(refused->load());
        EXPECT_EQ(p.runtimes[0]->migration_phase(o), MigrationPhase::Transfer);  // the restart's record stays
        ASSERT_TRUE(handle->cancel());
        EXPECT_EQ(p.runtimes[0]->migration_phase(o), std::nullopt);
        EXPECT_TRUE(p.runtimes[0]->registry()->contains(o));
        *cut = nullptr;
    }
}

// The target restores and replays, then its answers stop at the cutover (A, source and orchestrator,
// cuts B's session to A as it hands the daemon over): no ActivateAck comes. The wait does not report
// success for a target that never activated: it ends by the node's call deadline, which bounds each
// phase, with the phase, the peer and the likely cause; past cutover the record is left to finish.
TEST(RuntimeMigration, ATargetThatNeverAnswersTheCutoverEndsTheWaitByThePhaseDeadline) {
    auto cut = std::make_shared<std::function<void()>>();
    MigrationHooks source_hooks;
    source_hooks.on_cutover = [cut](uint64_t) {
        if (*cut) (*cut)();
    };
    constexpr auto kDeadline = std::chrono::milliseconds(800);
    RuntimePair p(0xC1, {}, source_hooks, 2, [&](zere::node::ZereNodeConfig& c) {
        c.call_deadline = zere::node::Duration::from_millis(kDeadline.count());
    });
    *cut = [&p] { p.cut_b_to_a(); };
    auto kp = test::daemon_keypair(0x4C);
    const uint64_t o = kp.origin_hash();
    ASSERT_TRUE(p.runtimes[0]->spawn_kind("bitmap", kp));
    ASSERT_TRUE(p.runtimes[1]->register_migration_target_identity("bitmap", kp, {}, p.a()));
    auto handle = p.runtimes[0]->start_migration(o, p.a(), p.b());
    ASSERT_TRUE(handle) << handle.error().to_string();
    const auto from = Clock::now();
    auto r = p.wait(*handle);
    const auto waited = Clock::now() - from;
    ASSERT_FALSE(r) << "a migration whose target never acknowledged the activation was reported a success";
    const std::string text = r.error().to_string();
    EXPECT_NE(text.find(fmt::format("migration of daemon {:#x} stalled in phase Complete: no ActivateAck from the "
                                    "target node {:#x} within 800 ms (likely cause: the target did not acknowledge "
                                    "the activation",
                                    o, p.b())),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("past cutover the migration is not undone"), std::string::npos) << text;
    EXPECT_GE(waited, kDeadline);
    EXPECT_LT(waited, std::chrono::seconds(8));
    EXPECT_EQ(p.runtimes[0]->migration_phase(o), MigrationPhase::Complete);  // left to finish
    EXPECT_FALSE(p.runtimes[0]->registry()->contains(o));                    // the source let the daemon go
}

}  // namespace
}  // namespace qel::compute::migration
