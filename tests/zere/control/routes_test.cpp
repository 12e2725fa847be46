// Learning and withdrawing routes through neighbours on the routing table.

#include <gtest/gtest.h>

#include "runtime/node_clock.hpp"
#include "zere/wire/routing_table.hpp"

namespace qel::zere {
namespace {

const SocketAddr kV = SocketAddr::loopback_v4(1001);
const SocketAddr kW = SocketAddr::loopback_v4(1002);
constexpr uint64_t kDest = 77, kVia = 5, kOther = 6;

struct Fixture {
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    RoutingTable table{std::chrono::seconds(30), clock};
    uint64_t sequence() const { return table.entry(kDest)->sequence; }
};

TEST(RouteLearning, BetterRoutesWinWorseOnesAreIgnored) {
    Fixture f;
    f.table.learn_route(kDest, kV, kVia, 5);
    EXPECT_EQ(f.table.route_count(), 1u);
    EXPECT_EQ(f.table.best_route_view(kDest), (RouteView{kV, 5}));

    f.table.learn_route(kDest, kW, kOther, 3);  // strictly better: replaces
    EXPECT_EQ(f.table.best_route_view(kDest), (RouteView{kW, 3}));
    const uint64_t seq = f.sequence();

    f.table.learn_route(kDest, kV, kVia, 3);  // equal metric through another neighbour: ignored
    EXPECT_EQ(f.table.best_route_view(kDest), (RouteView{kW, 3}));
    EXPECT_EQ(f.sequence(), seq);

    // The same route again only renews its time: no new sequence, and it is fresh again.
    f.clock->advance(std::chrono::seconds(20));
    f.table.learn_route(kDest, kW, kOther, 3);
    EXPECT_EQ(f.sequence(), seq);
    f.clock->advance(std::chrono::seconds(20));
    EXPECT_EQ(f.table.best_route_view(kDest), (RouteView{kW, 3}));

    // A stale alternate still blocks a worse route; only a better one replaces it.
    f.clock->advance(std::chrono::seconds(60));
    EXPECT_FALSE(f.table.best_route_view(kDest));
    f.table.learn_route(kDest, kV, kVia, 4);
    EXPECT_FALSE(f.table.best_route_view(kDest));
    f.table.learn_route(kDest, kV, kVia, 2);
    EXPECT_EQ(f.table.best_route_view(kDest), (RouteView{kV, 2}));
    EXPECT_EQ(f.table.route_count(), 1u);
}

TEST(RouteLearning, PrimaryUntouchedAndTiesGoToTheAlternate) {
    Fixture f;
    f.table.add_route(kDest, kW, 1);
    f.table.learn_route(kDest, kV, kVia, 3);
    EXPECT_EQ(f.table.entry(kDest)->primary->next_hop, kW);
    EXPECT_EQ(f.table.best_route_view(kDest), (RouteView{kW, 1}));
    EXPECT_EQ(f.table.route_count(), 1u);

    Fixture g;
    g.table.add_route(kDest, kW, 2);
    g.table.learn_route(kDest, kV, kVia, 2);
    EXPECT_EQ(g.table.best_route_view(kDest), (RouteView{kV, 2}));
}

TEST(RouteWithdrawal, Cases) {
    {  // through another neighbour: nothing changes
        Fixture f;
        f.table.learn_route(kDest, kW, kOther, 3);
        const uint64_t seq = f.sequence();
        const WithdrawReport r = f.table.withdraw_routes(kDest, kVia, kV, true);
        EXPECT_FALSE(r.removed);
        EXPECT_EQ(r.before, (RouteView{kW, 3}));
        EXPECT_EQ(r.after, r.before);
        EXPECT_TRUE(r.has_route_after);
        EXPECT_EQ(f.sequence(), seq);
    }
    {  // both slots through the neighbour: the entry goes
        Fixture f;
        f.table.add_route(kDest, kV, 4);
        f.table.learn_route(kDest, kW, kVia, 3);
        const WithdrawReport r = f.table.withdraw_routes(kDest, kVia, kV, true);
        EXPECT_TRUE(r.removed);
        EXPECT_EQ(r.before, (RouteView{kW, 3}));
        EXPECT_FALSE(r.after);
        EXPECT_FALSE(r.has_route_after);
        EXPECT_FALSE(f.table.entry(kDest));
        EXPECT_EQ(f.table.route_count(), 0u);
    }
    {  // without the check-primary flag the primary stays and becomes the best route
        Fixture f;
        f.table.add_route(kDest, kV, 4);
        f.table.learn_route(kDest, kW, kVia, 3);
        const uint64_t seq = f.sequence();
        const WithdrawReport r = f.table.withdraw_routes(kDest, kVia, kV, false);
        EXPECT_TRUE(r.removed);
        EXPECT_EQ(r.after, (RouteView{kV, 4}));
        EXPECT_GT(f.sequence(), seq);
        EXPECT_EQ(f.table.route_count(), 1u);
    }
    {  // no entry: none before or after, and none made
        Fixture f;
        const WithdrawReport r = f.table.withdraw_routes(kDest, kVia, kV, true);
        EXPECT_FALSE(r.removed);
        EXPECT_FALSE(r.before);
        EXPECT_FALSE(r.after);
        EXPECT_FALSE(f.table.entry(kDest));
    }
}

}  // namespace
}  // namespace qel::zere
