// The daemon SDK: registration, control routing and broadcast, graceful shutdown, the stop path
// through the SDK dispatcher, launched daemons and their reports into the state.

#include <gtest/gtest.h>

#include <array>
#include <stdexcept>

#include <fmt/format.h>

#include "settle.hpp"
#include "support.hpp"
#include "zere/support/seeds.hpp"
#include "zereos/runtime.hpp"
#include "zereos/sdk/dispatchers.hpp"

namespace qel::zereos::sdk_tests {

using namespace std::chrono_literals;
using testing::eventually;

constexpr uint64_t kMe = 31;

using zere::node::test::seeded_keypair;

struct SdkFixture {
    std::shared_ptr<rt::Runtime> rt = testing::test_runtime();
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    std::shared_ptr<LoggingDispatcher> log = std::make_shared<LoggingDispatcher>();
    std::unique_ptr<ZereOsRuntime> os;
    std::shared_ptr<testing::CountingLifecycleSink> lifecycle;

    explicit SdkFixture(size_t control_capacity = 8) {
        ZereOsConfig cfg;
        cfg.this_node = kMe;
        cfg.clock = clock;
        cfg.control_capacity = control_capacity;
        cfg.tick_interval_ms = 100;
        os = std::move(*ZereOsRuntime::start(rt->handle(), cfg, log));
        lifecycle = testing::count_lifecycle(*os);
    }
    std::shared_ptr<ZereOsDaemonHandle> reg(uint8_t n, std::string name = "d") {
        auto h = os->register_daemon(std::make_unique<testing::IdleDaemon>(std::move(name)), seeded_keypair(n));
        EXPECT_TRUE(h);
        return h ? *h : nullptr;
    }
    template <class T>
    T run(rt::Task<T> t) {
        return *rt::block_on(*rt, std::move(t));
    }
    // Ticks until `pred` holds on the latest snapshot (at most 200 ticks), each tick heard in full
    // before the next: a clock moved faster than the loop takes its ticks skips over short states.
    bool tick_until(const std::function<bool(const ZereOsSnapshot&)>& pred) {
        for (int t = 0; t < 200; ++t) {
            if (pred(*os->latest_snapshot())) return true;
            if (!testing::tick_and_settle(*os, *rt, *clock, *lifecycle, 100ms)) return false;
        }
        return pred(*os->latest_snapshot());
    }
    // The sleepers on the clock once the runtime's own tasks are parked (the count unchanged for 50 ms).
    size_t parked_sleepers() const {
        size_t last = clock->sleepers();
        auto since = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - since < 50ms) {
            std::this_thread::sleep_for(1ms);  // the sampling step of the 50 ms quiet window
            if (const size_t n = clock->sleepers(); n != last) {
                last = n;
                since = std::chrono::steady_clock::now();
            }
        }
        return last;
    }
    ~SdkFixture() {
        if (os) (void)run(ZereOsRuntime::shutdown(std::move(os)));
    }
};

TEST(ZereOsSdk, RegisteringAnIdentityTwiceIsRefused) {
    SdkFixture f;
    auto first = f.reg(1);
    auto second = f.os->register_daemon(std::make_unique<testing::IdleDaemon>("d"), seeded_keypair(1));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, "register_failed");
    EXPECT_EQ(second.error().message, fmt::format("daemon {:#x} already registered", first->id()));
    f.os->control_router()->route(first->id(), ControlEvent{3, 0.5f, 0});
    EXPECT_EQ(first->try_next_control(), (ControlEvent{3, 0.5f, 0}));
}

TEST(ZereOsSdk, RoutingNeverWaitsAndCountsWhatItDrops) {
    SdkFixture f(1);
    auto h = f.reg(1);
    auto& router = *f.os->control_router();
    router.route(h->id(), ControlEvent{3, 1.0f, 0});
    router.route(h->id(), ControlEvent{4, 0.0f, 0});
    EXPECT_EQ(router.dropped_control_events(), 1u);
    router.route(12345, ControlEvent{3, 1.0f, 0});  // never registered: counted nowhere
    EXPECT_EQ(router.dropped_control_events(), 1u);

    // Broadcast: a full channel costs its daemon one event, the other still gets it.
    auto other = f.reg(2, "e");
    router.broadcast(MaintenanceNotice{1, 0.0f, f.clock->monotonic_ns() - 1});
    EXPECT_EQ(router.dropped_control_events(), 2u);
    EXPECT_EQ(other->try_next_control(), (ControlEvent{1, 0.0f, 0}));  // the deadline has passed: grace 0

    const uint64_t id = h->id();
    h.reset();  // dropped: later events for it are counted
    router.route(id, ControlEvent{3, 1.0f, 0});
    EXPECT_EQ(router.dropped_control_events(), 3u);
    EXPECT_FALSE(f.os->registry()->contains(id));
}

