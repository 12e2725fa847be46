// The group load balancer: strategy names, each strategy's choice, the in-flight bound and its
// release, the consistent-hash ring, the load score's order, the random source's failure line, and
// picks racing completions and membership changes.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "compute/balance/load_balancer.hpp"

namespace qel::compute::balance {
namespace {

MemberId member_id(uint8_t seed) {
    MemberId id{};
    for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(seed + i);
    return id;
}

// A balancer with `n` members whose origins are 100 + their seed.
struct Group {
    LoadBalancer lb;
    std::vector<MemberId> ids;

    explicit Group(LbStrategy s, size_t n, std::vector<LoadMetrics> metrics = {}) : lb(s) {
        for (size_t i = 0; i < n; ++i) {
            const MemberId id = member_id(static_cast<uint8_t>(i * 40));
            ids.push_back(id);
            lb.add_member(id, i < metrics.size() ? metrics[i] : LoadMetrics{});
            lb.set_origin(id, 100 + i * 40);
        }
    }
    // The published list position of the member a pick returned.
    int index_of(std::optional<uint64_t> origin) const {
        if (!origin) return -1;
        const auto snap = lb.snapshot();
        for (size_t i = 0; i < snap->members.size(); ++i) {
            if (100u + snap->members[i]->id[0] == *origin) return static_cast<int>(i);
        }
        return -2;
    }
    MemberId listed(size_t i) const { return lb.snapshot()->members[i]->id; }
    int pick_index(const RoutingRequest& r = {}) { return index_of(lb.pick(r)); }
};

TEST(LoadBalancer, StrategyNames) {
    const std::vector<std::pair<std::string, LbStrategy>> names = {{"round-robin", LbStrategy::RoundRobin},
                                                                   {"least-connections", LbStrategy::LeastConnections},
                                                                   {"random", LbStrategy::Random},
                                                                   {"consistent-hash", LbStrategy::ConsistentHash},
                                                                   {"least-load", LbStrategy::LeastLoad}};
    for (const auto& [name, s] : names) {
        EXPECT_EQ(parse_lb_strategy(name), s);
        EXPECT_EQ(lb_strategy_name(s), name);
    }
    for (std::string bad : {"Round-Robin", "round_robin", "", "random ", "LEAST-LOAD"}) {
        auto r = parse_lb_strategy(bad);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, "group: invalid-config: unknown lb strategy '" + bad + "'");
    }
}

TEST(LoadBalancer, EachStrategyChooses) {
    {
        Group g(LbStrategy::RoundRobin, 3);
        std::vector<int> picks;
        for (int i = 0; i < 4; ++i) picks.push_back(g.pick_index());
        EXPECT_EQ(picks, (std::vector<int>{0, 1, 2, 0}));
    }
    {
        Group g(LbStrategy::LeastConnections, 3);
        std::vector<int> picks;
        for (int i = 0; i < 6; ++i) picks.push_back(g.pick_index());
        EXPECT_EQ(picks, (std::vector<int>{0, 1, 2, 0, 1, 2}));
    }
    {
        // In flight 3, 1, 1: the second.
        Group g(LbStrategy::LeastConnections, 3);
        g.lb.member(g.listed(0))->in_flight = 3;
        g.lb.member(g.listed(1))->in_flight = 1;
        g.lb.member(g.listed(2))->in_flight = 1;
        EXPECT_EQ(g.pick_index(), 1);
    }
    {
        // Keyless consistent hashing falls back to the counter, which then moves by two per pick.
        Group g(LbStrategy::ConsistentHash, 2);
        for (int i = 0; i < 5; ++i) EXPECT_EQ(g.pick_index(), 1);
        EXPECT_EQ(g.lb.rr_counter(), 10u);
    }
    {
        // With all-zero metrics every score is 0: the first candidate.
        Group g(LbStrategy::LeastLoad, 3);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(g.pick_index(), 0);
    }
    {
        Group g(LbStrategy::Random, 4);
        std::set<int> seen;
        for (int i = 0; i < 400; ++i) {
            const int p = g.pick_index();
            ASSERT_GE(p, 0);
            seen.insert(p);
        }
        EXPECT_EQ(seen.size(), 4u);  // 4 * (3/4)^400 odds of a miss
    }
}

TEST(LoadBalancer, LeastLoadScores) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::vector<LoadMetrics> metrics;  // per member, in adding order
        size_t chosen;                     // adding order
    };
    const std::vector<Case> cases = {
        {{{.cpu = 0.5}, {.cpu = 0.1}, {.cpu = 0.3}}, 1},
        {{{.queue_depth = 50000}, {.latency_ms = 5000}}, 1},  // 0.2 capped vs 0.15 capped
        {{{.cpu = nan}, {.cpu = 1e300}}, 1},                  // NaN above every number
        {{{.cpu = -nan}, {.cpu = 1e300}}, 1},                 // whatever its sign
        {{{.error_rate = 1}, {.memory = 1}}, 0},              // 0.15 vs 0.2
    };
    for (const auto& c : cases) {
        Group g(LbStrategy::LeastLoad, c.metrics.size(), c.metrics);
        const auto origin = g.lb.pick({});
        ASSERT_TRUE(origin.has_value());
        EXPECT_EQ(*origin, 100 + c.chosen * 40);
    }
    EXPECT_DOUBLE_EQ(load_score({.cpu = 1, .memory = 1, .latency_ms = 500, .error_rate = 1, .queue_depth = 2500}),
                     0.3 + 0.2 + 0.05 + 0.075 + 0.15);
    EXPECT_LT(score_order_key(-1.0), score_order_key(-0.0));
    EXPECT_LT(score_order_key(-0.0), score_order_key(0.0));
    EXPECT_LT(score_order_key(std::numeric_limits<double>::infinity()), score_order_key(nan));
    EXPECT_LT(score_order_key(-std::numeric_limits<double>::infinity()), score_order_key(-2.0));
}

