// The event loop's tick pass (run directly, on a manual clock) and the runtime around it: start,
// the source channel, snapshots and their change counter, shutdown.

#include <gtest/gtest.h>

#include "support.hpp"
#include "zereos/event_loop.hpp"
#include "zereos/runtime.hpp"

namespace qel::zereos::loop_tests {

using namespace std::chrono_literals;
using testing::eventually;

constexpr uint64_t kMe = 11;

// One loop without its task: the test drives the pass itself.
struct LoopFixture {
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    std::optional<SourceSender> tx;
    std::optional<ActionQueueEnd> actions;
    std::shared_ptr<SnapshotCell> latest = std::make_shared<SnapshotCell>(std::make_shared<ZereOsSnapshot>());
    std::shared_ptr<rt::watch::Sender<uint64_t>> changes;
    std::optional<rt::watch::Receiver<uint64_t>> changes_rx;
    std::shared_ptr<SourceRegistry> sources = std::make_shared<SourceRegistry>();
    std::shared_ptr<std::atomic<uint64_t>> dropped = std::make_shared<std::atomic<uint64_t>>(0);
    std::unique_ptr<EventLoop> loop;

    explicit LoopFixture(size_t event_capacity = 1024, size_t action_capacity = 1024) {
        auto [stx, srx] = rt::mpsc::channel<SourceItem>(event_capacity);
        auto [aq, aend] = action_queue(action_capacity);
        auto [wtx, wrx] = rt::watch::channel<uint64_t>(0);
        tx = std::move(stx);
        actions = std::move(aend);
        changes = std::make_shared<rt::watch::Sender<uint64_t>>(std::move(wtx));
        changes_rx = std::move(wrx);
        LoopShared shared{latest,
                          changes,
                          sources,
                          std::make_shared<PollList>(),
                          std::make_shared<ScorerSlot>(),
                          std::make_shared<FailureRecorder>(clock),
                          dropped,
                          nullptr};
        LoopPolicy p;
        p.this_node = kMe;
        p.action_queue_capacity = action_capacity;
        loop = std::make_unique<EventLoop>(p, clock, std::move(srx), std::move(aq), std::move(shared), 77);
    }
    void send(ZereOsEvent e) { ASSERT_TRUE(tx->try_send(SourceItem{std::move(e), nullptr})); }
    uint64_t bumps() const { return changes->borrow(); }
    size_t queued_actions() {
        size_t n = 0;
        while (actions->rx.try_recv()) ++n;
        return n;
    }
};

ev::DaemonLog line(uint64_t n) { return ev::DaemonLog{n, LogLevel::Info, "line " + std::to_string(n)}; }

TEST(ZereOsLoop, ATickPassDrainsAtMostThirtyTwoEvents) {
    LoopFixture f;
    for (uint64_t i = 1; i <= 40; ++i) f.send(line(i));
    EXPECT_FALSE(f.loop->tick_pass());
    EXPECT_EQ(f.loop->source_step().log_ring().size(), 32u);
    EXPECT_FALSE(f.loop->tick_pass());
    ASSERT_EQ(f.loop->source_step().log_ring().size(), 40u);
    EXPECT_EQ(f.loop->source_step().log_ring().back().seq, 40u);
    EXPECT_EQ(f.loop->source_step().log_ring().back().node_id, kMe);
}

TEST(ZereOsLoop, NothingAfterLoopShutdownIsHandled) {
    LoopFixture f;
    f.send(line(1));
    f.send(line(2));
    f.send(ev::LoopShutdown{});
    f.send(line(3));
    EXPECT_TRUE(f.loop->tick_pass());
    EXPECT_EQ(f.loop->source_step().log_ring().size(), 2u);
}

TEST(ZereOsLoop, IdleTicksBumpTheChangeCounterOnce) {
    LoopFixture f;
    f.send(ev::DesiredReplicaCount{4, 2});
    f.send(DaemonReport{"d", 3, ReportKind::Started, f.clock->monotonic_ns(), {}, {}, 0.0f});
    f.loop->tick_pass();
    EXPECT_EQ(f.bumps(), 1u);
    for (int i = 0; i < 3; ++i) {
        f.clock->advance(500ms);  // ages run on in the live snapshot, not in the compared one
        f.loop->tick_pass();
    }
    EXPECT_EQ(f.bumps(), 2u);  // the second pass saw the two events the first one drained
    auto live = f.latest->load();
    EXPECT_EQ(live->runtime_epoch_id, 77u);
    EXPECT_EQ(live->daemons.at(3).age_ms, 1500u);
    EXPECT_EQ(live->replicas.at(4).desired_count, 2u);
    f.send(ev::PeerRtt{9, 10 * kNsPerMs});
    f.loop->tick_pass();
    f.loop->tick_pass();
    EXPECT_EQ(f.bumps(), 3u);
}

TEST(ZereOsLoop, FrozenTicksDispatchNothingAndKeepTheHistory) {
    LoopFixture f;
    f.loop->handle_item(SourceItem{ev::DaemonTableEntry{DaemonKey{"a", 1}, 0, std::nullopt}, nullptr});
    f.loop->tick_pass();
    EXPECT_EQ(f.queued_actions(), 1u);
    const auto history = f.latest->load()->recently_emitted;
    ASSERT_EQ(history->size(), 1u);
    EXPECT_EQ((*history)[0].id, 1u);
    EXPECT_EQ((*history)[0].kind, "start_daemon");
    f.loop->handle_item(SourceItem{ev::AdminCommand{admin::FreezeCluster{Span::from_ms(10'000)}}, nullptr});
    for (int i = 0; i < 3; ++i) {
        f.clock->advance(500ms);
        f.loop->tick_pass();
    }
    EXPECT_EQ(f.queued_actions(), 0u);
    EXPECT_EQ(f.latest->load()->recently_emitted->size(), 1u);
    EXPECT_EQ(f.latest->load()->freeze_remaining_ms, 8'500u);
    f.clock->advance(10s);
    f.loop->tick_pass();
    EXPECT_EQ(f.queued_actions(), 1u);
    EXPECT_EQ(f.latest->load()->recently_emitted->back().id, 2u);  // ids go on from 1
}

TEST(ZereOsLoop, AFullActionChannelCountsEveryDroppedAction) {
    LoopFixture f(1024, 1);
    for (uint64_t i = 1; i <= 3; ++i)
        f.loop->handle_item(SourceItem{ev::DaemonTableEntry{DaemonKey{"a", i}, 0, std::nullopt}, nullptr});
    f.loop->tick_pass();
    EXPECT_EQ(f.dropped->load(), 2u);
    EXPECT_EQ(f.latest->load()->recently_emitted->size(), 1u);
}

// ---- the runtime -----------------------------------------------------------------------------------

struct RuntimeFixture {
    std::shared_ptr<rt::Runtime> rt = testing::test_runtime();
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    std::shared_ptr<ActionDispatcher> dispatcher = std::make_shared<LoggingDispatcher>();
    std::unique_ptr<ZereOsRuntime> os;

    void start(ZereOsConfig cfg = {}) {
        cfg.clock = clock;
        cfg.this_node = kMe;
        auto r = ZereOsRuntime::start(rt->handle(), cfg, dispatcher);
        ASSERT_TRUE(r) << r.error().message;
        os = std::move(*r);
    }
    template <class T>
    T run(rt::Task<T> t) {
        return *rt::block_on(*rt, std::move(t));
    }
    Result<ShutdownReport, ShutdownError> shutdown() { return run(ZereOsRuntime::shutdown(std::move(os))); }
    ~RuntimeFixture() {
        if (os) (void)shutdown();
    }
};

TEST(ZereOsRuntime, StartRefusesConfigurationsThatCannotRun) {
    struct Case {
        ZereOsConfig cfg;
        const char* message;
    };
    ZereOsConfig tick0, ev0, act0, huge;
    tick0.tick_interval_ms = 0;
    ev0.event_queue_capacity = 0;
    act0.action_queue_capacity = 0;
    huge.event_queue_capacity = kMaxChannelCapacity + 1;
    auto rt = testing::test_runtime(1);
    for (const Case& c : {Case{tick0, "tick_interval_ms must be greater than 0"},
                          Case{ev0, "event_queue_capacity must be between 1 and 2305843009213693951"},
                          Case{act0, "action_queue_capacity must be between 1 and 2305843009213693951"},
                          Case{huge, "event_queue_capacity must be between 1 and 2305843009213693951"}}) {
        auto r = ZereOsRuntime::start(rt->handle(), c.cfg, nullptr);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, "invalid_config");
        EXPECT_EQ(r.error().message, c.message);
    }
}

TEST(ZereOsRuntime, FirstTickComesOnePeriodAfterStartAndEventsBeforeIt) {
    RuntimeFixture f;
    f.start();
    auto first = f.os->latest_snapshot();
    EXPECT_EQ(first->runtime_epoch_id, f.os->runtime_epoch_id());
    f.clock->advance(499ms);
    auto applied = f.run(f.os->set_desired_count(1, 3));  // applied: the loop took it, with no tick due
    ASSERT_TRUE(applied) << applied.error().kind << ": " << applied.error().message;
    EXPECT_EQ(f.os->latest_snapshot(), first);
    f.clock->advance(1ms);
    ASSERT_TRUE(eventually([&] { return f.os->latest_snapshot() != first; }));
    EXPECT_EQ(f.os->latest_snapshot()->replicas.at(1).desired_count, 3u);
    auto changes = f.os->snapshot_changes();
    EXPECT_GE(changes.borrow(), 1u);
    auto report = f.shutdown();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->loop_ticks, 1u);
}

TEST(ZereOsRuntime, AFullSourceChannelRefusesLogLinesAndAClosedOneEverything) {
    RuntimeFixture f;
    ZereOsConfig cfg;
    cfg.event_queue_capacity = 1;
    f.start(cfg);
    ASSERT_TRUE(f.clock->wait_for_sleepers(2, qel::test::kEventuallyBound));  // loop and executor wait
    // Fill the channel faster than the loop can take it: try_submit never waits.
    int full = 0;
    for (int i = 0; i < 10000 && full == 0; ++i) {
        auto r = f.os->try_submit(ev::DaemonLog{1, LogLevel::Info, "x"});
        if (!r && r.error().kind == SubmitError::Kind::QueueFull) ++full;
    }
    EXPECT_EQ(full, 1);
    const SourceSender tx = f.os->source_sender();
    auto report = f.shutdown();
    ASSERT_TRUE(report);
    auto r = tx.try_send(SourceItem{ev::Tick{}, nullptr});
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().is_full());
}

// A dispatcher that never answers, until its task is aborted.
struct StuckDispatcher final : ActionDispatcher {
    rt::Notify never;
    rt::Task<Result<void, DispatchError>> dispatch(ZereOsAction) override {
        co_await never.wait();
        co_return Result<void, DispatchError>{};
    }
};

TEST(ZereOsRuntime, ShutdownGivesUpOnAStuckExecutorAfterTwoSeconds) {
    RuntimeFixture f;
    f.dispatcher = std::make_shared<StuckDispatcher>();
    f.start();
    ASSERT_TRUE(f.run(f.os->set_daemon(DaemonKey{"a", 1}, 0, std::nullopt)));
    f.clock->advance(500ms);  // the tick plans start_daemon; the dispatch never ends
    ASSERT_TRUE(eventually([&] { return f.os->latest_snapshot()->recently_emitted->size() == 1; }));
    auto shutdown = rt::spawn(*f.rt, ZereOsRuntime::shutdown(std::move(f.os)));
    // The loop ends at once; the executor's wait runs out only as the clock moves on.
    const Instant t0 = f.clock->monotonic_ns();
    ASSERT_TRUE(eventually([&] {
        if (shutdown.is_finished()) return true;
        f.clock->advance(50ms);
        return false;
    }));
    EXPECT_GE(f.clock->monotonic_ns() - t0, 2 * kNsPerSec);
    auto r = shutdown.join_blocking();
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().kind, ShutdownError::Kind::ExecutorTimeout);
    EXPECT_EQ(r->error().message(), "runtime shutdown failed: ExecutorTimeout");
}

}  // namespace qel::zereos::loop_tests
