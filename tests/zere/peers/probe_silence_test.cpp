// The liveness probe counts a waited-on peer's silence from the later of its session's last
// authenticated packet and the session's installation: nothing can come on a session before it
// exists, so a session dialled after the probe fell asleep is given the whole quiet time and the
// probes' bound from its installation, not from the probe's last turn. A peer silent on a session it
// has had for longer is failed within the usual bound. The probe's turns are driven here one by one,
// on the simulated network and the manual clock, on a node whose own probe does not run.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "runtime/runtime.hpp"
#include "zere/connect/connect.hpp"
#include "zere/maintenance/liveness_component.hpp"
#include "zere/maintenance/probe.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/node/routing.hpp"
#include "zere/peers/peer_lives.hpp"
#include "zere/peers/peers.hpp"

#include "support/node_pair.hpp"
#include "zere/support/nodes.hpp"
#include "zere/support/sim_mesh.hpp"
#include "zere/support/sim_nodes_test.hpp"

namespace qel::zere::peers {
namespace {

using namespace std::chrono_literals;
using node::Duration;

class ProbeSilence : public zere::test::SimNodesTest {
protected:
    // `a` turns no heartbeats (so no probe of its own runs: the test turns it); `b` keeps its peers.
    Node make(uint8_t seed_byte, bool heartbeats) {
        return make_node(seed_byte, [&](node::ZereNodeConfig& cfg) {
            if (!heartbeats) cfg.heartbeat_interval = Duration::max();
        });
    }

    maintenance::ProbeParts probe_parts(const node::ZereNode& n) const {
        maintenance::ProbeParts p;
        p.shutdown = n.lifecycle()->shutdown();
        p.clock = n.clock();
        p.transport = n.routing()->transport;
        p.peers = n.peers();
        p.liveness = n.liveness()->peer_liveness;
        return p;
    }

    // `a` whose probe the test turns and `b` that keeps its peers, both started; `table` as the
    // probe's loop begins.
    struct Watch {
        Node a, b;
        maintenance::ProbeParts parts;
        maintenance::ProbeTable table;
    };
    std::optional<Watch> watch(uint8_t& seed) {
        Watch w{make(seed++, false), make(seed++, true), {}, {}};
        if (!w.a || !w.b) return std::nullopt;
        for (const Node& n : {w.a, w.b}) node::start_arc(n);
        w.parts = probe_parts(*w.a);
        w.table.last_turn_ns = sim_.clock->monotonic_ns();
        return w;
    }
    // `from` dials `to` on the simulated network.
    bool dial(const Node& from, const Node& to) {
        auto r = sim_.run(
            *rt_, connect::connect(*from, to->local_addr(), node::test::static_key_of(*to), to->node_id()), 1ms);
        return r && *r;
    }

    // Moves the clock by one probe tick and turns the probe at that instant.
    void tick(const maintenance::ProbeParts& parts, maintenance::ProbeTable& table) {
        sim_.step(std::chrono::nanoseconds(maintenance::kProbeTick_ns));
        rt::block_on(rt_->handle(), maintenance::probe_turn(parts, table));
    }

