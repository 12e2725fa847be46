// Per-service RPC metrics: buckets, the call guard's outcomes, handler runs, the 4096-name cap with
// "__overflow__", and the snapshot's order and cumulative histograms.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/node_clock.hpp"
#include "zere/rpc/metrics.hpp"

namespace qel::zere::rpc {
namespace {

using namespace std::chrono_literals;

TEST(RpcMetrics, BucketBounds) {
    struct Row {
        uint64_t ns;
        size_t bucket;
    };
    const std::vector<Row> rows{{0, 0},
                                {5'000'000, 0},
                                {5'000'001, 1},
                                {10'000'000, 1},
                                {25'000'000, 2},
                                {1'000'000'000, 7},
                                {5'000'000'000, 9},
                                {10'000'000'000, 10},
                                {10'000'001'000, 11},
                                {UINT64_MAX, 11}};
    for (const Row& r : rows) EXPECT_EQ(latency_bucket(r.ns), r.bucket) << r.ns;
}

TEST(RpcMetrics, CallGuardRecordsOutcomes) {
    auto clock = std::make_shared<rt::ManualClock>();
    RpcMetricsRegistry registry;
    auto m = registry.entry("echo");
    struct Row {
        CallMetricsGuard::Outcome outcome;
        std::chrono::nanoseconds latency;
    };
    const std::vector<Row> rows{{CallMetricsGuard::Outcome::Success, 5ms},
                                {CallMetricsGuard::Outcome::NoRoute, 7ms},
                                {CallMetricsGuard::Outcome::Timeout, 10000001us},
                                {CallMetricsGuard::Outcome::Server, 1ms},
                                {CallMetricsGuard::Outcome::Transport, 300ms}};
    for (const Row& r : rows) {
        CallMetricsGuard guard(registry.entry("echo"), clock);
        EXPECT_EQ(m->in_flight.load(), 1u);
        clock->advance(r.latency);
        guard.set_outcome(r.outcome);
    }
    {
        // Abandoned while waiting: only the gauge moves, and it comes back.
        CallMetricsGuard abandoned(m, clock);
        clock->advance(1s);
        EXPECT_EQ(m->in_flight.load(), 1u);
    }
    EXPECT_EQ(m->in_flight.load(), 0u);
    EXPECT_EQ(m->calls_total.load(), 5u);
    EXPECT_EQ(m->errors_no_route.load(), 1u);
    EXPECT_EQ(m->errors_timeout.load(), 1u);
    EXPECT_EQ(m->errors_server.load(), 1u);
    EXPECT_EQ(m->errors_transport.load(), 1u);
    EXPECT_EQ(m->latency_count.load(), 5u);
    EXPECT_EQ(m->latency_sum_ns.load(), uint64_t{5'000'000 + 7'000'000 + 10'000'001'000 + 1'000'000 + 300'000'000});
    EXPECT_EQ(m->latency_buckets[0].load(), 2u);   // 5 ms exactly and 1 ms
    EXPECT_EQ(m->latency_buckets[1].load(), 1u);   // 7 ms
    EXPECT_EQ(m->latency_buckets[6].load(), 1u);   // 300 ms
    EXPECT_EQ(m->latency_buckets[11].load(), 1u);  // 10.000001 s

    const auto snap = registry.snapshot();
    ASSERT_EQ(snap.size(), 1u);
    EXPECT_EQ(snap[0].latency_buckets[11], snap[0].calls_total);  // cumulative
    EXPECT_EQ(snap[0].latency_buckets[0], 2u);
    EXPECT_EQ(snap[0].latency_buckets[1], 3u);
    EXPECT_EQ(snap[0].handler_invocations_total, 0u);

    // A moved guard records once.
    {
        CallMetricsGuard a(m, clock);
        CallMetricsGuard b(std::move(a));
        b.set_outcome(CallMetricsGuard::Outcome::Success);
    }
    EXPECT_EQ(m->calls_total.load(), 6u);
    EXPECT_EQ(m->in_flight.load(), 0u);
}

TEST(RpcMetrics, HandlerRuns) {
    auto clock = std::make_shared<rt::ManualClock>();
    RpcMetricsRegistry registry;
    auto m = registry.entry("svc");
    {
        HandlerMetricsRun run(m, clock);
        EXPECT_EQ(m->handler_in_flight.load(), 1u);
        clock->advance(20ms);
    }
    {
        HandlerMetricsRun run(m, clock);
        clock->advance(11s);
        run.set_panicked();
    }
    { HandlerMetricsRun none(nullptr, clock); }
    EXPECT_EQ(m->handler_invocations_total.load(), 2u);
    EXPECT_EQ(m->handler_in_flight.load(), 0u);
    EXPECT_EQ(m->handler_panics_total.load(), 1u);
    EXPECT_EQ(m->handler_duration_count.load(), 2u);
    EXPECT_EQ(m->handler_duration_sum_ns.load(), uint64_t{11'020'000'000});
    EXPECT_EQ(m->handler_duration_buckets[2].load(), 1u);
    EXPECT_EQ(m->handler_duration_buckets[11].load(), 1u);
    // Served, never called: listed with zero caller-side counters.
    const auto snap = registry.snapshot();
    ASSERT_EQ(snap.size(), 1u);
    EXPECT_EQ(snap[0].calls_total, 0u);
    EXPECT_EQ(snap[0].handler_duration_buckets[11], 2u);
}

TEST(RpcMetrics, OverflowPastTheCap) {
    RpcMetricsRegistry registry;
    std::vector<std::shared_ptr<ServiceMetrics>> held;
    for (size_t i = 0; i < kMaxMetricsServices; ++i) held.push_back(registry.entry("svc-" + std::to_string(i)));
    EXPECT_EQ(registry.size(), kMaxMetricsServices);
    // A known name keeps its record; new names share "__overflow__".
    EXPECT_EQ(registry.entry("svc-17"), held[17]);
    auto a = registry.entry("late-a");
    auto b = registry.entry("late-b");
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, registry.entry(kOverflowService));
    EXPECT_EQ(registry.size(), kMaxMetricsServices + 1);
    a->calls_total.fetch_add(1);
    const auto snap = registry.snapshot();
    const auto it = std::find_if(snap.begin(), snap.end(), [](const auto& s) { return s.service == "__overflow__"; });
    ASSERT_NE(it, snap.end());
    EXPECT_EQ(it->calls_total, 1u);
}

TEST(RpcMetrics, SnapshotOrderAndConcurrentEntries) {
    RpcMetricsRegistry registry;
    for (const char* name : {"b", "a.b", "a", "Z", "a.a"}) registry.entry(name);
    // Several threads asking for the same new name get one record.
    std::vector<std::thread> threads;
    std::vector<std::shared_ptr<ServiceMetrics>> got(8);
    for (size_t i = 0; i < got.size(); ++i) threads.emplace_back([&, i] { got[i] = registry.entry("shared"); });
    for (auto& t : threads) t.join();
    for (const auto& g : got) EXPECT_EQ(g, got[0]);
    const auto full = registry.full_snapshot();
    std::vector<std::string> names;
    for (const auto& s : full.services) names.push_back(s.service);
    EXPECT_EQ(names, (std::vector<std::string>{"Z", "a", "a.a", "a.b", "b", "shared"}));
}

}  // namespace
}  // namespace qel::zere::rpc
