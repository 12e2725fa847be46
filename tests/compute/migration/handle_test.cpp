// The compute runtime's migration start, wait and cancel over a scripted migration layer on a manual
// clock: the 50 ms poll, the NotReady back-off and restart limit, the caller's deadline and cancel.
#include <gtest/gtest.h>

#include <atomic>

#include <fmt/format.h>

#include "compute/migration/fixture.hpp"
#include "compute/migration_handle.hpp"
#include "zere/lifecycle/lifecycle_support.hpp"

namespace qel::compute::migration {
namespace {

using namespace std::chrono_literals;
using zere::node::test::eventually;

// A migration layer whose phase the test sets; it counts polls, starts and aborts.
struct ScriptedLink final : MigrationLink {
    std::shared_ptr<rt::ManualClock> manual = std::make_shared<rt::ManualClock>();
    mutable std::mutex mu;
    std::optional<MigrationPhase> phase;
    std::vector<bool> starts;  // the retry flag of each start
    std::vector<MigrationFailureReason> aborts;
    std::vector<uint64_t> delivered;
    mutable std::atomic<int> polls{0};

    Result<std::vector<CausalEvent>, DaemonRuntimeError> deliver(uint64_t origin, const CausalEvent&) override {
        std::lock_guard lock(mu);
        delivered.push_back(origin);
        return std::vector<CausalEvent>{};
    }
    Result<void, MigrationError> start(uint64_t origin, uint64_t, uint64_t, bool, bool retry) override {
        std::lock_guard lock(mu);
        if (phase) return std::unexpected(MigrationError::already_migrating(origin));
        starts.push_back(retry);
        phase = MigrationPhase::Snapshot;
        return {};
    }
    std::optional<MigrationPhase> phase_of(uint64_t) const override {
        std::lock_guard lock(mu);
        ++polls;
        return phase;
    }
    Result<void, MigrationError> abort(uint64_t origin, MigrationFailureReason reason) override {
        std::lock_guard lock(mu);
        if (!phase) return std::unexpected(MigrationError::daemon_not_found(origin));
        phase.reset();
        aborts.push_back(std::move(reason));
        return {};
    }
    std::shared_ptr<rt::NodeClock> clock() const override { return manual; }

    void set(std::optional<MigrationPhase> p) {
        std::lock_guard lock(mu);
        phase = p;
    }
    size_t start_count() {
        std::lock_guard lock(mu);
        return starts.size();
    }
};

constexpr uint64_t kOrigin = 0xabc;

struct HandleFixture : ::testing::Test {
    std::shared_ptr<rt::Runtime> rt = zere::node::test::make_runtime(2);
    std::shared_ptr<ScriptedLink> link = std::make_shared<ScriptedLink>();
    std::shared_ptr<DaemonRuntime> runtime = DaemonRuntime::create({7, nullptr, {}});

