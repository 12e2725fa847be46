// Two and three nodes in one process, started, connected, stopped and restarted, with the intervals
// shortened through the configuration (and the eviction time-out through the test-only build
// setting). Heartbeats, failure and eviction run on the simulated network and a manual clock that the
// tests advance; the tests of the socket's own behaviour (a receive loop blocked on it) run on
// 127.0.0.1.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "runtime/runtime.hpp"
#include "zere/announce/attempt.hpp"
#include "zere/capability/sets.hpp"
#include "zere/connect/connect.hpp"
#include "zere/folds/capability_index.hpp"
#include "zere/folds/folds.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/node/proximity_graph.hpp"

#include "zere/lifecycle/lifecycle_support.hpp"
#include "zere/maintenance/liveness_component.hpp"
#include "zere/node/receive_slots.hpp"
#include "zere/node/routing.hpp"
#include "zere/receive/dispatch_slots.hpp"
#include "zere/support/nodes.hpp"
#include "zere/support/sim_mesh.hpp"

namespace qel::zere::node {
namespace {

using namespace std::chrono_literals;
using test::eventually;

// Counts the events delivered to the slot it is installed in.
struct CountingHandler final : SubprotocolHandler {
    std::atomic<int> events{0};
    void handle(const InboundEvent&) override { events.fetch_add(1); }
};

class Mesh : public ::testing::Test {
protected:
    static constexpr auto kHeartbeat = 100ms;

    // A node on 127.0.0.1 and the system clock, or (`simulated`) on the simulated network and the
    // manual clock.
    std::shared_ptr<ZereNode> make(uint8_t seed_byte, Duration heartbeat = Duration::from_millis(100),
                                   bool simulated = false) {
        BuildHooks hooks;
        hooks.eviction_timeout = Duration::from_secs(2);
        std::shared_ptr<rt::NodeClock> clock = rt::system_node_clock();
        if (simulated) {
            hooks = sim_.hooks(std::move(hooks));
            clock = sim_.clock;
        }
        return test::make_seeded_node(
            seed_byte, rt_->handle(),
            [&](ZereNodeConfig& cfg) {
            cfg.heartbeat_interval = heartbeat;
            cfg.session_timeout = Duration::from_secs(1);  // failed after 3 misses and 1 s of silence
            cfg.handshake_timeout = Duration::from_secs(3);
            if (simulated) cfg.bind_addr = sim_.next_addr();
            },
            clock, std::move(hooks));
    }
    std::shared_ptr<ZereNode> make_sim(uint8_t seed_byte) { return make(seed_byte, Duration::from_millis(100), true); }
    // Moves the manual clock a heartbeat at a time until `pred` holds (at most 10 s of node time).
    bool advance_until(const std::function<bool()>& pred) { return sim_.advance_until(pred, kHeartbeat, 10s); }

    // `acceptor` (not started) accepts the handshake that `initiator` (started or not) sends.
    void pair(const std::shared_ptr<ZereNode>& acceptor, const std::shared_ptr<ZereNode>& initiator) {
        SocketAddr seen;
        ASSERT_TRUE(test::pair_through(rt_->handle(), *acceptor, *initiator, acceptor->local_addr(), &seen));
        EXPECT_EQ(seen, initiator->local_addr());
    }

    static std::optional<peers::PeerLivenessEntry> entry(const ZereNode& on, const ZereNode& of) {
        return on.liveness()->peer_liveness->entries().get(of.node_id());
    }
    static uint64_t sightings(const ZereNode& on, uint64_t of) {
        auto e = on.liveness()->peer_liveness->entries().get(of);
        return e ? e->sightings : 0;
    }
    static peers::PeerState state(const ZereNode& on, uint64_t of) {
        return on.liveness()->peer_liveness->state_of(of);
    }
    static std::optional<SocketAddr> route(const ZereNode& on, uint64_t to) {
        return on.routing()->routing_table->best_route(to);
    }
    static bool in_peer_tables(const ZereNode& on, uint64_t node, const SocketAddr& addr) {
        const auto& p = *on.peers();
        bool in_sessions = false;
        p.session_index->for_each([&](const uint64_t&, const uint64_t& n) { in_sessions |= n == node; });
        return p.peers->contains(node) || p.peer_addrs->contains(node) || p.addr_index->contains(addr) || in_sessions;
    }

    void shut(ZereNode& n) { ASSERT_TRUE(rt::block_on(rt_->handle(), shutdown(n))); }

