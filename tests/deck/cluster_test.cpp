// A Deck on one node of three connected mesh nodes (127.0.0.1, each with its ZereOS runtime and mesh
// peer sources): while another thread commits 20 signed commands and a freeze/thaw ICE pair, the
// snapshot stream (poll interval 0, acting as 1 ms) shows every audit record in sequence order; the
// summary stream stays quiet on idle ticks and yields on a change; after shutdown commands fail.

#include <gtest/gtest.h>

#include <thread>

#include "deck/ice.hpp"
#include "support.hpp"
#include "zere/lifecycle/lifecycle_support.hpp"
#include "zere/maintenance/liveness_component.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/peers/peers.hpp"
#include "zereos/mesh_sources.hpp"

namespace qel::deck::cluster_tests {

using namespace zereos;
using namespace std::chrono_literals;
namespace ntest = zere::node::test;

struct Cluster {
    testing::DeckFixture f;  // its threads, clock and operators; the runtimes are this cluster's
    std::vector<std::shared_ptr<zere::node::ZereNode>> nodes;
    std::vector<std::unique_ptr<ZereOsRuntime>> os;

    void build() {
        for (uint8_t i = 0; i < 3; ++i) {
            nodes.push_back(ntest::make_steady_node(testing::key(static_cast<uint8_t>(0x20 + i)), f.rt->handle(),
                                                    rt::system_node_clock()));
            ASSERT_TRUE(nodes.back());
        }
        ASSERT_TRUE(ntest::pair_nodes(*f.rt, *nodes[0], *nodes[1]));
        ASSERT_TRUE(ntest::pair_nodes(*f.rt, *nodes[1], *nodes[2]));
        ASSERT_TRUE(ntest::pair_nodes(*f.rt, *nodes[0], *nodes[2]));
        for (auto& n : nodes) zere::node::start(*n);
        for (size_t i = 0; i < 3; ++i) {
            ZereOsConfig cfg;
            cfg.this_node = nodes[i]->node_id();
            cfg.tick_interval_ms = testing::kTickMs;
            cfg.clock = f.clock;
            cfg.operator_policy = OperatorPolicy::with_threshold(f.registry(), 2);
            auto r = ZereOsRuntime::start(f.rt->handle(), cfg, nullptr);
            ASSERT_TRUE(r);
            os.push_back(std::move(*r));
            install_mesh_peer_sources(os[i]->sources(), nodes[i]->peers()->proximity_graph,
                                      nodes[i]->liveness()->peer_liveness);
        }
    }
    void tick() {
        std::vector<std::shared_ptr<const ZereOsSnapshot>> before;
        for (auto& o : os) before.push_back(o->latest_snapshot());
        f.clock->advance(std::chrono::milliseconds(testing::kTickMs));
        for (size_t i = 0; i < os.size(); ++i)
            ASSERT_TRUE(testing::eventually([&] { return os[i]->latest_snapshot() != before[i]; }));
    }
    ~Cluster() {
        for (auto& o : os)
            if (o) (void)rt::block_on(*f.rt, ZereOsRuntime::shutdown(std::move(o)));
        for (auto& n : nodes) (void)rt::block_on(*f.rt, zere::node::shutdown(*n));
    }
};

TEST(DeckCluster, StreamsFollowCommandsOnOneNodeOfThree) {
    Cluster c;
    c.build();
    ASSERT_TRUE(testing::eventually([&] {
        c.tick();
        return c.os[0]->latest_snapshot()->peers.size() == 2;
    }));
    DeckClientConfig cfg;
    cfg.snapshot_poll_interval = 0ms;
    cfg.registry = c.f.registry();
    cfg.ice_signature_threshold = 2;
    auto deck = DeckClient::attach(*c.os[0], c.f.ops[0], cfg);
    auto snapshots = deck.snapshots();
    auto summaries = deck.status_summary_stream();
    const StatusSummary first = **rt::block_on(*c.f.rt, summaries.next());
    EXPECT_EQ(first.peers_healthy + first.peers_degraded + first.peers_unreachable + first.peers_unknown, 2u);

    std::thread operators([&] {
        for (uint64_t i = 0; i < 20; ++i) ASSERT_TRUE(*rt::block_on(*c.f.rt, deck.cordon(1000 + i)));
        auto freeze = IceProposal::freeze_cluster(60'000, *c.f.clock).simulate(deck);
        const std::vector<OperatorSignature> fs{*freeze->sign_proposal(c.f.ops[0]), *freeze->sign_proposal(c.f.ops[1])};
        ASSERT_TRUE(*rt::block_on(*c.f.rt, freeze->commit(fs)));
        auto thaw = IceProposal::thaw_cluster(*c.f.clock).simulate(deck);
        const std::vector<OperatorSignature> ts{*thaw->sign_proposal(c.f.ops[1]), *thaw->sign_proposal(c.f.ops[2])};
        ASSERT_TRUE(*rt::block_on(*c.f.rt, thaw->commit(ts)));
    });
    std::vector<uint64_t> seen;
    std::vector<AuditOutcome::Kind> outcomes;
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (seen.size() < 22 && std::chrono::steady_clock::now() < end) {
        // The clock moves with real time while the stream waits for its next tick: moved a tick at each
        // step instead, node time can run ahead of a loaded machine's, past the commit time-out (10 s of
        // it) of a command the loop has not yet had the processor to decide. By at most a second a step.
        auto step = rt::spawn(*c.f.rt, snapshots.next());
        ASSERT_TRUE(qel::test::eventually_advancing(
            *c.f.clock, [&] { return step.is_finished(); }, 1s));
        auto s = *step.join_blocking();
        ASSERT_TRUE(s);
        for (const auto& r : *s->admin_audit)
            if (seen.empty() || r.seq > seen.back()) {
                seen.push_back(r.seq);
                outcomes.push_back(r.outcome.kind);
            }
    }
    operators.join();
    ASSERT_EQ(seen.size(), 22u);
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i], i + 1);
        EXPECT_EQ(outcomes[i], AuditOutcome::Kind::Accepted);
    }
    EXPECT_TRUE(std::holds_alternative<admin::ThawCluster>(deck.latest_snapshot()->admin_audit->back().event));

    // Caught up with every change so far once the stream has given the summary of all 22 records (a
    // summary it gives before that is one it had not yet given when the loop above ended). Told by
    // what the summary holds, not by how soon a step ends: a step that ends late on a loaded machine
    // is not one that waits for a change.
    for (;;) {
        auto step = rt::spawn(*c.f.rt, summaries.next());
        ASSERT_TRUE(testing::eventually([&] {
            c.tick();
            return step.is_finished();
        }));
        auto got = step.join_blocking();
        ASSERT_TRUE(got && *got);
        if ((*got)->admin_audit_ring_depth == 22u) break;
    }
    // Idle ticks yield nothing, a change yields once.
    auto pending = rt::spawn(*c.f.rt, summaries.next());
    for (int i = 0; i < 5; ++i) c.tick();
    EXPECT_FALSE(pending.is_finished());
    ASSERT_TRUE(*rt::block_on(*c.f.rt, deck.uncordon(5)));
    ASSERT_TRUE(testing::eventually([&] {
        c.tick();
        return pending.is_finished();
    }));
    auto got = pending.join_blocking();
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->admin_audit_ring_depth, 23u);

    auto os0 = std::move(c.os[0]);
    ASSERT_TRUE(*rt::block_on(*c.f.rt, ZereOsRuntime::shutdown(std::move(os0))));
    auto closed = *rt::block_on(*c.f.rt, deck.cordon(1));
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().kind, "loop_closed");
}

}  // namespace qel::deck::cluster_tests
