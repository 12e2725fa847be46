// Publishing island topology and reserving islands between started nodes on 127.0.0.1: what each
// operation returns, what every peer's tables hold afterwards, and claims over the node's own match.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <memory>
#include <vector>

#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "zere/announce/state.hpp"
#include "zere/connect/routed_handshake.hpp"
#include "zere/folds/capability_index.hpp"
#include "zere/folds/island_reservation.hpp"
#include "zere/folds/island_table.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/islands/component.hpp"
#include "zere/islands/matching.hpp"
#include "zere/islands/publish.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/peers/entity_binding.hpp"

#include "zere/folds/folds.hpp"
#include "zere/lifecycle/lifecycle_support.hpp"
#include "zere/support/nodes.hpp"

namespace qel::zere::islands {
namespace {

using Node = std::shared_ptr<node::ZereNode>;
using node::test::eventually;
using RK = folds::ReservationState::Kind;

// Host H with peers P1, P2 and P3 (P1 and P2 also know each other), all started, each pair's entity
// ids bound both ways as an announcement would bind them. Long heartbeat and eviction times: the
// manual clock may move minutes without losing a peer.
class IslandNodes : public ::testing::Test {
protected:
    void SetUp() override {
        h = make(1);
        p1 = make(2);
        p2 = make(3);
        p3 = make(4);
        ASSERT_TRUE(h && p1 && p2 && p3);
        for (const Node& p : {p1, p2, p3}) ASSERT_TRUE(node::test::pair_nodes(*rt_, *p, *h));
        ASSERT_TRUE(node::test::pair_nodes(*rt_, *p2, *p1));
        for (const Node& n : {h, p1, p2, p3}) node::start_arc(n);
        for (const auto& [x, y] : {std::pair{h, p1}, {h, p2}, {h, p3}, {p1, p2}}) {
            ASSERT_LE(peers::bind_peer_entity(*x->peers(), y->node_id(), y->identity().entity_id()),
                      peers::EntityBinding::AlreadyBound);
            ASSERT_LE(peers::bind_peer_entity(*y->peers(), x->node_id(), x->identity().entity_id()),
                      peers::EntityBinding::AlreadyBound);
        }
    }
    void TearDown() override {
        for (const Node& n : {h, p1, p2, p3, lone})
            if (n) (void)rt::block_on(rt_->handle(), node::shutdown(*n));
    }

    Node make(uint8_t seed_byte) {
        Node n = node::test::make_steady_node(node::test::seeded_keypair(seed_byte), rt_->handle(), clock);
        // The claims count on the announcements the tests make; the nodes' own greetings would race them.
        if (n) n->announce()->settings.greet_unannounced = false;
        return n;
    }

    uint64_t publish(const Node& n, folds::IslandTopology t) {
        auto r = rt::block_on(rt_->handle(), publish_island_topology(IslandContext::from_node(*n), std::move(t)));
        EXPECT_TRUE(r && *r) << (r && !*r ? r->error().to_string() : "");
        return r && *r ? **r : UINT64_MAX;
    }
    std::optional<ReservationOutcome> reserve(const Node& n, uint64_t island, uint64_t until) {
        auto r = rt::block_on(rt_->handle(), reserve_island(IslandContext::from_node(*n), island, until));
        if (!r || !*r) return std::nullopt;
        return **r;
    }
    std::optional<ReservationOutcome> release(const Node& n, uint64_t island) {
        auto r = rt::block_on(rt_->handle(), release_island(IslandContext::from_node(*n), island));
        if (!r || !*r) return std::nullopt;
        return **r;
    }
    static std::optional<folds::IslandTopologyEntry> island_at(const Node& n, uint64_t id) {
        return entry_of(*n->folds()->topology_fold, id);
    }
    static std::optional<folds::IslandReservationEntry> reservation_at(const Node& n, uint64_t id) {
        return entry_of(*n->folds()->reservation_fold, id);
    }
    static uint64_t received(const Node& n) {
        const auto& c = n->folds()->reservation_fold->counters();
        return c.inserted.load() + c.updated.load() + c.ignored.load();
    }