    // Ticks until `peer` is failed on `on`, at most `limit`; the failure's instant, or 0.
    uint64_t tick_until_failed(const maintenance::ProbeParts& parts, maintenance::ProbeTable& table,
                               const node::ZereNode& on, uint64_t peer, std::chrono::nanoseconds limit) {
        const uint64_t end = sim_.clock->monotonic_ns() + static_cast<uint64_t>(limit.count());
        while (sim_.clock->monotonic_ns() < end) {
            tick(parts, table);
            if (auto failed = on.peers()->peer_lives->record_of(peer)) return failed->at_ns;
        }
        return 0;
    }
};

constexpr uint64_t kWatchBound_ns = maintenance::kProbeQuiet_ns + maintenance::kProbeBound_ns;

// Rows: the probe asleep (nobody waited) for a while before the session was dialled, or turning all
// along over an older session of the same peer. Either way the new session's silence counts from its
// installation: the peer is not failed before the quiet time and the bound have passed since then, and
// is failed within a tick or two after.
TEST_F(ProbeSilence, ASessionDialledAfterTheProbesLastTurnIsSilentOnlyFromItsInstallation) {
    struct Row {
        const char* what;
        bool older_session;  // a's probe saw an older session of b before this one
    };
    const Row rows[] = {{"first session after an idle probe", false}, {"a session that replaced one", true}};
    uint8_t seed = 0x61;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto w = watch(seed);
        ASSERT_TRUE(w);
        const Node a = w->a, b = w->b;
        const auto& parts = w->parts;
        auto& table = w->table;
        auto dial = [&] { ASSERT_TRUE(this->dial(a, b)); };
        std::optional<PeerLives::Interest> wait;
        if (row.older_session) {
            dial();
            wait.emplace(PeerLives::interest(a->peers()->peer_lives, b->node_id()));
            tick(parts, table);  // the probe sees b's first session
            ASSERT_TRUE(table.peers.count(b->node_id()));
        }
        // Five seconds: the probe asleep (nobody waits) or turning with b heard on its first session.
        for (int i = 0; i < 50; ++i) {
            sim_.step(100ms);
            if (row.older_session) rt::block_on(rt_->handle(), maintenance::probe_turn(parts, table));
        }
        dial();
        const uint64_t installed = sim_.clock->monotonic_ns();
        // From now on b says nothing to a: the silence the probe must count.
        sim_.net->cut({a->local_addr()}, {b->local_addr()});
        if (!wait) wait.emplace(PeerLives::interest(a->peers()->peer_lives, b->node_id()));
        rt::block_on(rt_->handle(), maintenance::probe_turn(parts, table));
        const uint64_t failed_at = tick_until_failed(parts, table, *a, b->node_id(), 4s);
        ASSERT_NE(failed_at, 0u) << "a silent peer was never failed";
        EXPECT_GE(failed_at - installed, kWatchBound_ns) << "silence counted from before the session existed";
        EXPECT_LE(failed_at - installed, kWatchBound_ns + 2 * maintenance::kProbeTick_ns);
        sim_.net->heal_all();
    }
}

// A node that stalls (its process or machine starved) while it probes a peer cannot read the answers
// that come meanwhile. Here a's probe turns while b is cut off, long enough to start probing, then
// does not turn for two seconds (the stall), the link healing as the stall ends: the silence a counts
// must not include its own stall. Rows: b alive (answers once a reads again: never failed), b dead (the
// link stays cut: failed within the bound, counted without the stall).
TEST_F(ProbeSilence, AStallOfThisNodeIsNotItsPeersSilence) {
    struct Row {
        const char* what;
        bool alive;
    };
    const Row rows[] = {{"peer alive", true}, {"peer dead", false}};
    uint8_t seed = 0x71;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto w = watch(seed);
        ASSERT_TRUE(w);
        const Node a = w->a, b = w->b;
        const auto& parts = w->parts;
        auto& table = w->table;
        ASSERT_TRUE(dial(a, b));
        auto wait = PeerLives::interest(a->peers()->peer_lives, b->node_id());
        sim_.net->cut({a->local_addr()}, {b->local_addr()});
        const uint64_t cut_at = sim_.clock->monotonic_ns();
        for (int i = 0; i < 10; ++i) tick(parts, table);
        ASSERT_GE(table.peers.at(b->node_id()).probes, maintenance::kProbeMinimum) << "not probing before the stall";
        ASSERT_FALSE(a->peers()->peer_lives->record_of(b->node_id()));
        sim_.step(2s);  // a stalled: no turn
        const uint64_t stall_ns = 2'000'000'000;
        if (row.alive) sim_.net->heal_all();
        const uint64_t failed_at = tick_until_failed(parts, table, *a, b->node_id(), 3s);
        if (row.alive) {
            EXPECT_EQ(failed_at, 0u) << "failed for this node's own stall";
        } else {
            ASSERT_NE(failed_at, 0u) << "a dead peer was never failed";
            EXPECT_LE(failed_at - cut_at, kWatchBound_ns + stall_ns + 2 * maintenance::kProbeTick_ns);
        }
        sim_.net->heal_all();
    }
}

}  // namespace
}  // namespace qel::zere::peers