    void SetUp() override {
        runtime->set_migration_link(link);
        ASSERT_TRUE(runtime->start());
    }
    // Advances the clock by `d` and waits until the waiter has looked at the phase again and sleeps.
    void step(std::chrono::nanoseconds d) {
        const int before = link->polls.load();
        link->manual->advance(d);
        ASSERT_TRUE(eventually([&] { return link->polls.load() > before; }));
        ASSERT_TRUE(link->manual->wait_for_sleepers(1, qel::test::kEventuallyBound));
    }
    rt::JoinHandle<Result<void, DaemonRuntimeError>> waiting(rt::Task<Result<void, DaemonRuntimeError>> task) {
        auto h = rt::spawn(*rt, std::move(task));
        EXPECT_TRUE(link->manual->wait_for_sleepers(1, qel::test::kEventuallyBound));
        return h;
    }
    static Result<void, DaemonRuntimeError> joined(const rt::JoinHandle<Result<void, DaemonRuntimeError>>& h) {
        auto r = h.join_blocking();
        EXPECT_TRUE(r);
        return r ? std::move(*r) : Result<void, DaemonRuntimeError>{};
    }
};

TEST(MigrationBackoff, DoublesFromHalfASecondToSixteen) {
    const std::vector<std::pair<uint8_t, int>> table{{1, 500},  {2, 1000},  {3, 2000},  {4, 4000},
                                                     {5, 8000}, {6, 16000}, {7, 16000}, {255, 16000}};
    for (auto [attempts, ms] : table) EXPECT_EQ(not_ready_backoff(attempts).count(), ms) << int(attempts);
}

TEST_F(HandleFixture, DeliveryGoesThroughTheLinkedMigrationLayer) {
    ASSERT_TRUE(runtime->deliver(kOrigin, test::numbered(0, 1, 0)));
    std::lock_guard lock(link->mu);
    EXPECT_EQ(link->delivered, std::vector<uint64_t>{kOrigin});
}

TEST_F(HandleFixture, PollsEvery50msAndSucceedsOnceTheRecordIsGone) {
    auto handle = runtime->start_migration(kOrigin, 1, 2);
    ASSERT_TRUE(handle) << handle.error().to_string();
    EXPECT_EQ(handle->phase(), MigrationPhase::Snapshot);
    auto w = waiting(handle->wait());
    const int polls = link->polls.load();
    link->manual->advance(49ms);
    EXPECT_EQ(link->polls.load(), polls);  // nothing wakes before the period
    link->set(MigrationPhase::Replay);
    step(1ms);
    runtime->record_migration_success(kOrigin);  // the ActivateAck, then its record goes
    link->set(std::nullopt);
    link->manual->advance(50ms);
    EXPECT_TRUE(joined(w));
    EXPECT_EQ(handle->phase(), std::nullopt);
    EXPECT_TRUE(link->aborts.empty());
    auto again = rt::block_on(*rt, handle->wait());  // the same outcome for every wait of the handle
    EXPECT_TRUE(again && *again);
}

// Complete means the target was told to activate; the migration has succeeded only once its
// ActivateAck removed the record.
TEST_F(HandleFixture, CompleteSucceedsOnceTheActivationRemovedTheRecord) {
    auto handle = runtime->start_migration(kOrigin, 1, 2);
    ASSERT_TRUE(handle);
    link->set(MigrationPhase::Complete);
    auto w = waiting(handle->wait());
    step(50ms);  // still waiting
    step(50ms);
    runtime->record_migration_success(kOrigin);
    link->set(std::nullopt);
    link->manual->advance(50ms);
    EXPECT_TRUE(joined(w));
}

// A record that goes with neither the target's acknowledgement nor a reported failure (a peer's
// failure nobody reported, a removal elsewhere) is no success: the wait names the last phase it saw
// and the target.
TEST_F(HandleFixture, ARecordGoneWithoutAnAcknowledgementIsAFailure) {
    for (auto last : {MigrationPhase::Transfer, MigrationPhase::Complete}) {
        SCOPED_TRACE(phase_name(last));
        auto handle = runtime->start_migration(kOrigin, 1, 2);
        ASSERT_TRUE(handle);
        link->set(last);
        auto w = waiting(handle->wait());
        step(50ms);
        link->set(std::nullopt);
        link->manual->advance(50ms);
        auto r = joined(w);
        ASSERT_FALSE(r);
        const std::string text = r.error().to_string();
        EXPECT_NE(text.find(fmt::format("ended in phase {} without an activation acknowledgement from the target "
                                        "node 0x2",
                                        phase_name(last))),
                  std::string::npos)
            << text;
        EXPECT_EQ(text.find("stays on its source") != std::string::npos, last < MigrationPhase::Cutover) << text;
    }
}

// Each phase waits on one peer's answer and ends by the phase deadline (the link's default, 30 s, on
// the manual clock) with the phase, the peer and the likely cause; the record is aborted before
// Cutover and left to finish from it on. A phase that moves on starts its own deadline.
TEST_F(HandleFixture, EachPhaseEndsByItsDeadlineNamingThePeerAndTheCause) {
    struct Row {
        MigrationPhase phase;
        const char* waited;  // "<message> from the <role> node <id>"
        const char* cause;
        bool aborted;
    };
    const std::vector<Row> rows{
        {MigrationPhase::Snapshot, "SnapshotReady from the source node 0x1", "does not host the daemon", true},
        {MigrationPhase::Transfer, "RestoreComplete from the target node 0x2", "runs no started compute runtime", true},
        {MigrationPhase::Restore, "ReplayComplete from the target node 0x2", "stopped answering while it replayed",
         true},
        {MigrationPhase::Replay, "ReplayComplete from the target node 0x2", "stopped answering while it replayed",
         true},
        {MigrationPhase::Cutover, "CleanupComplete from the source node 0x1", "after the cutover was announced", false},
        {MigrationPhase::Complete, "ActivateAck from the target node 0x2", "did not acknowledge the activation", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(phase_name(row.phase)));
        link->set(std::nullopt);
        const size_t aborts = link->aborts.size();
        auto handle = runtime->start_migration(kOrigin, 1, 2);
        ASSERT_TRUE(handle);
        // 20 s in another phase first (the script does not mind the order), then the row's: a fresh 30 s.
        link->set(row.phase == MigrationPhase::Snapshot ? MigrationPhase::Transfer : MigrationPhase::Snapshot);
        auto w = waiting(handle->wait());
        step(20s);
        link->set(row.phase);
        step(50ms);
        step(29'950ms);
        EXPECT_EQ(link->aborts.size(), aborts);  // not yet
        link->manual->advance(50ms);
        auto r = joined(w);
        ASSERT_FALSE(r);
        const std::string text = r.error().to_string();
        EXPECT_NE(text.find(fmt::format("migration of daemon 0xabc stalled in phase {}: no {} within 30000 ms "
                                        "(likely cause: ",
                                        phase_name(row.phase), row.waited)),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find(row.cause), std::string::npos) << text;
        EXPECT_EQ(link->aborts.size(), aborts + (row.aborted ? 1 : 0));
        EXPECT_EQ(text.find("past cutover") != std::string::npos, !row.aborted) << text;
        EXPECT_EQ(handle->phase(), row.aborted ? std::nullopt : std::optional<MigrationPhase>(row.phase));
        if (row.aborted) {
            EXPECT_EQ(link->aborts.back(),
                      MigrationFailureReason::state_failed(fmt::format("phase {} timed out", phase_name(row.phase))));
        }
    }
}

// The call's own phase deadline overrides the layer's, and the caller's whole-migration timeout
// still ends the wait first when it is shorter.
TEST_F(HandleFixture, TheCallsPhaseDeadlineOverridesTheDefault) {
    MigrationOpts opts;
    opts.phase_deadline = 200ms;
    auto handle = runtime->start_migration_with(kOrigin, 1, 2, opts);
    ASSERT_TRUE(handle);
    link->set(MigrationPhase::Transfer);
    auto w = waiting(handle->wait_with_timeout(10s));
    step(150ms);
    link->manual->advance(50ms);
    auto r = joined(w);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find("stalled in phase Transfer: no RestoreComplete from the target node 0x2 "
                                         "within 200 ms"),
              std::string::npos)
        << r.error().to_string();

    opts.phase_deadline = 10s;
    auto again = runtime->start_migration_with(kOrigin, 1, 2, opts);
    ASSERT_TRUE(again);
    link->set(MigrationPhase::Transfer);
    auto z = waiting(again->wait_with_timeout(100ms));
    step(50ms);
    link->manual->advance(50ms);
    auto t = joined(z);
    ASSERT_FALSE(t);
    EXPECT_NE(t.error().to_string().find("migration timed out in phase Some(Transfer)"), std::string::npos);
}

TEST_F(HandleFixture, NotReadyOnceRestartsAfterHalfASecond) {
    auto handle = runtime->start_migration(kOrigin, 1, 2);
    ASSERT_TRUE(handle);
    link->set(std::nullopt);
    runtime->record_migration_failure(kOrigin, MigrationFailureReason::not_ready());
    auto w = waiting(handle->wait());
    link->manual->advance(499ms);
    EXPECT_EQ(link->start_count(), 1u);
    step(1ms);  // the restart, then a poll of the new record
    ASSERT_EQ(link->start_count(), 2u);
    EXPECT_TRUE(link->starts[1]);
    EXPECT_EQ(handle->phase(), MigrationPhase::Snapshot);
    runtime->record_migration_success(kOrigin);
    link->set(std::nullopt);
    link->manual->advance(50ms);
    EXPECT_TRUE(joined(w));
}

TEST_F(HandleFixture, BackOffGrowsAndTheRestartLimitEndsIt) {
    MigrationOpts opts;
    opts.retry_not_ready = 2000ms;
    auto handle = runtime->start_migration_with(kOrigin, 1, 2, opts);
    ASSERT_TRUE(handle);
    auto w = waiting(handle->wait());
    // Two NotReady answers: restarts after 500 ms and 1000 ms; the third comes past the 2 s limit.
    for (auto pause : {500ms, 1000ms}) {
        link->set(std::nullopt);
        runtime->record_migration_failure(kOrigin, MigrationFailureReason::not_ready());
        step(50ms);  // the poll that sees the failure, then the back-off sleep
        const size_t starts = link->start_count();
        link->manual->advance(pause - 1ms);
        EXPECT_EQ(link->start_count(), starts);
        step(1ms);
        EXPECT_EQ(link->start_count(), starts + 1);
    }
    link->set(std::nullopt);
    runtime->record_migration_failure(kOrigin, MigrationFailureReason::not_ready());
    link->manual->advance(500ms);  // now 50 + 500 + 50 + 1000 + 500 ms ≥ 2 s since the wait began
    auto r = joined(w);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), DaemonRuntimeError::from(MigrationFailureReason::not_ready_timeout(3)));
    EXPECT_EQ(r.error().to_string(), "migration failed: source gave up after 3 NotReady retries");
}

