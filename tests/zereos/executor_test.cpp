// The executor on a manual clock: gates, deferrals, retries within one budget, failures and their
// records, back-pressure, reports, and the deferred heap's order.

#include <gtest/gtest.h>

#include <stdexcept>

#include "support.hpp"
#include "zereos/executor.hpp"

namespace qel::zereos::executor_tests {

using namespace std::chrono_literals;
using testing::eventually;

struct ExecFixture {
    std::shared_ptr<rt::Runtime> rt = testing::test_runtime();
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    std::shared_ptr<testing::ScriptedDispatcher> disp = std::make_shared<testing::ScriptedDispatcher>(clock);
    std::shared_ptr<FailureRecorder> failures = std::make_shared<FailureRecorder>(clock);
    std::shared_ptr<ExecutorMetrics> metrics = std::make_shared<ExecutorMetrics>();
    std::shared_ptr<testing::RecordingReports> reports = std::make_shared<testing::RecordingReports>();
    std::optional<ActionQueue> queue;
    rt::JoinHandle<std::shared_ptr<ExecutorMetrics>> task;
    uint64_t next_id = 1;

    void start(ExecutorConfig config = {}, size_t capacity = 4096) {
        auto [q, end] = action_queue(capacity);
        queue = std::move(q);
        auto exec = std::make_shared<Executor>(std::move(end), config, disp, failures, metrics, reports, clock);
        task = rt::spawn(*rt, [](std::shared_ptr<Executor> e) -> rt::Task<std::shared_ptr<ExecutorMetrics>> {
            co_return co_await e->run();
        }(exec));
        idle();
    }
    void push(ZereOsAction a) {
        ASSERT_TRUE(queue->try_push(ActionEnvelope{std::move(a), clock->monotonic_ns(), next_id++}));
    }
    // Waits until the executor sleeps on the clock.
    void idle() { ASSERT_TRUE(clock->wait_for_sleepers(1, qel::test::kEventuallyBound)); }
    // Moves the clock on and waits for what that should cause. The executor must be asleep on the clock
    // first: an advance made while it is still finishing the last step would go past a sleep it has not
    // armed yet, which then waits for an advance that never comes.
    bool step(std::chrono::milliseconds d, const std::function<bool()>& until) {
        (void)clock->wait_for_sleepers(1, qel::test::kEventuallyBound);
        clock->advance(d);
        return eventually(until);
    }
    uint64_t get(const std::atomic<uint64_t>& c) const { return c.load(); }
    ~ExecFixture() {
        queue.reset();
        if (task) (void)task.join_blocking();
    }
};

TEST(ZereOsExecutor, PullSpacingAndChainCooldown) {
    ExecFixture f;
    f.start();
    const Instant t0 = f.clock->monotonic_ns();
    f.push(act::PullReplica{1, 9});
    f.push(act::PullReplica{2, 9});
    f.push(act::DropReplica{1});  // same chain as the first pull: cooling down for 60 s
    ASSERT_TRUE(eventually([&] { return f.disp->count() == 1 && f.get(f.metrics->actions_deferred) == 2; }));
    ASSERT_TRUE(f.step(250ms, [&] { return f.disp->count() == 2; }));
    EXPECT_EQ(f.disp->calls()[1].second, t0 + 250 * kNsPerMs);
    ASSERT_TRUE(f.step(59'750ms, [&] { return f.disp->count() == 3; }));
    EXPECT_EQ(f.disp->calls()[2].second, t0 + 60 * kNsPerSec);  // not before the cooldown ended
    EXPECT_TRUE(std::holds_alternative<act::DropReplica>(f.disp->calls()[2].first));

    // A failed dispatch lifts the chain's cooldown at once.
    f.disp->set_answer([](const ZereOsAction&) { return std::unexpected(DispatchError{"nope", std::nullopt}); });
    f.push(act::DropReplica{7});
    ASSERT_TRUE(eventually([&] { return f.disp->count() == 4; }));
    f.disp->set_answer(nullptr);
    f.push(act::DropReplica{7});
    ASSERT_TRUE(eventually([&] { return f.disp->count() == 5; }));
}

TEST(ZereOsExecutor, ElevenMigrationsTheEleventhWaitsForTheWindow) {
    ExecFixture f;
    f.start();
    const Instant t0 = f.clock->monotonic_ns();
    for (int i = 0; i < 11; ++i) f.push(act::MigrateBlob{static_cast<uint64_t>(i), 2});
    ASSERT_TRUE(eventually([&] { return f.disp->count() == 10 && f.get(f.metrics->actions_deferred) == 1; }));
    for (uint64_t i = 1; i < 10; ++i) {
        ASSERT_TRUE(f.step(100ms, [&] { return f.get(f.metrics->actions_deferred) == i + 1; }));
        EXPECT_EQ(f.disp->count(), 10u);
    }
    // the oldest of the ten is one second old
    ASSERT_TRUE(f.step(100ms, [&] { return f.disp->count() == 11; }));
    EXPECT_EQ(f.disp->calls()[10].second, t0 + kNsPerSec);
    // The dispatcher sees the call before the executor counts its success.
    EXPECT_TRUE(eventually([&] { return f.get(f.metrics->actions_succeeded) == 11u; }))
        << f.get(f.metrics->actions_succeeded);
}

TEST(ZereOsExecutor, DeferralsAndRetriesShareOneBudget) {
    struct Case {
        const char* what;
        uint32_t window;  // migrations allowed per second
        bool retry;       // the dispatcher answers with a retry delay
        uint64_t deferred, retried;
        std::string reason;
    };
    const Case cases[] = {
        {"always deferred", 0, false, 16, 0, "deferred 17 times — exceeds max_defer_count 16"},
        {"always retried", 10, true, 0, 16, "dispatch retry budget exhausted after 17 attempts"},
    };
    for (const Case& c : cases) {
        ExecFixture f;
        ExecutorConfig cfg;
        cfg.max_blob_migrations_per_sec = c.window;
        f.start(cfg);
        if (c.retry)
            f.disp->set_answer([](const ZereOsAction&) {
                return std::unexpected(DispatchError{"busy", 10 * kNsPerMs});
            });
        f.push(act::MigrateBlob{1, 2});
        for (uint64_t n = 1; n <= 17; ++n)
            ASSERT_TRUE(f.step(
                n == 1 ? 0ms : 100ms,
                [&] {
                return f.get(f.metrics->actions_deferred) + f.get(f.metrics->actions_retried) +
                           f.get(f.metrics->actions_failed) ==
                       n;
                }))
                << c.what << " " << n;
        EXPECT_EQ(f.get(f.metrics->actions_failed), 1u) << c.what;
        EXPECT_EQ(f.get(f.metrics->actions_deferred), c.deferred) << c.what;
        EXPECT_EQ(f.get(f.metrics->actions_retried), c.retried) << c.what;
        // The failure is counted before it is recorded and reported.
        ASSERT_TRUE(eventually([&] {
            return f.failures->copy().size() == 1 && f.reports->all().size() == c.retried + 1;
        })) << c.what;
        auto recs = f.failures->copy();
        ASSERT_EQ(recs.size(), 1u) << c.what;
        EXPECT_EQ(recs[0].reason, c.reason);
        EXPECT_EQ(recs[0].source, "action-id:1");
        EXPECT_EQ(recs[0].seq, 1u);
        auto reps = f.reports->all();
        ASSERT_FALSE(reps.empty());
        EXPECT_EQ(reps.back().outcome.kind, ActionOutcome::Kind::Failed);
        EXPECT_EQ(reps.back().outcome.text, c.reason);
        EXPECT_FALSE(reps.back().outcome.ms.has_value());
        EXPECT_EQ(reps.back().kind, "migrate_blob");
        // one report per retry (with its delay) and one for the end; none per deferral
        EXPECT_EQ(reps.size(), c.retried + 1);
        if (c.retry) {
            EXPECT_EQ(reps.front().outcome.ms, 10u);
        }
    }
}

TEST(ZereOsExecutor, FiveDeferralsThenARetryIsAttemptSix) {
    ExecFixture f;
    ExecutorConfig cfg;
    cfg.max_blob_migrations_per_sec = 1;
    f.start(cfg);
    f.push(act::MigrateBlob{1, 2});
    ASSERT_TRUE(eventually([&] { return f.disp->count() == 1; }));
    f.clock->advance(500ms);
    f.disp->set_answer([](const ZereOsAction&) { return std::unexpected(DispatchError{"busy", 100 * kNsPerMs}); });
    f.push(act::MigrateBlob{3, 4});  // deferred at 0.5, 0.6, 0.7, 0.8, 0.9 s, dispatched at 1.0 s
    ASSERT_TRUE(eventually([&] { return f.get(f.metrics->actions_deferred) == 1; }));
    for (uint64_t n = 2; n <= 17; ++n)
        ASSERT_TRUE(f.step(100ms, [&] {
            return f.get(f.metrics->actions_deferred) + f.get(f.metrics->actions_retried) +
                       f.get(f.metrics->actions_failed) ==
                   n;
        })) << n;
    EXPECT_EQ(f.get(f.metrics->actions_deferred), 5u);
    EXPECT_EQ(f.get(f.metrics->actions_retried), 11u);  // attempts 6 to 16
    // The failure is counted before it is recorded.
    ASSERT_TRUE(eventually([&] { return f.failures->copy().size() == 1; }));
    EXPECT_EQ(f.failures->copy()[0].reason, "dispatch retry budget exhausted after 17 attempts");
}

TEST(ZereOsExecutor, APanickingDispatcherFailsOnceAndTheExecutorGoesOn) {
    ExecFixture f;
    f.start();
    f.disp->set_answer([](const ZereOsAction&) -> Result<void, DispatchError> { throw std::runtime_error("boom"); });
    f.push(act::ReduceHeat{1, 2});
    ASSERT_TRUE(eventually([&] { return f.get(f.metrics->actions_failed) == 1; }));
    f.disp->set_answer(nullptr);
    f.push(act::ReduceHeat{1, 2});
    ASSERT_TRUE(eventually([&] { return f.get(f.metrics->actions_succeeded) == 1; }));
    auto recs = f.failures->copy();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].reason, "dispatcher panicked");
    EXPECT_EQ(f.get(f.metrics->actions_retried), 0u);
}

TEST(ZereOsExecutor, BackPressureEngagesAtAThousandAndReleasesAtTwoHundred) {
    ExecFixture f;
    auto [q, end] = action_queue(4096);
    f.queue = std::move(q);
    for (int i = 0; i < 1001; ++i) f.push(act::ReduceHeat{1, 2});
    auto exec =
        std::make_shared<Executor>(std::move(end), ExecutorConfig{}, f.disp, f.failures, f.metrics, f.reports, f.clock);
    f.task = rt::spawn(*f.rt, [](std::shared_ptr<Executor> e) -> rt::Task<std::shared_ptr<ExecutorMetrics>> {
        co_return co_await e->run();
    }(exec));
    ASSERT_TRUE(eventually([&] { return f.get(f.metrics->actions_succeeded) == 1001; }));
    EXPECT_EQ(f.get(f.metrics->backpressure_engaged), 1u);
    EXPECT_EQ(f.get(f.metrics->backpressure_released), 1u);
    // 999 more never reach the high-water mark (the one being handled is not counted).
    f.disp->set_answer(nullptr);
    for (int i = 0; i < 1001; ++i) f.push(act::ReduceHeat{1, 2});
    ASSERT_TRUE(eventually([&] { return f.get(f.metrics->actions_succeeded) == 2002; }));
    EXPECT_LE(f.get(f.metrics->backpressure_engaged), 2u);
    EXPECT_EQ(f.get(f.metrics->backpressure_engaged), f.get(f.metrics->backpressure_released));
}

TEST(ZereOsExecutor, RefusedReportsAreCountedAndClosingDropsScheduledRetries) {
    ExecFixture f;
    f.reports->refuse();
    f.start();
    f.disp->set_answer([](const ZereOsAction&) { return std::unexpected(DispatchError{"later", 5 * kNsPerSec}); });
    f.push(act::ReduceHeat{1, 2});
    // The retry is counted before its report is sent, so wait on both: the refused report is counted
    // just after the retry, and reading it on the retry alone races the executor's thread.
    ASSERT_TRUE(
        eventually([&] { return f.get(f.metrics->actions_retried) == 1 && f.get(f.metrics->reports_dropped) == 1; }));
    f.idle();  // the retry sits in the deferred heap, the executor asleep on the clock until it is due
    EXPECT_EQ(f.get(f.metrics->actions_retried), 1u);
    EXPECT_EQ(f.get(f.metrics->reports_dropped), 1u);
    f.queue.reset();  // the loop is gone: the executor ends without reporting the retry
    auto r = f.task.join_blocking();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(f.reports->all().size(), 1u);
    f.task = {};
}

TEST(ZereOsExecutor, DeferredHeapTakesTheRightChildOnATie) {
    auto entry = [](uint64_t id, Instant due) {
        return DeferredAction{ActionEnvelope{act::ReduceHeat{}, 0, id}, due, 0};
    };
    DeferredHeap h;
    h.push(entry(1, 1));
    h.push(entry(2, 5));
    h.push(entry(3, 5));
    h.push(entry(4, 5));
    EXPECT_EQ(h.pop().envelope.id, 1u);
    EXPECT_EQ(h.pop().envelope.id, 3u);  // the right child of the root
    h.push(entry(5, 0));
    EXPECT_EQ(h.pop().envelope.id, 5u);
    EXPECT_EQ(h.size(), 2u);
}

}  // namespace qel::zereos::executor_tests