    std::shared_ptr<rt::Runtime> rt_ = node::test::make_runtime(4);
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    Node h, p1, p2, p3, lone;
};

TEST_F(IslandNodes, TopologyReachesEveryPeerWithItsHostForcedAndGenerationsCounting) {
    // The caller's host is replaced by the publisher's own id.
    EXPECT_EQ(publish(h, {7, {1, 300}, 12345, {"gpu"}, 0.5f, 1500}), 3u);
    for (const Node& n : {h, p1, p2, p3}) {
        ASSERT_TRUE(eventually([&] { return island_at(n, 7).has_value(); }));
        auto e = island_at(n, 7);
        EXPECT_EQ(e->topology.host, h->node_id());
        EXPECT_EQ(e->publisher, h->node_id());
        EXPECT_EQ(e->generation, 1u);
        EXPECT_EQ(e->topology.capabilities, std::vector<std::string>{"gpu"});
    }
    EXPECT_EQ(publish(h, {7, {1}, 0, {}, 0.25f, 0}), 3u);
    for (const Node& n : {h, p1, p2, p3})
        EXPECT_TRUE(eventually([&] { return island_at(n, 7) && island_at(n, 7)->generation == 2; }));

    // A NaN load is rejected by every table, the publisher's own included, yet sent and counted.
    EXPECT_EQ(publish(h, {8, {}, 0, {}, std::nanf(""), 0}), 3u);
    for (const Node& n : {p1, p2, p3})
        EXPECT_TRUE(eventually([&] { return n->folds()->topology_fold->counters().ignored.load() == 1; }));
    for (const Node& n : {h, p1, p2, p3}) EXPECT_FALSE(island_at(n, 8));

    // A peer whose session went away since the table was read is not counted.
    ASSERT_TRUE(h->peers()->peers->with_mut(p3->node_id(), [](peers::PeerInfo& info) { info.session.reset(); }));
    EXPECT_EQ(publish(h, {9, {}, 0, {}, 0.1f, 0}), 2u);
}

TEST_F(IslandNodes, ReservationsWinLoseTakeOverAndRelease) {
    const uint64_t until = clock->wall_ns() / 1000 + 10'000'000;
    EXPECT_EQ(reserve(h, 7, until), ReservationOutcome::Won);
    for (const Node& n : {h, p1, p2}) {
        ASSERT_TRUE(eventually([&] { return reservation_at(n, 7).has_value(); }));
        EXPECT_EQ(holder_of(*n->folds()->reservation_fold, 7), h->node_id());
    }

    // Before until: P1's own table refuses, nothing goes out.
    const uint64_t h_seen = received(h), p2_seen = received(p2);
    EXPECT_EQ(reserve(p1, 7, until + 1), ReservationOutcome::Lost);
    // A non-holder's release is Lost without drawing a generation.
    EXPECT_EQ(release(p1, 7), ReservationOutcome::Lost);

    clock->set_wall_ns(until * 1000);
    EXPECT_EQ(reserve(p1, 7, until + 1), ReservationOutcome::Won);
    // The Lost attempt used generation 1, the failed release none.
    EXPECT_EQ(reservation_at(p1, 7)->generation, 2u);
    for (const Node& n : {h, p2}) {
        ASSERT_TRUE(eventually([&] { return holder_of(*n->folds()->reservation_fold, 7) == p1->node_id(); }));
        EXPECT_EQ(keys_of_publisher(*n->folds()->reservation_fold, p1->node_id()), std::vector<uint64_t>{7});
        EXPECT_TRUE(keys_of_publisher(*n->folds()->reservation_fold, h->node_id()).empty());
    }
    EXPECT_EQ(received(h), h_seen + 1);  // only the winning record arrived
    EXPECT_EQ(received(p2), p2_seen + 1);

    EXPECT_EQ(release(p1, 7), ReservationOutcome::Won);
    for (const Node& n : {h, p2})
        EXPECT_TRUE(eventually([&] { return !holder_of(*n->folds()->reservation_fold, 7).has_value(); }));

    // Alone, a node wins and sends nothing.
    lone = make(9);
    ASSERT_TRUE(lone);
    EXPECT_EQ(reserve(lone, 7, until), ReservationOutcome::Won);
    EXPECT_EQ(
        rt::block_on(rt_->handle(), publish_island_topology(IslandContext::from_node(*lone), {3, {}, 0, {}, 0.f, 0}))
            .value()
            .value(),
        0u);
    EXPECT_TRUE(island_at(lone, 3));
}

TEST_F(IslandNodes, ClaimGoesOnPastALostIslandAndStopsAtTheFirstWon) {
    // H knows itself as a host with islands 1 (less loaded) and 2; P1 has reserved island 1.
    folds::FoldEnvelope e;
    e.kind = 1;
    e.node_id = h->node_id();
    e.seq = 1;
    folds::CapabilityRecord self;
    self.tags = {"gpu"};
    ASSERT_TRUE(folds::CapabilityIndex::upsert(*h->folds()->capability_index, {e, self, std::vector<uint8_t>(64, 1)}));
    publish(h, {1, {1}, 0, {}, 0.1f, 0});
    publish(h, {2, {1}, 0, {}, 0.2f, 0});
    const uint64_t until = clock->wall_ns() / 1000 + 10'000'000;
    for (uint64_t island : {1, 2}) {
        EXPECT_EQ(reserve(p1, island, until), ReservationOutcome::Won);
        ASSERT_TRUE(eventually([&] { return holder_of(*h->folds()->reservation_fold, island) == p1->node_id(); }));
    }

    IslandCriteria c;
    c.tags_all = {"gpu"};
    auto claim = [&](IslandCriteria criteria) {
        return rt::block_on(rt_->handle(), claim_island(IslandContext::from_node(*h), std::move(criteria), until))
            .value();
    };
    // Every reservation lost: no island.
    EXPECT_EQ(claim(c).value(), std::nullopt);
    EXPECT_EQ(holder_of(*h->folds()->reservation_fold, 1), p1->node_id());

    // Island 2 released: the claim loses island 1 and wins island 2.
    EXPECT_EQ(release(p1, 2), ReservationOutcome::Won);
    ASSERT_TRUE(eventually([&] { return !holder_of(*h->folds()->reservation_fold, 2).has_value(); }));
    auto won = claim(c);
    ASSERT_TRUE(won) << won.error().to_string();
    EXPECT_EQ(*won, std::optional<uint64_t>(2));
    EXPECT_EQ(holder_of(*h->folds()->reservation_fold, 2), h->node_id());
    ASSERT_TRUE(eventually([&] { return holder_of(*p1->folds()->reservation_fold, 2) == h->node_id(); }));

    // Nothing matched: no island, nothing reserved.
    const uint64_t generations = h->islands()->fold_record_sequences->size();
    c.tags_all = {"tpu"};
    EXPECT_EQ(claim(c).value(), std::nullopt);
    EXPECT_EQ(h->islands()->fold_record_sequences->size(), generations);
}

// A reaches B only through C (a routed session): A's record reaches C once and B once, over B's
// own session inside C's relay frames.
TEST(IslandRelayedPeer, GetsTheRecordOnceAndTheRelayNoSecondCopy) {
    auto rt_ = node::test::make_runtime(2);
    auto make = [&](uint8_t seed_byte) -> Node { return node::test::make_seeded_node(seed_byte, rt_->handle()); };
    Node a = make(0x61), b = make(0x62), c = make(0x63);
    ASSERT_TRUE(a && b && c);
    ASSERT_TRUE(node::test::pair_nodes(*rt_, *c, *a));
    ASSERT_TRUE(node::test::pair_nodes(*rt_, *c, *b));
    for (const Node& n : {a, b, c}) node::start_arc(n);
    auto joined = rt::block_on(rt_->handle(), connect::connect_via_with_retries(
                                                  *a, c->local_addr(), node::test::static_key_of(*b), b->node_id()));
    ASSERT_TRUE(joined && *joined) << joined->error().to_string();
    for (const Node& n : {b, c})
        ASSERT_LE(peers::bind_peer_entity(*n->peers(), a->node_id(), a->identity().entity_id()),
                  peers::EntityBinding::AlreadyBound);
    ASSERT_TRUE(eventually([&] { return a->peers()->peers->contains(b->node_id()); }));

    auto sent =
        rt::block_on(rt_->handle(), publish_island_topology(IslandContext::from_node(*a), {5, {}, 0, {}, 0.f, 0}));
    ASSERT_TRUE(sent && *sent);
    EXPECT_EQ(**sent, 2u);
    for (const Node& n : {b, c})
        EXPECT_TRUE(eventually([&] { return entry_of(*n->folds()->topology_fold, 5).has_value(); }));
    // A second publish reaches each once more: B and C each applied exactly two records.
    sent = rt::block_on(rt_->handle(), publish_island_topology(IslandContext::from_node(*a), {5, {}, 0, {}, 0.f, 0}));
    ASSERT_TRUE(sent && *sent);
    for (const Node& n : {b, c}) {
        const auto& counters = n->folds()->topology_fold->counters();
        EXPECT_TRUE(eventually([&] { return counters.updated.load() == 1; }));
        EXPECT_EQ(counters.inserted.load(), 1u);
        EXPECT_EQ(counters.ignored.load(), 0u);
    }
    for (const Node& n : {a, b, c}) (void)rt::block_on(rt_->handle(), node::shutdown(*n));
}

}  // namespace
}  // namespace qel::zere::islands