TEST_F(HandleFixture, ReportedFailuresEndTheWait) {
    struct Row {
        MigrationOpts opts;
        MigrationFailureReason reason;
        std::string text;
    };
    MigrationOpts no_restart;
    no_restart.retry_not_ready.reset();
    MigrationOpts limit_passed;
    limit_passed.retry_not_ready = 0ms;
    const std::vector<Row> rows{
        {no_restart, MigrationFailureReason::not_ready(), "migration failed: target runtime not ready yet"},
        {limit_passed, MigrationFailureReason::not_ready(),
         "migration failed: source gave up after 1 NotReady retries"},
        {MigrationOpts{}, MigrationFailureReason::factory_not_found(),
         "migration failed: no factory registered on target for this daemon"},
    };
    for (const auto& row : rows) {
        auto handle = runtime->start_migration_with(kOrigin, 1, 2, row.opts);
        ASSERT_TRUE(handle);
        link->set(std::nullopt);
        runtime->record_migration_failure(kOrigin, row.reason);
        auto r = rt::block_on(*rt, handle->wait());
        ASSERT_TRUE(r);
        ASSERT_FALSE(*r);
        EXPECT_EQ(r->error().to_string(), row.text);
        EXPECT_EQ(runtime->take_migration_failure(kOrigin), std::nullopt);  // taken by the one waiter
        // and kept by the handle: its next wait tells the same (it used to read as a success).
        auto again = rt::block_on(*rt, handle->wait());
        ASSERT_TRUE(again && !*again);
        EXPECT_EQ(again->error().to_string(), row.text);
    }
}

