// A reliable stream of this node's that gave up fails its peer only when the peer is silent too. A peer
// heard on its session a heartbeat ago is alive: the path lost the stream's packets (a relay too busy
// to pass them), and failing the peer would take it out of the index until its next heartbeat, at both
// ends of the pair at once. Two nodes on the simulated network and the manual clock, heartbeats every
// second; the give-up is told through the node's own board of give-ups, as the stream senders tell it.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "runtime/runtime.hpp"
#include "zere/connect/connect.hpp"
#include "zere/maintenance/give_up.hpp"
#include "zere/maintenance/probe.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/peers/peer_lives.hpp"
#include "zere/peers/peers.hpp"
#include "zere/peers/stream_give_ups.hpp"

#include "support/node_pair.hpp"
#include "zere/support/nodes.hpp"
#include "zere/support/sim_mesh.hpp"

namespace qel::zere::maintenance {
namespace give_up_test {

using namespace std::chrono_literals;
using node::Duration;
using Node = std::shared_ptr<node::ZereNode>;

class GiveUp : public ::testing::Test {
protected:
    void TearDown() override {
        for (auto& n : nodes_) (void)rt::block_on(rt_->handle(), node::shutdown(*n));
    }

    Node make(uint8_t seed_byte) {
        auto n = node::test::make_seeded_node(
            seed_byte, rt_->handle(),
            [&](node::ZereNodeConfig& cfg) {
            cfg.heartbeat_interval = Duration::from_secs(1);
            cfg.session_timeout = Duration::from_secs(3600);
            cfg.bind_addr = sim_.next_addr();
            },
            sim_.clock, sim_.hooks());
        if (n) nodes_.push_back(n);
        return n;
    }

    std::shared_ptr<rt::Runtime> rt_ = node::test::make_runtime(4);
    zere::test::SimMesh sim_{rt_->handle()};
    std::vector<Node> nodes_;
};

// Rows: the peer heard a heartbeat before the give-up, or cut off for longer than the bound (its
// heartbeats no longer arrive). Only the second fails it, with the stream's text.
TEST_F(GiveUp, AStreamGiveUpFailsThePeerOnlyWhenItsSessionIsSilentToo) {
    struct Row {
        const char* what;
        bool cut;
        peers::PeerState want;
    };
    const Row rows[] = {{"heard a heartbeat ago", false, peers::PeerState::Alive},
                        {"silent past the bound", true, peers::PeerState::Failed}};
    uint8_t seed = 0x71;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto a = make(seed++);
        auto b = make(seed++);
        ASSERT_TRUE(a && b);
        for (const Node& n : {a, b}) node::start_arc(n);
        auto r =
            sim_.run(*rt_, connect::connect(*a, b->local_addr(), node::test::static_key_of(*b), b->node_id()), 1ms);
        ASSERT_TRUE(r && *r);
        if (row.cut) sim_.net->cut({a->local_addr()}, {b->local_addr()});
        // Three heartbeat intervals: b's heartbeats reach a unless cut.
        for (int i = 0; i < 30; ++i) sim_.step(100ms);
        a->peers()->stream_give_ups->notify(
            {b->node_id(), 9, peers::GaveUpSide::Local, "no acknowledgement progress for 10000 ms"});
        const auto& board = *a->peers()->peer_lives;
        EXPECT_EQ(board.state_of(b->node_id()), row.want);
        if (row.want == peers::PeerState::Failed) {
            const auto text = board.failure_of(b->node_id()).value_or("");
            EXPECT_NE(text.find("its reliable stream 9 gave up"), std::string::npos) << text;
        }
        sim_.net->heal_all();
    }
}

// The bound follows the heartbeat interval: never shorter than the probe's own test of a silent peer,
// never longer than the stream's give-up silence.
TEST_F(GiveUp, TheAliveBoundFollowsTheHeartbeatWithinTheProbeAndTheGiveUpSilence) {
    constexpr uint64_t kWatch = kProbeQuiet_ns + kProbeBound_ns;
    const struct {
        Duration heartbeat;
        uint64_t want_ns;
    } rows[] = {{Duration::from_millis(100), kWatch},        {Duration::from_secs(1), kWatch},
                {Duration::from_secs(3), 6'000'000'000},     {Duration::from_secs(5), 10'000'000'000},
                {Duration::from_secs(3600), 10'000'000'000}, {Duration::max(), 10'000'000'000}};
    for (const auto& row : rows) EXPECT_EQ(give_up_alive_bound_ns(row.heartbeat), row.want_ns);
}

}  // namespace give_up_test
}  // namespace qel::zere::maintenance
