// The organisation routing task on a manual clock with a scripted handler: waking, expiry, the back-off
// and resync ladder, restarts after fatal errors and every way the task ends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/org/routing_task.hpp"

#include "support/wait.hpp"
#include "zere/lifecycle/lifecycle_support.hpp"

namespace qel::zere::org {
namespace {

using namespace std::chrono_literals;
using node::test::eventually;
using Kind = OrgRoutingBatch::Kind;
using Processed = Result<OrgRoutingOutcome, OrgRoutingFatal>;

struct Call {
    uint64_t at_ns;
    Kind kind;
    bool dirty;
    std::set<CapabilityId> changed;
};

// Answers each `process` with the next scripted answer (the last one repeats); records every call.
class ScriptedHandler final : public OrgRoutingHandler {
public:
    explicit ScriptedHandler(std::shared_ptr<rt::ManualClock> clock) : clock_(std::move(clock)) {}

    std::optional<uint64_t> next_deadline() override {
        std::lock_guard lock(mu_);
        return deadline_;
    }
    bool expire_due(uint64_t now) override {
        std::lock_guard lock(mu_);
        expiries_.push_back(now);
        deadline_.reset();
        return expire_changes_;
    }
    Processed process(OrgRoutingBatch batch, bool dirty) override {
        std::function<void()> after;
        Processed answer = OrgRoutingOutcome::Done;
        {
            std::lock_guard lock(mu_);
            calls_.push_back(Call{clock_->monotonic_ns(), batch.kind, dirty, batch.changed});
            if (!script_.empty()) {
                answer = script_.front();
                if (script_.size() > 1) script_.pop_front();
            }
            after = on_process_;
        }
        if (after) after();
        return answer;
    }

    void script(std::vector<Processed> answers) {
        std::lock_guard lock(mu_);
        script_.assign(answers.begin(), answers.end());
    }
    void set_deadline(std::optional<uint64_t> d, bool changes) {
        std::lock_guard lock(mu_);
        deadline_ = d;
        expire_changes_ = changes;
    }
    void on_process(std::function<void()> f) {
        std::lock_guard lock(mu_);
        on_process_ = std::move(f);
    }
    std::vector<Call> calls() const {
        std::lock_guard lock(mu_);
        return calls_;
    }
    size_t call_count() const {
        std::lock_guard lock(mu_);
        return calls_.size();
    }
    std::vector<uint64_t> expiries() const {
        std::lock_guard lock(mu_);
        return expiries_;
    }

private:
    std::shared_ptr<rt::ManualClock> clock_;
    mutable std::mutex mu_;
    std::deque<Processed> script_;
    std::optional<uint64_t> deadline_;
    bool expire_changes_ = false;
    std::function<void()> on_process_;
    std::vector<Call> calls_;
    std::vector<uint64_t> expiries_;
};

CapabilityId cap(uint8_t b) {
    CapabilityId id{};
    id.fill(b);
    return id;
}

class OrgRoutingTask : public ::testing::Test {
protected:
    void SetUp() override {
        auto [tx, rx] = rt::watch::channel<uint64_t>(0);
        watch_tx_.emplace(std::move(tx));
        parts_.emplace(OrgRoutingParts{
            .handler = handler_,
            .work = std::make_shared<OrgRoutingWork>(),
            .shutdown = node::NodeShutdown(std::make_shared<std::atomic<bool>>(false), std::make_shared<rt::Notify>()),
            .org_state = std::move(rx),
            .run_counter = std::make_shared<std::atomic<uint64_t>>(0),
            .stats = std::make_shared<OrgRoutingStats>(),
            .mode = std::make_shared<std::atomic<OrgRoutingMode>>(OrgRoutingMode::Incremental),
            .status = std::make_shared<std::atomic<OrgRoutingStatus>>(OrgRoutingStatus::Running),
            .clock = clock_,
        });
    }
    void TearDown() override {
        parts_->shutdown.raise();
        if (task_) {
            EXPECT_TRUE(eventually([&] { return stopped(); }));
        }
    }