TEST_F(HandleFixture, DeadlineAbortsTheRecordWithThePhaseItSaw) {
    auto handle = runtime->start_migration(kOrigin, 1, 2);
    ASSERT_TRUE(handle);
    link->set(MigrationPhase::Transfer);
    auto w = waiting(handle->wait_with_timeout(120ms));
    step(50ms);
    step(50ms);
    EXPECT_TRUE(link->aborts.empty());
    link->manual->advance(50ms);
    auto r = joined(w);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "migration failed: state operation failed: migration timed out in phase Some(Transfer)");
    ASSERT_EQ(link->aborts.size(), 1u);
    EXPECT_EQ(link->aborts[0], MigrationFailureReason::state_failed("timeout"));

    // A zero timeout on a migration in flight aborts at the first look.
    auto again = runtime->start_migration(kOrigin, 1, 2);
    ASSERT_TRUE(again);
    link->set(MigrationPhase::Replay);
    auto z = rt::block_on(*rt, again->wait_with_timeout(0ns));
    ASSERT_TRUE(z);
    ASSERT_FALSE(*z);
    EXPECT_NE(z->error().to_string().find("in phase Some(Replay)"), std::string::npos);
    EXPECT_EQ(again->phase(), std::nullopt);
}

TEST_F(HandleFixture, CancelAbortsOnlyBeforeCutover) {
    auto handle = runtime->start_migration(kOrigin, 1, 2);
    ASSERT_TRUE(handle);
    ASSERT_TRUE(handle->cancel());
    ASSERT_EQ(link->aborts.size(), 1u);
    EXPECT_EQ(link->aborts[0], MigrationFailureReason::state_failed("cancel requested"));
    auto second = handle->cancel();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().to_string(), "migration failed: daemon 0xabc not found");

    for (auto late : {MigrationPhase::Cutover, MigrationPhase::Complete}) {
        link->set(late);
        EXPECT_TRUE(handle->cancel());
        EXPECT_EQ(handle->phase(), late);  // left to finish
    }
    EXPECT_EQ(link->aborts.size(), 1u);
}

