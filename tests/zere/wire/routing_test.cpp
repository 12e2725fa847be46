// Routing table lookups, route learning and withdrawal.

#include <gtest/gtest.h>

#include "zere/wire/routing_table.hpp"

using namespace qel;
using namespace qel::zere;
using namespace std::chrono_literals;

namespace {

SocketAddr addr(uint16_t port) { return SocketAddr::loopback_v4(port); }

Route route(uint16_t port, uint16_t metric, MonoTime at, bool usable = true) {
    Route r;
    r.next_hop = addr(port);
    r.metric = metric;
    r.updated_at = at;
    r.usable = usable;
    return r;
}

}  // namespace

TEST(RouteEntry, BestRouteRules) {
    const auto now = std::chrono::steady_clock::now();
    const auto max_age = 1000ns;
    struct Case {
        const char* name;
        RouteEntry entry;
        std::optional<uint16_t> port;
    };
    const std::vector<Case> cases = {
        {"empty", RouteEntry{}, std::nullopt},
        {"too old", RouteEntry{route(1, 1, now - 1001ns), std::nullopt, 1}, std::nullopt},
        {"exactly max age", RouteEntry{route(1, 1, now - 1000ns), std::nullopt, 1}, 1},
        {"stamped in the future", RouteEntry{route(1, 1, now + 5s), std::nullopt, 1}, 1},
        {"equal metrics: alternate", RouteEntry{route(1, 1, now), route(2, 1, now), 1}, 2},
        {"smaller metric primary", RouteEntry{route(1, 1, now), route(2, 2, now), 1}, 1},
        {"unusable never", RouteEntry{route(1, 1, now, false), std::nullopt, 1}, std::nullopt},
        {"unusable alternate skipped", RouteEntry{route(1, 3, now), route(2, 1, now, false), 1}, 1},
    };
    for (const auto& c : cases) {
        auto got = c.entry.best(now, max_age);
        EXPECT_EQ(got.has_value(), c.port.has_value()) << c.name;
        if (got && c.port) {
            EXPECT_EQ(got->port(), *c.port) << c.name;
        }
    }
}

TEST(RoutingTable, AgedRouteStaysInTable) {
    // A maximum age no preemption between two lines outlasts (1 ms did, on a loaded machine).
    RoutingTable t(1h);
    EXPECT_FALSE(t.best_route(5));
    t.add_route(5, addr(100));
    EXPECT_EQ(t.route_count(), 1u);
    EXPECT_EQ(t.best_route(5), addr(100));
    EXPECT_FALSE(t.best_route_at(5, std::chrono::steady_clock::now() + 2h));
    EXPECT_TRUE(t.entry(5).has_value());
}

TEST(RouteLearner, LearnReplaceAndWithdraw) {
    auto table = std::make_shared<RoutingTable>();
    auto peers = std::make_shared<RouteLearner::PeerMap>();
    RouteLearner learner(table, peers);

    learner.learn_route(10);  // no address known
    EXPECT_EQ(table->route_count(), 0u);
    EXPECT_EQ(learner.learned(), 0u);

    peers->insert_or_assign(10, PeerAddress{addr(1000), 1});
    learner.learn_route(10);
    EXPECT_EQ(table->best_route(10), addr(1000));
    const uint64_t seq = table->entry(10)->sequence;

    learner.learn_route(10);  // same address: nothing changes, no sequence taken
    EXPECT_EQ(table->entry(10)->sequence, seq);
    EXPECT_EQ(learner.learned(), 1u);

    peers->insert_or_assign(10, PeerAddress{addr(1001), 1});  // the peer moved
    learner.learn_route(10);
    EXPECT_EQ(table->best_route(10), addr(1001));
    EXPECT_GT(table->entry(10)->sequence, seq);

    learner.withdraw_routes_via(10);
    EXPECT_FALSE(table->best_route(10));
    EXPECT_FALSE(table->entry(10));
    EXPECT_EQ(table->route_count(), 0u);
    EXPECT_EQ(learner.withdrawals(), 1u);
}

TEST(RouteLearner, WithdrawKeepsOtherNextHops) {
    auto table = std::make_shared<RoutingTable>();
    auto peers = std::make_shared<RouteLearner::PeerMap>();
    const uint64_t relay = 7, dest_a = 20, dest_b = 21;
    // Learned routes to A and B come through the relay; B also has a direct route.
    RouteLearner::AddressSource source = [&](uint64_t node) -> std::optional<std::pair<PeerAddress, uint64_t>> {
        if (node == dest_a || node == dest_b) return std::pair{PeerAddress{addr(700), 2}, relay};
        return std::nullopt;
    };
    RouteLearner via_relay(table, peers, source);
    via_relay.learn_route(dest_a);
    via_relay.learn_route(dest_b);
    table->add_route(dest_b, addr(2100));
    peers->insert_or_assign(relay, PeerAddress{addr(700), 1});
    EXPECT_EQ(table->best_route(dest_b), addr(2100));  // metric 1 beats metric 2

    RouteLearner plain(table, peers);
    plain.withdraw_routes_via(relay);
    EXPECT_FALSE(table->best_route(dest_a));
    EXPECT_FALSE(table->entry(dest_a));
    EXPECT_EQ(table->best_route(dest_b), addr(2100));
    EXPECT_FALSE(table->entry(dest_b)->alternate);
}

TEST(RouteLearner, AdmissionCheckVetoes) {
    auto table = std::make_shared<RoutingTable>();
    auto peers = std::make_shared<RouteLearner::PeerMap>();
    peers->insert_or_assign(3, PeerAddress{addr(300), 1});
    RouteLearner open(table, peers);
    open.learn_route(3);
    ASSERT_TRUE(table->best_route(3));

    RouteLearner strict(table, peers, std::nullopt, [](uint64_t, uint64_t ctx) { return ctx == 1; });
    strict.withdraw_routes_via(3, std::nullopt, uint64_t{2});
    EXPECT_TRUE(table->best_route(3));
    RouteLearner disabled(
        table, peers, std::nullopt, [](uint64_t, uint64_t) { return false; }, true);
    disabled.withdraw_routes_via(3, std::nullopt, uint64_t{2});
    EXPECT_FALSE(table->best_route(3));
}

TEST(RouteLearner, ExpectedSourceMismatchChangesNothing) {
    auto table = std::make_shared<RoutingTable>();
    auto peers = std::make_shared<RouteLearner::PeerMap>();
    RouteLearner::AddressSource source = [&](uint64_t) -> std::optional<std::pair<PeerAddress, uint64_t>> {
        return std::pair{PeerAddress{addr(1), 1}, uint64_t{99}};
    };
    RouteLearner learner(table, peers, source);
    learner.learn_route(5, uint64_t{98});
    EXPECT_EQ(table->route_count(), 0u);
    learner.learn_route(5, uint64_t{99});
    EXPECT_EQ(table->best_route(5), addr(1));
}