TEST(LoadBalancer, InFlightBoundAndHealth) {
    Group g(LbStrategy::RoundRobin, 2);
    auto a = g.lb.member(g.listed(0));
    auto b = g.lb.member(g.listed(1));
    a->in_flight = LoadBalancer::kMaxInFlight - 1;
    std::vector<int> picks;
    for (int i = 0; i < 4; ++i) picks.push_back(g.pick_index());
    EXPECT_EQ(picks, (std::vector<int>{0, 1, 1, 1}));  // the first reaches the bound and drops out
    EXPECT_EQ(a->in_flight.load(), LoadBalancer::kMaxInFlight);
    b->in_flight = LoadBalancer::kMaxInFlight;
    EXPECT_EQ(g.lb.pick({}), std::nullopt);
    // Completions bring the member back; they never go below 0.
    EXPECT_TRUE(g.lb.complete(g.listed(1)));
    EXPECT_EQ(g.pick_index(), 1);
    b->in_flight = 0;
    EXPECT_TRUE(g.lb.complete(g.listed(1)));
    EXPECT_EQ(b->in_flight.load(), 0u);
    EXPECT_FALSE(g.lb.complete(member_id(200)));

    // Unhealthy members are skipped; none healthy: nothing, with a single draw of the counter.
    Group h(LbStrategy::RoundRobin, 3);
    for (const auto& id : h.ids) ASSERT_TRUE(h.lb.set_healthy(id, false));
    EXPECT_EQ(h.lb.pick({}), std::nullopt);
    EXPECT_EQ(h.lb.rr_counter(), 1u);
    ASSERT_TRUE(h.lb.set_healthy(h.listed(2), true));
    EXPECT_EQ(h.pick_index(), 2);
    EXPECT_FALSE(h.lb.set_healthy(member_id(200), true));

    // A member without a recorded origin is chosen, counted and reported as nothing.
    LoadBalancer bare(LbStrategy::RoundRobin);
    bare.add_member(member_id(1));
    EXPECT_EQ(bare.pick({}), std::nullopt);
    EXPECT_EQ(bare.member(member_id(1))->in_flight.load(), 1u);
}