TEST_F(HandleFixture, StartRefusalsAndAStaleFailure) {
    auto first = runtime->start_migration(kOrigin, 1, 2);
    ASSERT_TRUE(first);
    auto twice = runtime->start_migration(kOrigin, 1, 2);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().to_string(), "migration failed: daemon 0xabc already migrating");
    EXPECT_EQ(link->start_count(), 1u);

    // An outcome left from an earlier attempt is discarded by the next start.
    for (bool stale_success : {false, true}) {
        link->set(std::nullopt);
        if (stale_success)
            runtime->record_migration_success(kOrigin);
        else
            runtime->record_migration_failure(kOrigin, MigrationFailureReason::factory_not_found());
        auto next = runtime->start_migration(kOrigin, 1, 2);
        ASSERT_TRUE(next);
        if (!stale_success) runtime->record_migration_success(kOrigin);
        link->set(std::nullopt);
        auto r = rt::block_on(*rt, next->wait());
        ASSERT_TRUE(r);
        EXPECT_EQ(bool(*r), !stale_success) << (*r ? "ok" : r->error().to_string());
    }

    auto idle = DaemonRuntime::create({8, nullptr, {}});
    auto not_started = idle->start_migration(kOrigin, 1, 2);
    ASSERT_FALSE(not_started);
    EXPECT_EQ(not_started.error(), DaemonRuntimeError::not_ready());
    ASSERT_TRUE(idle->start());
    auto unlinked = idle->start_migration(kOrigin, 1, 2);
    ASSERT_FALSE(unlinked);
    EXPECT_EQ(unlinked.error().kind, DaemonRuntimeError::Kind::Migration);
    EXPECT_EQ(idle->migration_phase(kOrigin), std::nullopt);
}

}  // namespace
}  // namespace qel::compute::migration
