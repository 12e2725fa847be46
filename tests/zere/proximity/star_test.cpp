// A star of real nodes on loopback: members joined to one hub only hear each other's pingwaves through
// the hub's forwards.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "runtime/node_clock.hpp"
#include "support/node_pair.hpp"
#include "support/wait.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/node/proximity_graph.hpp"
#include "zere/node/routing.hpp"
#include "zere/peers/peers.hpp"
#include "zere/proximity/burst.hpp"

namespace qel::zere::proximity {
namespace {

using namespace std::chrono_literals;
using Node = std::shared_ptr<node::ZereNode>;

// The members' pingwaves reach the hub a few milliseconds apart, so it holds their forwards; with
// hour-long heartbeats no other pingwave follows them, and only the hold's timer on the node clock can
// send what is held. Every member hears every other member's newest pingwave, round after round; a hub
// that kept a hold past its window, or lost what it held, leaves members unknown or behind.
TEST(PingwaveStar, EveryMemberHearsEveryOtherThroughTheHub) {
    auto runtime = node::test::make_runtime(4);
    auto clock = std::make_shared<rt::ManualClock>();
    auto make = [&](uint8_t seed) {
        return node::test::make_steady_node(node::test::seeded_keypair(seed), runtime->handle(), clock);
    };
    constexpr uint8_t kMembers = 8;
    const Node hub = make(0x40);
    ASSERT_TRUE(hub);
    std::vector<Node> members;
    for (uint8_t i = 0; i < kMembers; ++i) {
        members.push_back(make(static_cast<uint8_t>(0x41 + i)));
        ASSERT_TRUE(members.back());
        ASSERT_TRUE(node::test::pair_nodes(*runtime, *hub, *members.back()));
    }
    node::start_arc(hub);
    for (const Node& m : members) node::start_arc(m);

    // Whether `listener` has heard `origin`'s pingwave of at least `sequence`.
    auto heard = [](const Node& listener, const Node& origin, uint64_t sequence) {
        const auto n = listener->peers()->proximity_graph->nodes().get(node_key(origin->node_id()));
        return n && n->max_sequence >= sequence;
    };
    // The newest pingwave each member has built.
    auto built = [&] {
        std::vector<uint64_t> out;
        for (const Node& m : members) out.push_back(m->peers()->proximity_graph->counters().built.load());
        return out;
    };
    auto all_heard = [&](const std::vector<uint64_t>& sequences) {
        for (size_t i = 0; i < members.size(); ++i)
            for (size_t j = 0; j < members.size(); ++j)
                if (i != j && !heard(members[j], members[i], sequences[i])) return false;
        return true;
    };
    auto inputs = [](const node::ZereNode& m) {
        PingwaveBurstInputs in;
        in.graph = m.peers()->proximity_graph;
        in.transport = m.routing()->transport;
        in.peers = m.peers()->peers;
        in.clock = m.clock();
        return in;
    };
    const uint64_t forwarded_before = hub->peers()->proximity_graph->counters().forwarded.load();
    for (int round = 0; round < 3; ++round) {
        // Each member's own pingwave, as its heartbeat sends it, 5 ms of node time after the one before.
        for (const Node& m : members) {
            ASSERT_EQ(rt::block_on(runtime->handle(), send_pingwave_round(inputs(*m))), 1u);
            clock->advance(5ms);
        }
        const auto sequences = built();
        EXPECT_TRUE(qel::test::eventually_advancing(
            *clock, [&] { return all_heard(sequences); }, 10s))
            << "round " << round << ": not every member heard every other";
    }
    EXPECT_GE(hub->peers()->proximity_graph->counters().forwarded.load() - forwarded_before, 3u * kMembers);
    for (const Node& m : members) (void)rt::block_on(runtime->handle(), node::shutdown(*m));
    (void)rt::block_on(runtime->handle(), node::shutdown(*hub));
    runtime->shutdown();
}

// Each node of a mesh forwards every pingwave it hears once to each of its peers, so a node's own
// pingwave at every heartbeat of a short heartbeat made a fleet's sockets carry little else. With a
// 1 s heartbeat and a 30 s session time-out, a node's heartbeat passes send its own pingwave once every
// 5 s; with a session time-out of 2 s, every 2 s.
TEST(PingwavePeriod, AShortHeartbeatSendsTheNodesOwnPingwaveOnlyEveryFewSeconds) {
    struct Case {
        uint64_t session_timeout_s;
        uint64_t expected;  // pingwaves the hub builds in its first 12 passes
    };
    for (const Case c : {Case{30, 3}, Case{2, 6}}) {
        SCOPED_TRACE("session time-out " + std::to_string(c.session_timeout_s) + " s");
        auto runtime = node::test::make_runtime(2);
        auto clock = std::make_shared<rt::ManualClock>();
        auto tweak = [&](node::ZereNodeConfig& cfg) {
            cfg.heartbeat_interval = node::Duration::from_secs(1);
            cfg.session_timeout = node::Duration::from_secs(c.session_timeout_s);
            cfg.session_refresh_interval = node::Duration::max();  // no bursts: only the passes' pingwaves
        };
        const Node hub =
            node::test::make_steady_node(node::test::seeded_keypair(0x50), runtime->handle(), clock, tweak);
        const Node member =
            node::test::make_steady_node(node::test::seeded_keypair(0x51), runtime->handle(), clock, tweak);
        ASSERT_TRUE(hub && member);
        ASSERT_TRUE(node::test::pair_nodes(*runtime, *hub, *member));
        node::start_arc(member);
        node::start_arc(hub);
        const auto session = member->peers()->peers->get(hub->node_id());
        ASSERT_TRUE(session && session->session);
        const auto built = [&] { return hub->peers()->proximity_graph->counters().built.load(); };
        // Twelve passes of the hub, each seen by its heartbeat reaching the member.
        for (int pass = 0; pass < 12; ++pass) {
            const uint64_t heard = session->session->packets_accepted();
            clock->advance(1s);
            ASSERT_TRUE(qel::test::eventually([&] { return session->session->packets_accepted() > heard; }, 10s))
                << "pass " << pass << " sent no heartbeat";
        }
        // A pass builds its pingwave after its heartbeats; the clock stands, so no later pass runs.
        (void)qel::test::eventually([&] { return built() >= c.expected; }, 2s);
        EXPECT_EQ(built(), c.expected);
        (void)rt::block_on(runtime->handle(), node::shutdown(*member));
        (void)rt::block_on(runtime->handle(), node::shutdown(*hub));
        runtime->shutdown();
    }
}

}  // namespace
}  // namespace qel::zere::proximity