TEST(ZereOsSdk, GracefulShutdownWaitsOutTheGraceForADaemonThatIgnoresIt) {
    SdkFixture f;
    auto h = f.reg(1);
    // The loop and the executor sleep on the clock too: the shutdown is asleep when there is one
    // sleeper more than they make once they are parked.
    const size_t parked = f.parked_sleepers();
    const Instant t0 = f.clock->monotonic_ns();
    auto done = rt::spawn(*f.rt, h->graceful_shutdown(200 * kNsPerMs));
    // The clock moves on only while the shutdown sleeps, so a slow machine cannot carry it past the
    // moment the shutdown ends.
    ASSERT_TRUE(eventually([&] {
        if (done.is_finished()) return true;
        if (f.clock->sleepers() > parked) f.clock->advance(10ms);
        return false;
    }));
    const uint64_t waited = f.clock->monotonic_ns() - t0;
    EXPECT_GE(waited, 200 * kNsPerMs);
    EXPECT_LE(waited, 260 * kNsPerMs);
    EXPECT_FALSE(f.os->registry()->contains(h->id()));
    EXPECT_EQ(h->try_next_control(), (ControlEvent{0, 0.0f, 200}));
    EXPECT_EQ(f.run(h->next_control()), std::nullopt);

    auto g = f.reg(2);
    f.run(g->graceful_shutdown(0));  // grace 0: Shutdown {0} and out at once
    EXPECT_EQ(g->try_next_control(), (ControlEvent{0, 0.0f, 0}));
    EXPECT_FALSE(f.os->registry()->contains(g->id()));
}

TEST(ZereOsSdk, NextControlEndsWhenTheRuntimeShutsDown) {
    SdkFixture f;
    auto h = f.reg(1);
    auto wait = rt::spawn(*f.rt, h->next_control());
    (void)f.run(ZereOsRuntime::shutdown(std::move(f.os)));
    auto r = wait.join_blocking();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value());
}

TEST(ZereOsSdk, RegistryReportsReachTheStateAndAFailureBacksOff) {
    SdkFixture f;
    auto h = f.reg(1);
    const uint64_t id = h->id();
    ASSERT_TRUE(f.tick_until([&](const ZereOsSnapshot& s) {
        return s.daemons.contains(id) && s.daemons.at(id).lifecycle == Lifecycle::Running;
    }));
    h->report_health(DaemonHealth{HealthKind::Degraded, "slow"});
    ASSERT_TRUE(f.tick_until([&](const ZereOsSnapshot& s) { return s.daemons.at(id).health.has_value(); }));
    EXPECT_EQ(f.os->latest_snapshot()->daemons.at(id).health->reason, "slow");
    h->fail("crashed");
    ASSERT_TRUE(f.tick_until([&](const ZereOsSnapshot& s) {
        return s.daemons.at(id).restart_state.kind == RestartState::Kind::BackingOff;
    }));
    EXPECT_EQ(f.os->latest_snapshot()->daemons.at(id).lifecycle, Lifecycle::Stopped);
    auto log = h->publish_log(LogLevel::Info, "still here");
    EXPECT_TRUE(log);
}

