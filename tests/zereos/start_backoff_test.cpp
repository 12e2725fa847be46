// A daemon that cannot start, because its launcher refuses or because it leaves cleanly at once, backs
// off like one that fails: its starts come one per back-off step (0.5 s, 1 s, 2 s, ...) on the node
// clock, not one per tick.

#include <gtest/gtest.h>

#include <array>
#include <mutex>

#include "settle.hpp"
#include "support.hpp"
#include "zere/support/seeds.hpp"
#include "zereos/runtime.hpp"

namespace qel::zereos::start_backoff_tests {

using namespace std::chrono_literals;

constexpr uint64_t kMe = 41;

TEST(ZereOsStartBackoff, FailedStartsBackOffOnTheNodeClock) {
    for (bool refuse : {true, false}) {
        SCOPED_TRACE(refuse ? "launcher error" : "clean exit at once");
        auto rt = testing::test_runtime();
        auto clock = std::make_shared<rt::ManualClock>();
        ZereOsConfig cfg;
        cfg.this_node = kMe;
        cfg.clock = clock;
        cfg.tick_interval_ms = 100;
        auto os = std::move(*ZereOsRuntime::start(rt->handle(), cfg, std::make_shared<LoggingDispatcher>()));
        auto lifecycle = testing::count_lifecycle(*os);
        const auto kp = zere::node::test::seeded_keypair(0x5D);
        std::mutex mu;
        std::vector<Instant> attempts;
        os->add_launcher("x", [&](const DaemonKey&) -> Result<Launch, std::string> {
            {
                std::lock_guard lock(mu);
                attempts.push_back(clock->monotonic_ns());
            }
            if (refuse) return std::unexpected(std::string("no such binary"));
            return Launch{std::make_unique<testing::IdleDaemon>("x"), kp,
                          [](std::shared_ptr<ZereOsDaemonHandle>) -> rt::Task<void> { co_return; }};
        });
        ASSERT_TRUE(rt::block_on(*rt, os->set_daemon(DaemonKey{"x", kp.origin_hash()}, 0, kMe))->has_value());
        const Instant t0 = clock->monotonic_ns();
        // 40 ticks: 4 s of node time, each one heard in full before the next.
        for (int t = 0; t < 40; ++t) ASSERT_TRUE(testing::tick_and_settle(*os, *rt, *clock, *lifecycle, 100ms));
        std::vector<Instant> seen;
        {
            std::lock_guard lock(mu);
            seen = attempts;
        }
        ASSERT_GE(seen.size(), 2u);
        // Starts at about 0, 0.5, 1.5 and 3.5 s: four, not forty.
        EXPECT_LE(seen.size(), 5u);
        uint64_t step = 500 * kNsPerMs;
        for (size_t i = 1; i < seen.size(); ++i, step *= 2)
            EXPECT_GE(seen[i] - seen[i - 1], step) << "attempt " << i << " at " << (seen[i] - t0) / kNsPerMs << " ms";
        // The state says why: the daemon is backing off.
        const auto snap = os->latest_snapshot();
        ASSERT_TRUE(snap->daemons.contains(kp.origin_hash()));
        EXPECT_NE(snap->daemons.at(kp.origin_hash()).restart_state.kind, RestartState::Kind::Idle);
        (void)rt::block_on(*rt, ZereOsRuntime::shutdown(std::move(os)));
    }
}

}  // namespace qel::zereos::start_backoff_tests
