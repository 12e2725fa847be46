// The summary and the two streams on a manual clock: counts, a poll interval below 1 ms, the summary
// stream staying quiet while nothing changes, audit queries and their stream.

#include <gtest/gtest.h>

#include "deck/audit_query.hpp"
#include "deck/streams.hpp"
#include "support.hpp"

namespace qel::deck::streams_tests {

using namespace zereos;
using namespace std::chrono_literals;
using testing::DeckFixture;
using testing::eventually;
using testing::kMe;

TEST(DeckSummary, CountsPeersDaemonsAndLengths) {
    ZereOsSnapshot s;
    s.peers[1] = PeerView{};
    s.peers[2].health = 2;
    s.peers[3].health = 0;
    s.daemons[1] =
        DaemonView{"a", Lifecycle::Stopped, std::nullopt, 0.0f, RestartView{RestartState::Kind::BackingOff, 5}, 0, 0};
    s.daemons[2] =
        DaemonView{"b", Lifecycle::Running, std::nullopt, 0.0f, RestartView{RestartState::Kind::CrashLooping, 5}, 0, 0};
    s.daemons[3] = DaemonView{"c", Lifecycle::Stopping, std::nullopt, 0.0f, {}, 0, 0};
    s.local_maintenance.kind = MaintenanceKind::Recovery;
    const StatusSummary sum = summarize(s);
    EXPECT_EQ(sum.peers_unknown, 1u);
    EXPECT_EQ(sum.peers_unreachable, 1u);
    EXPECT_EQ(sum.peers_healthy, 1u);
    EXPECT_EQ(sum.daemons_stopped, 1u);
    EXPECT_EQ(sum.daemons_backing_off, 1u);
    EXPECT_EQ(sum.daemons_running, 1u);
    EXPECT_EQ(sum.daemons_crash_looping, 1u);
    EXPECT_EQ(sum.daemons_stopping, 1u);
    EXPECT_TRUE(sum.local_maintenance_active);
    s.freeze_remaining_ms = 10;
    EXPECT_NE(summarize(s), sum);
}

TEST(DeckStreams, PollIntervalBelowOneMillisecondAndQuietSummaries) {
    DeckFixture f;
    f.start();
    for (auto interval : {0ns, std::chrono::nanoseconds(500us)}) {
        DeckClientConfig cfg;
        cfg.snapshot_poll_interval = interval;
        auto deck = f.deck(0, cfg);
        auto stream = deck.snapshots();
        // The first tick is due at once; the next one 1 ms later on the stream's clock.
        ASSERT_TRUE(f.run(stream.next()));
        auto pending = rt::spawn(*f.rt, stream.next());
        ASSERT_TRUE(
            f.clock->wait_for_sleepers(3, qel::test::kEventuallyBound));  // the loop, the executor and the stream
        EXPECT_FALSE(pending.is_finished());
        f.clock->advance(1ms);
        ASSERT_TRUE(eventually([&] { return pending.is_finished(); }));
    }

    auto deck = f.deck(0);
    auto summaries = deck.status_summary_stream();
    auto first = f.run(summaries.next());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->admin_audit_ring_depth, 0u);
    auto next = rt::spawn(*f.rt, summaries.next());
    for (int i = 0; i < 5; ++i) f.tick();  // idle ticks: the stream wakes and finds the same summary
    EXPECT_FALSE(next.is_finished());
    ASSERT_TRUE(f.run(deck.clear_avoid_list(kMe)));
    f.tick_until([&] { return f.audit_size() == 1; });
    ASSERT_TRUE(eventually([&] { return next.is_finished(); }));
    auto got = next.join_blocking();
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->admin_audit_ring_depth, 1u);
}

// Once the loop has stopped each stream gives what the last published snapshot holds, if it has not
// yet, and then ends: a waiting step returns, and every later step returns at once with nothing.
TEST(DeckStreams, AStoppedLoopEndsEveryStream) {
    DeckFixture f;
    f.start();
    auto deck = f.deck(0);
    auto snapshots = deck.snapshots();
    auto summaries = deck.status_summary_stream();
    auto audit = AuditQuery(deck).stream();
    ASSERT_TRUE(f.run(snapshots.next()));
    ASSERT_TRUE(f.run(summaries.next()));
    // Steps waiting when the loop stops.
    auto snap_waiting = rt::spawn(*f.rt, snapshots.next());
    auto summary_waiting = rt::spawn(*f.rt, summaries.next());
    auto audit_waiting = rt::spawn(*f.rt, audit.next());
    ASSERT_TRUE(f.clock->wait_for_sleepers(3, qel::test::kEventuallyBound));
    ASSERT_TRUE(f.shutdown());
    ASSERT_TRUE(eventually([&] { return summary_waiting.is_finished(); })) << "summary stream never ends";
    ASSERT_TRUE(eventually([&] { return snap_waiting.is_finished(); }));
    ASSERT_TRUE(eventually([&] { return audit_waiting.is_finished(); }));
    auto last_summary = summary_waiting.join_blocking();
    ASSERT_TRUE(last_summary);
    EXPECT_FALSE(*last_summary);  // nothing changed: the stream just ends
    (void)snap_waiting.join_blocking();
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(f.run(snapshots.next()));
        EXPECT_FALSE(f.run(summaries.next()));
        EXPECT_FALSE(f.run(audit.next()));
    }
}