TEST(ZereOsSdk, AStopActionTellsTheDaemonFirst) {
    SdkFixture f;
    auto h = f.reg(1);
    SdkDispatcher sdk(f.os->control_router(), f.clock, f.log);
    const Instant deadline = f.clock->monotonic_ns() + 30 * kNsPerSec;
    auto r = f.run(sdk.dispatch(act::StopDaemon{"d", h->id(), "desired-state intent: Stop", deadline}));
    EXPECT_TRUE(r);
    EXPECT_EQ(h->try_next_control(), (ControlEvent{0, 0.0f, 30'000}));
    ASSERT_EQ(f.log->recorded().size(), 1u);
    f.log->script_outcome(DispatchError{"scripted", std::nullopt});
    EXPECT_FALSE(f.run(sdk.dispatch(act::DropReplica{1})));
    EXPECT_TRUE(f.run(sdk.dispatch(act::DropReplica{1})));
    EXPECT_EQ(f.log->recorded().size(), 2u);
}

// ---- launched daemons --------------------------------------------------------------------------------

TEST(ZereOsSdk, LaunchedBodiesLeaveAsStoppedFailedOrByTheStopDeadline) {
    SdkFixture f;
    auto k_ignore = seeded_keypair(1), k_throw = seeded_keypair(2);
    f.os->add_launcher("ignorer", [&](const DaemonKey&) -> Result<Launch, std::string> {
        return Launch{std::make_unique<testing::IdleDaemon>("ignorer"), k_ignore,
                      [](std::shared_ptr<ZereOsDaemonHandle> h) -> rt::Task<void> {
                          // Reads control events and ignores Shutdown.
                          while (co_await h->next_control()) {
                          }
                      }};
    });
    f.os->add_launcher("thrower", [&](const DaemonKey&) -> Result<Launch, std::string> {
        return Launch{std::make_unique<testing::IdleDaemon>("thrower"), k_throw,
                      [](std::shared_ptr<ZereOsDaemonHandle>) -> rt::Task<void> {
                          throw std::runtime_error("boom");
                          co_return;
                      }};
    });
    LaunchingDispatcher& launching = *f.os->launching();
    ASSERT_TRUE(f.run(launching.dispatch(act::StartDaemon{"ignorer", k_ignore.origin_hash()})));
    EXPECT_TRUE(f.os->registry()->contains(k_ignore.origin_hash()));
    // Planned again before the loop heard of it: still one.
    ASSERT_TRUE(f.run(launching.dispatch(act::StartDaemon{"ignorer", k_ignore.origin_hash()})));
    EXPECT_EQ(launching.running(), 1u);
    // A wrong identity is refused.
    auto wrong = f.run(launching.dispatch(act::StartDaemon{"ignorer", 42}));
    ASSERT_FALSE(wrong);

    const Instant deadline = f.clock->monotonic_ns() + 200 * kNsPerMs;
    SdkDispatcher sdk(f.os->control_router(), f.clock, f.os->launching());
    ASSERT_TRUE(f.run(sdk.dispatch(act::StopDaemon{"ignorer", k_ignore.origin_hash(), "stop", deadline})));
    f.clock->advance(199ms);
    EXPECT_TRUE(f.os->registry()->contains(k_ignore.origin_hash()));
    f.clock->advance(1ms);
    ASSERT_TRUE(eventually([&] { return !f.os->registry()->contains(k_ignore.origin_hash()); }));

    ASSERT_TRUE(f.run(launching.dispatch(act::StartDaemon{"thrower", k_throw.origin_hash()})));
    const uint64_t tid = k_throw.origin_hash();
    ASSERT_TRUE(f.tick_until([&](const ZereOsSnapshot& s) {
        return s.daemons.contains(tid) && s.daemons.at(tid).restart_state.kind == RestartState::Kind::BackingOff;
    }));
    const uint64_t iid = k_ignore.origin_hash();
    ASSERT_TRUE(f.tick_until([&](const ZereOsSnapshot& s) {
        return s.daemons.contains(iid) && s.daemons.at(iid).lifecycle == Lifecycle::Stopped;
    }));
    EXPECT_EQ(f.os->latest_snapshot()->daemons.at(iid).restart_state.kind, RestartState::Kind::Idle);
}

}  // namespace qel::zereos::sdk_tests

namespace qel::zereos::sdk_tests {

TEST(ZereOsSdk, TheLoggingDispatcherKeepsItsNewestAndTheRouterFoldsReplacedEntries) {
    auto rt = testing::test_runtime(1);
    LoggingDispatcher log(3);
    for (uint64_t i = 1; i <= 5; ++i) ASSERT_TRUE(*rt::block_on(*rt, log.dispatch(act::DropReplica{i})));
    auto kept = log.recorded();
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(std::get<act::DropReplica>(kept.front()).chain, 3u);
    EXPECT_EQ(log.total_recorded(), 5u);

    ControlRouter router(std::make_shared<rt::ManualClock>());
    for (int round = 0; round < 100; ++round) {
        auto [entry, rx] = router.add(9, 1);  // the same daemon registered again and again
        router.route(9, ControlEvent{3, 1.0f, 0});
        router.route(9, ControlEvent{3, 1.0f, 0});  // one drop per registration
    }
    EXPECT_EQ(router.entries(), 1u);
    EXPECT_EQ(router.dropped_control_events(), 100u);
}

}  // namespace qel::zereos::sdk_tests
