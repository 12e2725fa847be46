// A responder installs the session of a first handshake as soon as it answers. When the answer comes
// too late for the initiator (a slow path, a loaded machine), the initiator's attempt has given up and
// the responder holds a session nobody else holds. The initiator's next dial replaces that session at
// once: nothing ever came on it, so there is nothing to probe before the new one is taken. A session
// that carried the peer's packets is given up for the new one on the initiator's word on it. On the
// simulated network and the manual clock.

#include <gtest/gtest.h>

#include <chrono>

#include "runtime/runtime.hpp"
#include "zere/connect/routed_handshake.hpp"
#include "zere/node/node.hpp"
#include "zere/node/receive_slots.hpp"
#include "zere/peers/peers.hpp"

#include "support/node_pair.hpp"
#include "zere/support/nodes.hpp"
#include "zere/support/sim_mesh.hpp"
#include "zere/support/sim_nodes_test.hpp"

namespace qel::zere::peers {
namespace {

using namespace std::chrono_literals;
using node::Duration;

class UnusedSession : public zere::test::SimNodesTest {
protected:
    // Hour-long heartbeats and time-outs: only the handshakes move anything.
    Node make(uint8_t seed_byte) {
        return make_node(seed_byte,
                         [](node::ZereNodeConfig& cfg) { cfg.handshake_timeout = Duration::from_millis(300); });
    }

    static uint64_t session_of(const node::ZereNode& on, uint64_t peer) {
        return on.peers()->peers->with(peer, [](const PeerInfo& p) { return p.session_id(); }).value_or(0);
    }
    static bool paired(const node::ZereNode& x, const node::ZereNode& y) {
        const uint64_t s = session_of(x, y.node_id());
        return s != 0 && s == session_of(y, x.node_id());
    }
    // One routed handshake of `a` straight to `b` (as a re-dial makes it), with its retries.
    bool dial(const Node& a, const Node& b) {
        auto r = sim_.run(
            *rt_, connect::connect_via_with_retries(*a, b->local_addr(), node::test::static_key_of(*b), b->node_id()),
            1ms);
        return r && *r;
    }
};

TEST_F(UnusedSession, ADialAfterAnAnswerThatCameTooLateReplacesTheSessionNobodyTookAtOnce) {
    auto a = make(0x71);
    auto b = make(0x72);
    ASSERT_TRUE(a && b);
    for (const Node& n : {a, b}) node::start_arc(n);

    // b's answers reach a only after a's attempt gave up (300 ms): b holds the session, a none.
    sim_.net->set_link(b->local_addr(), a->local_addr(), SimLinkProfile{.delay = 1s});
    auto late =
        sim_.run(*rt_, connect::connect_via(*a, b->local_addr(), node::test::static_key_of(*b), b->node_id()), 1ms);
    ASSERT_TRUE(late && !*late) << "the attempt should have timed out";
    sim_.net->set_link(b->local_addr(), a->local_addr(), SimLinkProfile{});
    sim_.step(1500ms);  // the late answer lands and is dropped
    const uint64_t unused = session_of(*b, a->node_id());
    ASSERT_NE(unused, 0u);
    ASSERT_EQ(session_of(*a, b->node_id()), 0u);

    ASSERT_TRUE(dial(a, b));
    // Within a few milliseconds of the dial, not after a probe of the session nobody holds.
    for (int i = 0; i < 5 && !paired(*a, *b); ++i) sim_.step(10ms);
    EXPECT_TRUE(paired(*a, *b)) << "b still holds " << std::hex << session_of(*b, a->node_id()) << ", a "
                                << session_of(*a, b->node_id());
    EXPECT_NE(session_of(*b, a->node_id()), unused);

    // A session that carried a's packets is not given up unproven: b holds the new one aside, and
    // takes it on a's word on the old one (its session-moved notice), as soon as that lands.
    const uint64_t used = session_of(*b, a->node_id());
    ASSERT_TRUE(dial(a, b));
    for (int i = 0; i < 5 && !paired(*a, *b); ++i) sim_.step(10ms);
    EXPECT_TRUE(paired(*a, *b));
    EXPECT_NE(session_of(*b, a->node_id()), used);
    EXPECT_EQ(b->receive()->counters.sessions_vouched.load(), 1u);
}

}  // namespace
}  // namespace qel::zere::peers
