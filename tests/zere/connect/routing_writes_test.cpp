// Route writes of session installation on the routing table: hop route (primary), direct route
// (alternate tagged with its peer), sequence numbers that move only on a real change, and the
// rewrites and clears installation and maintenance make.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "runtime/node_clock.hpp"
#include "zere/wire/routing_table.hpp"

namespace qel::zere {
namespace {

using namespace std::chrono_literals;

SocketAddr addr(uint8_t host, uint16_t port) { return SocketAddr::v4({10, 0, 0, host}, port); }

struct Table {
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    RoutingTable t{90s, clock};
};

TEST(RouteWrites, AddRouteSequenceNumbers) {
    Table f;
    const uint64_t before = f.t.next_sequence();  // draws 1; the next is 2
    const uint64_t first = f.t.add_route(7, addr(1, 1000));
    EXPECT_EQ(first, before + 1);
    EXPECT_EQ(f.t.route_count(), 1u);

    // The same address again: only the stamp moves; the sequence and the counter stay.
    const auto stamp = f.t.entry(7)->primary->updated_at;
    f.clock->advance(1s);
    EXPECT_EQ(f.t.add_route(7, addr(1, 1000)), first);
    EXPECT_GT(f.t.entry(7)->primary->updated_at, stamp);
    EXPECT_EQ(f.t.next_sequence(), first + 1);  // nothing was drawn in between

    // Another address: a new sequence, still one entry.
    const uint64_t moved = f.t.add_route(7, addr(2, 1000));
    EXPECT_GT(moved, first + 1);
    EXPECT_EQ(f.t.route_count(), 1u);
    const auto e = *f.t.entry(7);
    EXPECT_EQ(e.primary->next_hop, addr(2, 1000));
    EXPECT_EQ(e.primary->metric, 1);
    EXPECT_FALSE(e.alternate);
}

TEST(RouteWrites, DirectRouteBesideHopRouteWinsTie) {
    Table f;
    const uint64_t hop = f.t.add_route(7, addr(1, 1000));
    const uint64_t direct = f.t.set_direct_route(7, addr(7, 7000), 7);
    EXPECT_NE(direct, hop);
    EXPECT_EQ(f.t.route_count(), 1u);
    const auto e = *f.t.entry(7);
    ASSERT_TRUE(e.alternate);
    EXPECT_EQ(e.alternate->kind, Route::Kind::Learned);
    EXPECT_EQ(e.alternate->tag_node, 7u);
    EXPECT_EQ(e.primary->next_hop, addr(1, 1000));
    // Both eligible with one hop each: the direct route wins.
    EXPECT_EQ(f.t.best_route(7), addr(7, 7000));
    // Refreshing the direct route unchanged keeps the sequence.
    EXPECT_EQ(f.t.set_direct_route(7, addr(7, 7000), 7), direct);
}

TEST(RouteWrites, RoutesOlderThanMaxAgeAreNotUsed) {
    Table f;
    f.t.set_direct_route(7, addr(7, 7000), 7);
    f.clock->advance(90s);
    EXPECT_EQ(f.t.best_route(7), addr(7, 7000));  // exactly the maximum age still counts
    f.clock->advance(1ns);
    EXPECT_FALSE(f.t.best_route(7));  // the only route, and too old
}

TEST(RouteWrites, RewriteClearAndExpire) {
    Table f;
    f.t.set_direct_route(5, addr(5, 5000), 5);
    f.t.add_route(6, addr(5, 5000));  // reached through peer 5's address
    f.t.add_route(8, addr(9, 9000));  // untouched
    const uint64_t s6 = f.t.entry(6)->sequence;
    const uint64_t s8 = f.t.entry(8)->sequence;

    EXPECT_EQ(f.t.rewrite_next_hop(5, addr(5, 5000), addr(5, 5001)), 2u);
    EXPECT_EQ(f.t.entry(5)->alternate->next_hop, addr(5, 5001));
    EXPECT_EQ(f.t.entry(6)->primary->next_hop, addr(5, 5001));
    EXPECT_NE(f.t.entry(6)->sequence, s6);
    EXPECT_EQ(f.t.entry(8)->sequence, s8);

    // Peer 5 becomes relayed: its direct route goes, the entry then holding nothing is removed.
    f.t.add_route(6, addr(9, 9000));
    EXPECT_EQ(f.t.route_count(), 3u);
    EXPECT_EQ(f.t.clear_direct_routes_via(5), 1u);
    EXPECT_FALSE(f.t.entry(5));
    EXPECT_EQ(f.t.route_count(), 2u);

    // Expiry: an entry keeping one route draws a new sequence; an emptied one is removed.
    f.t.set_direct_route(8, addr(8, 8000), 8);
    f.clock->advance(10s);
    f.t.add_route(6, addr(9, 9001));
    const uint64_t s8b = f.t.entry(8)->sequence;
    f.clock->advance(85s);
    EXPECT_EQ(f.t.expire_routes(90s), 2u);  // both routes of 8 are 95 s old; 6 is 85 s old
    EXPECT_FALSE(f.t.entry(8));
    EXPECT_TRUE(f.t.entry(6));
    EXPECT_EQ(f.t.route_count(), 1u);
    (void)s8b;
    f.t.set_direct_route(6, addr(6, 6000), 6);
    f.clock->advance(6s);
    const uint64_t s6b = f.t.entry(6)->sequence;
    EXPECT_EQ(f.t.expire_routes(90s), 1u);  // the hop route is 91 s old, the direct route 6 s
    ASSERT_TRUE(f.t.entry(6));
    EXPECT_FALSE(f.t.entry(6)->primary);
    EXPECT_NE(f.t.entry(6)->sequence, s6b);
}

}  // namespace
}  // namespace qel::zere