TEST(LoadBalancer, MembershipChanges) {
    Group g(LbStrategy::RoundRobin, 3);
    const MemberId gone = g.ids[1];
    auto held = g.lb.member(gone);
    const auto old_snapshot = g.lb.snapshot();
    EXPECT_TRUE(g.lb.remove_member(gone));
    EXPECT_FALSE(g.lb.remove_member(gone));
    EXPECT_TRUE(held->draining.load());
    EXPECT_EQ(old_snapshot->members.size(), 3u);  // a pick holding the old list skips it as draining
    EXPECT_EQ(g.lb.snapshot()->members.size(), 2u);
    for (const auto& p : g.lb.snapshot()->ring) EXPECT_NE(p.member, gone);
    EXPECT_EQ(g.lb.snapshot()->ring.size(), 2 * LoadBalancer::kVirtualNodes);
    for (int i = 0; i < 10; ++i) EXPECT_NE(g.lb.pick({}), std::optional<uint64_t>(100 + 40));

    // Adding again starts from fresh counters and takes the same ring points.
    g.lb.add_member(gone);
    EXPECT_EQ(g.lb.member(gone)->in_flight.load(), 0u);
    EXPECT_EQ(g.lb.snapshot()->ring.size(), 3 * LoadBalancer::kVirtualNodes);
    std::set<uint64_t> before, after;
    for (const auto& p : old_snapshot->ring)
        if (p.member == gone) before.insert(p.position);
    for (const auto& p : g.lb.snapshot()->ring)
        if (p.member == gone) after.insert(p.position);
    EXPECT_EQ(before, after);
}

TEST(LoadBalancer, Ring) {
    MemberId one{};
    for (size_t i = 0; i < one.size(); ++i) one[i] = static_cast<uint8_t>(i + 1);
    const std::string label = ring_label(one, 7);
    EXPECT_TRUE(label.starts_with("[1, 2, 3, ")) << label;
    EXPECT_TRUE(label.ends_with(", 31, 32]-7")) << label;
    EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ULL);
    EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
    EXPECT_EQ(fnv1a64("foobar"), 0x85944171f73967e8ULL);

    LoadBalancer lb(LbStrategy::ConsistentHash);
    lb.add_member(one);
    const auto& ring = lb.snapshot()->ring;
    ASSERT_EQ(ring.size(), LoadBalancer::kVirtualNodes);
    std::set<uint64_t> expected;
    for (uint32_t i = 0; i < LoadBalancer::kVirtualNodes; ++i) expected.insert(fnv1a64(ring_label(one, i)));
    std::set<uint64_t> placed;
    for (const auto& p : ring) placed.insert(p.position);
    EXPECT_EQ(placed, expected);
    for (size_t i = 1; i < ring.size(); ++i) EXPECT_LT(ring[i - 1].position, ring[i].position);
}

// A key stays on its member while nothing changes and moves clockwise when that member fails.
TEST(LoadBalancer, ConsistentHashKeys) {
    Group g(LbStrategy::ConsistentHash, 4);
    const auto snap = g.lb.snapshot();
    auto owner_after = [&](uint64_t h, const std::set<MemberId>& skip) {
        const auto& ring = snap->ring;
        size_t start = 0;
        while (start < ring.size() && ring[start].position < h) ++start;
        for (size_t k = 0; k < ring.size(); ++k) {
            const auto& p = ring[(start + k) % ring.size()];
            if (!skip.contains(p.member)) return p.member;
        }
        return MemberId{};
    };
    for (int k = 0; k < 50; ++k) {
        const std::string key = "user-" + std::to_string(k);
        const MemberId owner = owner_after(fnv1a64(key), {});
        const uint64_t origin = 100 + owner[0];
        RoutingRequest by_key{.routing_key = key};
        EXPECT_EQ(g.lb.pick(by_key), origin);
        EXPECT_EQ(g.lb.pick(by_key), origin);
        // The session id and then the request id stand in for a missing routing key.
        EXPECT_EQ(g.lb.pick({.session_id = key, .request_id = "other"}), origin);
        EXPECT_EQ(g.lb.pick({.request_id = key}), origin);
        EXPECT_EQ(g.lb.pick({.routing_key = key, .session_id = "x"}), origin);
        ASSERT_TRUE(g.lb.set_healthy(owner, false));
        EXPECT_EQ(g.lb.pick(by_key), 100 + owner_after(fnv1a64(key), {owner})[0]);
        ASSERT_TRUE(g.lb.set_healthy(owner, true));
    }
    // A present empty key counts as a key.
    const uint64_t empty_owner = 100 + owner_after(fnv1a64(""), {})[0];
    EXPECT_EQ(g.lb.pick({.routing_key = ""}), empty_owner);
}