    std::shared_ptr<rt::Runtime> rt_ = test::make_runtime(4);
    zere::test::SimMesh sim_{rt_->handle()};
};

TEST_F(Mesh, TwoNodesAcceptBeforeStartThenHeartbeatAndRefuseReplayedAndTamperedPackets) {
    auto a = make_sim(1);
    auto b = make_sim(2);
    pair(a, b);  // both before start
    ASSERT_TRUE(a->peers()->peers->contains(b->node_id()));
    ASSERT_TRUE(b->peers()->peers->contains(a->node_id()));

    auto handler = std::make_shared<CountingHandler>();
    a->dispatch()->handler_slot_0f00->install(handler);
    start_arc(a);  // b stays unstarted for now: no heartbeat of b's moves a's replay window

    // Sealed packets of b's session, sent as b would. More than a window's worth (1024) lie between
    // the first and the last, so a window moved by the last would refuse the first.
    auto session = b->peers()->peers->get(a->node_id())->session;
    const Bytes event = Bytes::copy_from(std::string_view("ping"));
    auto build = [&](uint64_t seq) {
        auto builder = session->pool().acquire();
        return *builder->build_subprotocol(0x0F00, seq, std::span<const Bytes>(&event, 1), 0, 0x0F00);
    };
    const Bytes first = build(1);
    for (uint64_t s = 2; s < 1100; ++s) (void)build(s);
    const Bytes last = build(1100);
    std::vector<uint8_t> bad(last.data(), last.data() + last.size());
    bad.back() ^= 0x01;  // the tag no longer verifies

    auto send = [&](const Bytes& datagram) {
        ASSERT_TRUE(rt::block_on(rt_->handle(), b->routing()->transport->send_to(datagram, a->local_addr())));
    };
    const auto refused_before = a->receive()->counters.sealed_refused.load();
    send(Bytes(std::move(bad)));
    ASSERT_TRUE(eventually([&] { return a->receive()->counters.sealed_refused.load() == refused_before + 1; }));
    send(first);  // still inside the window: the tampered packet left it unchanged
    ASSERT_TRUE(eventually([&] { return handler->events.load() == 1; }));
    send(first);  // replayed
    ASSERT_TRUE(eventually([&] { return a->receive()->counters.sealed_refused.load() == refused_before + 2; }));
    send(last);
    ASSERT_TRUE(eventually([&] { return handler->events.load() == 2; }));
    EXPECT_EQ(a->receive()->counters.sealed_refused.load(), refused_before + 2);

    // Heartbeats both ways raise the sightings and keep the direct routes.
    start_arc(b);
    const uint64_t on_a = sightings(*a, b->node_id());
    const uint64_t on_b = sightings(*b, a->node_id());
    ASSERT_TRUE(advance_until(
        [&] { return sightings(*a, b->node_id()) >= on_a + 3 && sightings(*b, a->node_id()) >= on_b + 3; }));
    EXPECT_EQ(route(*a, b->node_id()), b->local_addr());
    EXPECT_EQ(route(*b, a->node_id()), a->local_addr());
    EXPECT_EQ(state(*a, b->node_id()), peers::PeerState::Alive);

    shut(*a);
    shut(*b);
}

TEST_F(Mesh, ThreeNodesFailEvictAndRecoverAStoppedNode) {
    auto a = make_sim(11);
    auto b = make_sim(12);
    auto c = make_sim(13);
    const uint64_t c_id = c->node_id();
    pair(a, b);  // before start
    start_arc(a);
    start_arc(b);
    pair(c, a);  // connect after start against an accepting node
    pair(c, b);
    start_arc(c);

    const std::vector<std::shared_ptr<ZereNode>> all{a, b, c};
    std::vector<uint64_t> before;
    for (const auto& x : all)
        for (const auto& y : all)
            if (x != y) before.push_back(sightings(*x, y->node_id()));
    ASSERT_TRUE(advance_until([&] {
        size_t i = 0;
        for (const auto& x : all)
            for (const auto& y : all)
                if (x != y && sightings(*x, y->node_id()) < before[i++] + 3) return false;
        return true;
    }));
    for (const auto& x : {a, b}) EXPECT_EQ(route(*x, c_id), c->local_addr());

    // c stops: shut down and gone, its socket closed.
    const SocketAddr c_addr = c->local_addr();
    shut(*c);
    c.reset();

    // Declared failed on each other node: routes unusable, the hook's purge done (the graph edge to c).
    ASSERT_TRUE(advance_until(
        [&] { return state(*a, c_id) == peers::PeerState::Failed && state(*b, c_id) == peers::PeerState::Failed; }));
    for (const auto& x : {a, b}) {
        EXPECT_FALSE(route(*x, c_id));
        const auto& graph = *x->peers()->proximity_graph;
        // The edge is the failure hook's last step, which may still be running when the state shows.
        EXPECT_TRUE(eventually([&] {
            return !graph.edges().contains({proximity::node_key(x->node_id()), proximity::node_key(c_id)});
        }));
    }
    // Then evicted from the peer tables, its liveness entry with it, never recovered meanwhile.
    ASSERT_TRUE(advance_until([&] { return !in_peer_tables(*a, c_id, c_addr) && !in_peer_tables(*b, c_id, c_addr); }));
    for (const auto& x : {a, b}) {
        EXPECT_TRUE(eventually([&] { return !x->liveness()->peer_liveness->entries().contains(c_id); }));
        EXPECT_EQ(x->liveness()->peer_liveness->recoveries(), 0u);
        EXPECT_TRUE(x->peers()->peers->contains(x == a ? b->node_id() : a->node_id())) << "the live peer stays";
    }

    // Restarted with the same seed and connected to while it accepts: a fresh entry on both.
    auto c2 = make_sim(13);
    ASSERT_EQ(c2->node_id(), c_id);
    pair(c2, a);
    pair(c2, b);
    start_arc(c2);
    for (const auto& x : {a, b}) {
        auto e = x->liveness()->peer_liveness->entries().get(c_id);
        ASSERT_TRUE(e);
        EXPECT_FALSE(e->withdrawn);
        EXPECT_EQ(e->generation, 0u);  // made afresh, never failed nor recovered
        EXPECT_EQ(route(*x, c_id), c2->local_addr());
    }
    const uint64_t heard = sightings(*a, c_id);
    ASSERT_TRUE(advance_until([&] { return sightings(*a, c_id) >= heard + 3; }));
    EXPECT_EQ(state(*a, c_id), peers::PeerState::Alive);

    shut(*c2);
    shut(*b);
    shut(*a);
}

// A silent peer is failed at its session time-out counted from the last packet heard from it, a data
// packet between heartbeats as well, and leaves the index then: not at the heartbeat pass that first
// counts the packet, nor at the pass after the time-out. The clock moves 10 ms a step, so the verdict
// is seen within a step of its instant; the packet comes 20 ms after a pass of a's.
TEST_F(Mesh, ASilentPeerFailsAndLeavesTheIndexAtItsSessionTimeOutAfterTheLastPacketHeard) {
    constexpr auto kStep = 10ms;
    constexpr uint64_t kTimeout_ns = 1'000'000'000;  // the fixture's session time-out
    auto a = make_sim(41);
    auto b = make_sim(42);
    const uint64_t b_id = b->node_id();
    pair(a, b);
    start_arc(a);
    start_arc(b);
    capability::CapabilitySet set;
    set.add_tag(*capability::Tag::parse("silent:test"));
    auto announced = sim_.run(*rt_, announce::announce_capabilities(b->announce(), set));
    ASSERT_TRUE(announced && *announced);
    const auto& index = *a->folds()->capability_index;
    ASSERT_TRUE(advance_until([&] { return !folds::CapabilityIndex::entries_of(index, b_id).empty(); }));
    const uint64_t heard = sightings(*a, b_id);
    ASSERT_TRUE(advance_until([&] { return sightings(*a, b_id) >= heard + 3; }));

    // a's pass sends b a heartbeat: b counts it at the instant of the pass.
    const auto& b_heard = b->receive()->counters.heartbeats_accepted;
    const uint64_t beats = b_heard.load();
    ASSERT_TRUE(sim_.advance_until([&] { return b_heard.load() > beats; }, kStep, 1s));
    sim_.step(2 * kStep);
    auto session = b->peers()->peers->get(a->node_id())->session;
    const auto a_session = a->peers()->peers->get(b_id)->session;
    const uint64_t accepted = a_session->packets_accepted();
    const Bytes event = Bytes::copy_from(std::string_view("last"));
    auto built = session->pool().acquire()->build_subprotocol(0x0F00, 1, std::span<const Bytes>(&event, 1), 0, 0x0F00);
    ASSERT_TRUE(built);
    const uint64_t last_ns = sim_.clock->monotonic_ns();
    ASSERT_TRUE(rt::block_on(rt_->handle(), b->routing()->transport->send_to(*built, a->local_addr())));
    ASSERT_TRUE(eventually([&] { return a_session->packets_accepted() > accepted; }));
    sim_.net->cut({a->local_addr()}, {b->local_addr()});

    ASSERT_TRUE(sim_.advance_until([&] { return state(*a, b_id) == peers::PeerState::Failed; }, kStep, 3s));
    const uint64_t seen_ns = sim_.clock->monotonic_ns() - last_ns;
    EXPECT_GE(seen_ns, kTimeout_ns) << "failed before its session time-out";
    EXPECT_LE(seen_ns, kTimeout_ns + std::chrono::nanoseconds(kStep).count())
        << "failed " << seen_ns / 1'000'000 << " ms after the last packet heard";
    // The failure took its entries out of the index with it (the hook may still be running).
    EXPECT_TRUE(eventually([&] { return folds::CapabilityIndex::entries_of(index, b_id).empty(); }));
    shut(*b);
    shut(*a);
}

TEST_F(Mesh, StartDuringAcceptBacksOffAndAcceptAfterStartIsRefused) {
    auto a = make(21);
    auto b = make(22);
    auto accepted = rt::spawn(rt_->handle(), connect::accept(*a, b->node_id()));
    ASSERT_TRUE(eventually([&] { return a->lifecycle()->pending_accepts->load() == 1; }));
    start(*a);
    EXPECT_FALSE(a->lifecycle()->started->load());
    {
        std::lock_guard lock(a->lifecycle()->task_handles->lock);
        EXPECT_TRUE(a->lifecycle()->task_handles->handles.empty());
    }
    auto connected =
        rt::block_on(rt_->handle(), connect::connect(*b, a->local_addr(), test::static_key_of(*a), a->node_id()));
    ASSERT_TRUE(connected && *connected);
    auto from = accepted.join_blocking();
    ASSERT_TRUE(from && *from) << (from && !*from ? (*from).error().to_string() : "");
    EXPECT_EQ(a->lifecycle()->pending_accepts->load(), 0u);

    start(*a);
    EXPECT_TRUE(a->lifecycle()->started->load());
    auto refused = rt::block_on(rt_->handle(), connect::accept(*a, b->node_id()));
    ASSERT_TRUE(refused);
    ASSERT_FALSE(*refused);
    EXPECT_EQ(refused->error().kind, NodeError::Kind::Fatal);
    EXPECT_EQ(refused->error().message, connect::kAcceptAfterStartText);
    EXPECT_EQ(a->lifecycle()->pending_accepts->load(), 0u);

    shut(*a);
    shut(*b);
}

TEST_F(Mesh, ShutdownReturnsWithinAHeartbeatIntervalWithTheReceiveLoopBlockedThenAgainAtOnce) {
    // A long interval: the heartbeat loop sleeps, and nothing arrives for the receive loop to read.
    auto a = make(31, Duration::from_secs(30));
    start_arc(a);
    const auto t0 = std::chrono::steady_clock::now();
    shut(*a);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
    EXPECT_FALSE(a->routing()->router->running());
    {
        std::lock_guard lock(a->lifecycle()->task_handles->lock);
        EXPECT_TRUE(a->lifecycle()->task_handles->handles.empty());
    }
    const auto t1 = std::chrono::steady_clock::now();
    shut(*a);
    EXPECT_LT(std::chrono::steady_clock::now() - t1, 30s);
}

// Nodes built without a runtime run on the process's shared one: both get the same runtime, which
// carries a handshake between them and their start and shutdown like a runtime of their own.
TEST(SharedRuntime, NodesBuiltWithoutARuntimeShareTheProcessRuntime) {
    auto a = test::make_seeded_node(41, {});
    auto b = test::make_seeded_node(42, {});
    ASSERT_TRUE(a && b);
    const rt::RuntimeHandle shared = a->runtime();
    ASSERT_TRUE(shared.is_running());
    EXPECT_EQ(shared.core(), b->runtime().core());
    EXPECT_EQ(shared.core(), rt::shared_runtime()->core());

    ASSERT_TRUE(test::pair_through(shared, *b, *a, b->local_addr()));

    start_arc(a);
    start_arc(b);
    EXPECT_TRUE(a->routing()->router->running());
    for (const auto& n : {a, b}) ASSERT_TRUE(rt::block_on(shared, shutdown(*n)));
    EXPECT_FALSE(a->routing()->router->running());
    EXPECT_TRUE(shared.is_running());  // the shared runtime outlives its nodes
}

}  // namespace
}  // namespace qel::zere::node