    void start() { task_.emplace(rt::spawn(rt_->handle(), run_org_routing(*parts_))); }
    bool stopped() const { return parts_->status->load() == OrgRoutingStatus::Stopped; }
    // The handler's next call (the `n`th) comes after a sleep of exactly `ms` of node time: not before
    // the clock has moved that far, at once when it has (0: without the clock moving).
    ::testing::AssertionResult next_call_after(size_t n, uint64_t ms) {
        if (ms > 0) {
            if (!clock_->wait_for_sleepers(1, qel::test::kEventuallyBound))
                return ::testing::AssertionFailure() << "no sleep before call " << n;
            clock_->advance(std::chrono::milliseconds(ms - 1));
            if (!qel::test::nothing_within(20ms, [&] { return handler_->call_count() >= n; }))
                return ::testing::AssertionFailure() << "call " << n << " before " << ms << " ms";
            clock_->advance(1ms);
        }
        if (!eventually([&] { return handler_->call_count() >= n; }))
            return ::testing::AssertionFailure() << "no call " << n << " after " << ms << " ms";
        return ::testing::AssertionSuccess();
    }

    std::shared_ptr<rt::Runtime> rt_ = node::test::make_runtime(2);
    std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
    std::shared_ptr<ScriptedHandler> handler_ = std::make_shared<ScriptedHandler>(clock_);
    std::optional<rt::watch::Sender<uint64_t>> watch_tx_;
    std::optional<OrgRoutingParts> parts_;
    std::optional<rt::JoinHandle<void>> task_;
};

TEST(OrgRoutingBackoff, LadderAndCap) {
    const std::pair<uint32_t, uint64_t> rows[] = {{0, 0},  {3, 0},    {4, 2},    {5, 4},    {6, 8},
                                                  {9, 64}, {10, 128}, {11, 250}, {12, 250}, {UINT32_MAX, 250}};
    for (const auto& [failures, ms] : rows) EXPECT_EQ(org_routing_backoff_ms(failures), ms) << failures;
}

TEST_F(OrgRoutingTask, EachRunBeginsWithAResyncThenTakesQueuedChangesAndTheDirtyFlag) {
    parts_->work->queue({cap(9)});  // left from before the start: covered by the resync
    parts_->work->mark_dirty();     // given before the task waits: not lost
    start();
    // The run's first cycle takes the resync without waiting for a wake-up.
    ASSERT_TRUE(eventually([&] { return handler_->call_count() == 1; }));
    EXPECT_EQ(parts_->run_counter->load(), 1u);
    EXPECT_EQ(handler_->calls()[0].kind, Kind::Resync);
    EXPECT_TRUE(handler_->calls()[0].changed.empty());
    EXPECT_TRUE(handler_->calls()[0].dirty);
    EXPECT_EQ(parts_->mode->load(), OrgRoutingMode::Incremental);  // Done after the resync cycle

    // No deadline: the task waits for work (no timer branch, so advancing the clock wakes nothing).
    clock_->advance(1h);
    EXPECT_TRUE(qel::test::nothing_within(20ms, [&] { return handler_->call_count() != 1u; }))
        << handler_->call_count() << " calls";

    parts_->work->queue({cap(2), cap(1)});
    ASSERT_TRUE(eventually([&] { return handler_->call_count() == 2; }));
    EXPECT_EQ(handler_->calls()[1].kind, Kind::Incremental);
    EXPECT_EQ(handler_->calls()[1].changed, (std::set<CapabilityId>{cap(1), cap(2)}));
    EXPECT_FALSE(handler_->calls()[1].dirty);

    // A dirty flag alone (empty batch) still calls the handler.
    parts_->work->mark_dirty();
    ASSERT_TRUE(eventually([&] { return handler_->call_count() == 3; }));
    EXPECT_EQ(handler_->calls()[2].kind, Kind::Nothing);
    EXPECT_TRUE(handler_->calls()[2].dirty);

    // A change of the organisation state wakes it too; with nothing queued the handler is skipped.
    watch_tx_->send(1);
    EXPECT_TRUE(qel::test::nothing_within(20ms, [&] { return handler_->call_count() != 3u; }))
        << handler_->call_count() << " calls";
    EXPECT_FALSE(stopped());
}

TEST_F(OrgRoutingTask, ADeadlineInThePastIsExpiredAtOnceAndAFutureOneArmsTheTimer) {
    const uint64_t now = clock_->wall_ns() / 1'000'000'000ULL;
    handler_->set_deadline(now - 5, true);
    start();
    // After the start's resync, the due deadline is expired without any wake-up; the change sets the
    // dirty flag, so the handler runs again.
    ASSERT_TRUE(eventually([&] { return handler_->call_count() == 2; }));
    EXPECT_EQ(handler_->expiries(), std::vector<uint64_t>{now});
    EXPECT_EQ(handler_->calls()[0].kind, Kind::Resync);
    EXPECT_EQ(handler_->calls()[1].kind, Kind::Nothing);
    EXPECT_TRUE(handler_->calls()[1].dirty);

    // A deadline 10 s ahead: nothing before it, expiry once the clock gets there.
    handler_->set_deadline(now + 10, false);
    parts_->work->queue({cap(3)});  // wakes the task so it reads the new deadline
    ASSERT_TRUE(eventually([&] { return handler_->call_count() == 3; }));
    ASSERT_TRUE(clock_->wait_for_sleepers(1, qel::test::kEventuallyBound));
    clock_->advance(9s);
    EXPECT_TRUE(qel::test::nothing_within(20ms, [&] { return handler_->expiries().size() != 1u; }))
        << handler_->expiries().size() << " expiries";
    clock_->advance(1s);
    ASSERT_TRUE(eventually([&] { return handler_->expiries().size() == 2; }));
    // Nothing changed by that expiry and nothing queued: the handler is not called.
    EXPECT_TRUE(qel::test::nothing_within(20ms, [&] { return handler_->call_count() != 3u; }))
        << handler_->call_count() << " calls";
}

TEST_F(OrgRoutingTask, RetriesBackOffSwitchToResyncAtEightAndDoneResets) {
    // The start's resync succeeds, then eleven failures in a row, then success.
    std::vector<Processed> script{OrgRoutingOutcome::Done};
    script.insert(script.end(), 11, OrgRoutingOutcome::Retry);
    script.push_back(OrgRoutingOutcome::Done);
    handler_->script(script);
    // The handler asks to be called again after every answer, as a failing handler's producer would.
    handler_->on_process([w = parts_->work] { w->mark_dirty(); });
    start();
    // Sleeps between calls: none after the first three failures, then 2, 4, ... 128, then 250.
    const uint64_t expected_ms[] = {0, 0, 0, 0, 2, 4, 8, 16, 32, 64, 128, 250, 0};
    ASSERT_TRUE(next_call_after(1, 0));
    for (size_t i = 1; i < 14; ++i) ASSERT_TRUE(next_call_after(i + 1, expected_ms[i - 1]));
    const auto calls = handler_->calls();
    // The 8th failure (call 9) switched to resync: calls 10 to 13 got a full resynchronisation.
    EXPECT_EQ(calls[0].kind, Kind::Resync);
    for (size_t i = 1; i < 9; ++i) EXPECT_EQ(calls[i].kind, Kind::Nothing) << i;
    for (size_t i = 9; i < 13; ++i) EXPECT_EQ(calls[i].kind, Kind::Resync) << i;
    EXPECT_EQ(parts_->stats->resync_entries.load(), 1u);
    EXPECT_EQ(parts_->stats->max_consecutive_failures.load(), 11u);
    // The Done of that resync cycle reset the count and the mode.
    EXPECT_EQ(calls[13].kind, Kind::Nothing);
    EXPECT_EQ(parts_->stats->consecutive_failures.load(), 0u);
    EXPECT_EQ(parts_->mode->load(), OrgRoutingMode::Incremental);
}

TEST_F(OrgRoutingTask, AFailedResyncKeepsResyncingUntilOneSucceeds) {
    handler_->script({OrgRoutingOutcome::Retry, OrgRoutingOutcome::Done});
    // A change is queued while the first resync runs, so it waits when the second cycle takes its work
    // (queued from the test thread instead, it could come after that cycle and form a third).
    handler_->on_process([w = parts_->work, queued = std::make_shared<std::atomic<bool>>(false)] {
        if (!queued->exchange(true)) w->queue({cap(4)});
        w->mark_dirty();
    });
    start();
    for (size_t n = 1; n <= 3; ++n) ASSERT_TRUE(next_call_after(n, 0));
    const auto calls = handler_->calls();
    EXPECT_EQ(calls[0].kind, Kind::Resync);
    EXPECT_EQ(calls[1].kind, Kind::Resync);  // the failed resync is repeated, not left to the queue
    EXPECT_EQ(calls[2].kind, Kind::Nothing);
    EXPECT_EQ(parts_->mode->load(), OrgRoutingMode::Incremental);
}

TEST_F(OrgRoutingTask, FatalErrorsRestartAfterDoublingPausesThenStop) {
    // Every run's first cycle hands the handler its resync, which fails.
    handler_->script({std::unexpected(OrgRoutingFatal{"broken"})});
    start();
    ASSERT_TRUE(next_call_after(1, 0));
    const uint64_t pauses_ms[] = {100, 200, 400, 800, 1600};
    for (size_t i = 0; i < 5; ++i) ASSERT_TRUE(next_call_after(i + 2, pauses_ms[i]));
    // The sixth failure within 300 s: no more restarts.
    ASSERT_TRUE(eventually([&] { return stopped(); }));
    EXPECT_EQ(handler_->call_count(), 6u);
    EXPECT_EQ(parts_->run_counter->load(), 6u);
    task_.reset();
}

TEST_F(OrgRoutingTask, RestartsOlderThanTheWindowNoLongerCount) {
    const Processed fatal = std::unexpected(OrgRoutingFatal{"broken"});
    handler_->script({fatal, OrgRoutingOutcome::Done, fatal, OrgRoutingOutcome::Done});
    start();
    ASSERT_TRUE(eventually([&] { return handler_->call_count() == 1; }));
    ASSERT_TRUE(clock_->wait_for_sleepers(1, qel::test::kEventuallyBound));
    clock_->advance(100ms);                                                // the first restart pause
    ASSERT_TRUE(eventually([&] { return handler_->call_count() == 2; }));  // run 2's resync succeeds
    EXPECT_EQ(parts_->run_counter->load(), 2u);
    // 300 s later the first failure is out of the window: the next pause is 100 ms again, not 200.
    clock_->advance(300s);
    parts_->work->mark_dirty();
    ASSERT_TRUE(eventually([&] { return handler_->call_count() == 3; }));
    ASSERT_TRUE(clock_->wait_for_sleepers(1, qel::test::kEventuallyBound));
    clock_->advance(100ms);
    EXPECT_TRUE(eventually([&] { return parts_->run_counter->load() == 3; }));
}

TEST_F(OrgRoutingTask, ShutdownEndsTheTaskEvenWithWorkQueued) {
    start();
    ASSERT_TRUE(eventually([&] { return handler_->call_count() == 1; }));
    parts_->shutdown.raise();
    parts_->work->queue({cap(1)});
    ASSERT_TRUE(eventually([&] { return stopped(); }));
    EXPECT_EQ(handler_->call_count(), 1u);

    // Raised before the start: no run begins.
    parts_->status->store(OrgRoutingStatus::Running);
    task_.reset();
    start();
    ASSERT_TRUE(eventually([&] { return stopped(); }));
    EXPECT_EQ(parts_->run_counter->load(), 1u);
}

TEST_F(OrgRoutingTask, StopOutcomeAndAClosedWatchEndTheTask) {
    handler_->script({OrgRoutingOutcome::Stop});
    start();
    ASSERT_TRUE(eventually([&] { return stopped(); }));
    EXPECT_EQ(handler_->call_count(), 1u);
    EXPECT_EQ(parts_->run_counter->load(), 1u);  // a stop is no failure: no restart
    task_.reset();

    // The organisation state's sender gone: the run ends with the source closed, counted.
    handler_->script({OrgRoutingOutcome::Done});
    parts_->status->store(OrgRoutingStatus::Running);
    watch_tx_.reset();
    start();
    ASSERT_TRUE(eventually([&] { return stopped(); }));
    EXPECT_EQ(parts_->stats->source_closed_runs.load(), 1u);
    EXPECT_EQ(handler_->call_count(), 2u);

    // A run counter at its largest value: no run starts.
    parts_->status->store(OrgRoutingStatus::Running);
    parts_->run_counter->store(UINT64_MAX);
    start();
    ASSERT_TRUE(eventually([&] { return stopped(); }));
    EXPECT_EQ(handler_->call_count(), 2u);
}

}  // namespace
}  // namespace qel::zere::org