TEST(DeckStreams, EveryAuditRecordReachesAStreamedSnapshotInOrder) {
    DeckFixture f;
    zereos::ZereOsConfig cfg;
    f.start(true, 2, cfg);
    auto deck = f.deck(0);
    auto stream = deck.snapshots();
    // Commands from another thread while the stream is read and the clock runs.
    std::thread commands([&] {
        for (uint64_t i = 0; i < 20; ++i) ASSERT_TRUE(f.run(deck.cordon(1000 + i)));
    });
    std::vector<uint64_t> seen;
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (seen.size() < 20 && std::chrono::steady_clock::now() < end) {
        // The clock moves with real time while the stream waits for its next tick: moved a tick at each
        // step instead, node time ran ahead of a loaded machine's, past the commit time-out (10 s of it)
        // of a cordon the loop had not yet had the processor to decide. By at most a second a step.
        auto step = rt::spawn(*f.rt, stream.next());
        ASSERT_TRUE(qel::test::eventually_advancing(
            *f.clock, [&] { return step.is_finished(); }, 1s));
        auto s = *step.join_blocking();
        ASSERT_TRUE(s);
        for (const auto& r : *s->admin_audit)
            if (seen.empty() || r.seq > seen.back()) seen.push_back(r.seq);
    }
    commands.join();
    ASSERT_EQ(seen.size(), 20u);
    for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], i + 1);

    // Audit queries over the same records.
    EXPECT_EQ(AuditQuery(deck).records().size(), 20u);
    auto newest = AuditQuery(deck).recent(3).collect();
    ASSERT_TRUE(newest);
    ASSERT_EQ(newest->size(), 3u);
    EXPECT_NE(newest->front().find("\"seq\":20,"), std::string::npos);
    EXPECT_EQ(AuditQuery(deck).since(18).records().size(), 2u);
    EXPECT_EQ(AuditQuery(deck).by_operator(f.ops[1].origin_hash()).records().size(), 0u);
    EXPECT_EQ(AuditQuery(deck).force_only().records().size(), 0u);
    const uint64_t t = f.snap()->admin_audit->front().committed_at_ms;
    EXPECT_EQ(AuditQuery(deck).between(t, t).records().size(),
              static_cast<size_t>(std::count_if(f.snap()->admin_audit->begin(), f.snap()->admin_audit->end(),
                                                [&](const AdminAuditRecord& r) { return r.committed_at_ms == t; })));

    auto live = AuditQuery(deck).since(19).stream();
    auto r20 = f.run(live.next());
    ASSERT_TRUE(r20 && *r20);
    EXPECT_NE((*r20)->find("\"seq\":20,"), std::string::npos);
    auto r21 = rt::spawn(*f.rt, live.next());
    ASSERT_TRUE(f.run(deck.uncordon(5)));
    f.tick_until([&] { return f.audit_size() == 21; });
    ASSERT_TRUE(eventually([&] { return r21.is_finished(); }));
    auto got = r21.join_blocking();
    ASSERT_TRUE(got && *got && **got);
    EXPECT_NE((***got).find("\"seq\":21,"), std::string::npos);
    // Once the loop has stopped the stream ends after what was published.
    ASSERT_TRUE(f.shutdown());
    EXPECT_FALSE(f.run(live.next()).has_value());
}

// A stream that falls behind by many periods while the loop stops does not hand out the ticks it
// missed once the stop is known: one look at the last snapshot, then the end.
TEST(DeckStreams, ALateStreamEndsAfterOneLookOnceTheLoopStopped) {
    DeckFixture f;
    f.start();
    auto deck = f.deck(0);
    auto snapshots = deck.snapshots();
    ASSERT_TRUE(f.run(snapshots.next()));
    ASSERT_TRUE(f.shutdown());
    f.clock->advance(std::chrono::milliseconds(50 * testing::kTickMs));  // fifty periods behind
    int items = 0;
    while (items < 60 && f.run(snapshots.next())) ++items;
    EXPECT_LE(items, 1);
}

}  // namespace qel::deck::streams_tests