TEST(LoadBalancer, RandomSourceFailureLine) {
    auto failing = [](void*, size_t, unsigned) -> ssize_t {
        errno = ENOSYS;
        return -1;
    };
    EXPECT_DEATH((void)detail::lb_random_u64(failing),
                 "^FATAL: behavior::loadbalance::random_usize .*\\(.*\\); aborting to avoid panic across the FFI "
                 "boundary\n");
    // Short reads and interruptions are retried.
    auto dribble = [](void* buf, size_t, unsigned) -> ssize_t {
        static int calls = 0;
        if (++calls % 2 == 0) {
            errno = EINTR;
            return -1;
        }
        *static_cast<uint8_t*>(buf) = 0xAB;
        return 1;
    };
    EXPECT_EQ(detail::lb_random_u64(dribble), 0xABABABABABABABABULL);
}

// Many threads pick and complete while members come and go: no count ever passes the bound, and every
// count returns to 0 once each pick has been completed.
TEST(LoadBalancer, ConcurrentPicksAndCompletions) {
    for (LbStrategy s :
         {LbStrategy::RoundRobin, LbStrategy::LeastConnections, LbStrategy::ConsistentHash, LbStrategy::LeastLoad}) {
        Group g(s, 4);
        std::map<uint64_t, MemberId> by_origin;
        for (size_t i = 0; i < g.ids.size(); ++i) by_origin[100 + i * 40] = g.ids[i];
        // A fifth member comes and goes: picks that chose it may find it gone.
        const MemberId flapping = member_id(250);
        g.lb.set_origin(flapping, 9999);
        std::atomic<bool> stop{false};
        std::atomic<uint32_t> highest{0};
        std::atomic<uint64_t> picked{0};
        std::thread churn([&] {
            while (!stop.load()) {
                g.lb.add_member(flapping);
                g.lb.remove_member(flapping);
            }
        });
        std::thread watcher([&] {
            while (!stop.load()) {
                for (const auto& id : g.ids) {
                    const uint32_t v = g.lb.member(id)->in_flight.load();
                    uint32_t h = highest.load();
                    while (v > h && !highest.compare_exchange_weak(h, v)) {
                    }
                }
            }
        });
        std::vector<std::thread> workers;
        for (int t = 0; t < 8; ++t) {
            workers.emplace_back([&, t] {
                std::vector<MemberId> open;
                for (int i = 0; i < 20000; ++i) {
                    const auto origin = g.lb.pick({.routing_key = std::to_string((t * 7919 + i) % 97)});
                    if (origin && origin != 9999u) {
                        open.push_back(by_origin.at(*origin));
                        picked.fetch_add(1);
                    }
                    // Keep a few hundred events open per thread, so that the bound is reached.
                    if (open.size() > 3000 || (i % 3 == 0 && !open.empty())) {
                        g.lb.complete(open.back());
                        open.pop_back();
                    }
                }
                for (const auto& id : open) g.lb.complete(id);
            });
        }
        for (auto& w : workers) w.join();
        stop = true;
        churn.join();
        watcher.join();
        EXPECT_LE(highest.load(), LoadBalancer::kMaxInFlight);
        EXPECT_GT(picked.load(), 0u);
        for (const auto& id : g.ids) EXPECT_EQ(g.lb.member(id)->in_flight.load(), 0u) << lb_strategy_name(s);
    }
}

}  // namespace
}  // namespace qel::compute::balance
