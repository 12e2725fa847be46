// The model adapter: open over a backlog, the fold task's watermarks, waits, tokens, the change
// stream, records and holes the fold steps over, lag recovery.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <limits>
#include <thread>
#include <vector>

#include "cortex/adapter.hpp"
#include "cortex/events.hpp"
#include "cortex/model.hpp"
#include "cortex/tasks/adapter.hpp"
#include "cortex/watch.hpp"
#include "cortex_fixture.hpp"

namespace qel::cortex::test {
namespace {

constexpr uint64_t kOrigin = 0xAB;
constexpr uint64_t kNoDeadline = std::numeric_limits<uint64_t>::max();

TasksAdapter open_tasks(const std::shared_ptr<redex::Redex>& redex, uint64_t origin = kOrigin) {
    auto t = TasksAdapter::open_blocking(redex, origin);
    EXPECT_TRUE(t.has_value()) << t.error().to_string();
    return *t;
}

uint64_t ok(Result<uint64_t, CortexAdapterError> r) {
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    return r.value_or(0);
}

// A model whose fold fails with a non-decode error at one sequence (the models' own folds only ever
// fail with the decode error).
struct CountState {
    uint64_t n = 0;
};
std::atomic<uint64_t> g_fail_at{0};
Result<void, redex::RedexError> fold_failing(CountState& s, uint64_t seq, std::span<const uint8_t>, Checksum) {
    if (seq == g_fail_at.load()) return std::unexpected(redex::RedexError::io("disk on fire"));
    ++s.n;
    return {};
}

TEST_F(CortexTest, OpenReturnsAfterTheBacklogIsFolded) {
    TasksAdapter empty = open_tasks(redex);
    EXPECT_EQ(empty.count(), 0u);
    EXPECT_FALSE(empty.adapter()->folded_through().has_value());
    for (uint64_t id = 1; id <= 3; ++id) ok(empty.create(id, "t", id));

    // A second handle over the same channel has folded all three by the time open returns.
    TasksAdapter again = open_tasks(redex, 0xCD);
    EXPECT_EQ(again.count(), 3u);
    EXPECT_EQ(again.adapter()->folded_through(), std::optional<uint64_t>(2));
}

TEST_F(CortexTest, OpenFailsWhenTheFoldStopsBeforeTheBacklogEnds) {
    struct Case {
        uint64_t fail_at;
        const char* text;
    };
    for (const Case& c : {Case{0, "fold stopped before seq 4; folded through None"},
                          Case{2, "fold stopped before seq 4; folded through Some(1)"}}) {
        auto manager = redex::Redex::create(redex::RedexOptions{runtime->handle(), nullptr});
        auto file = manager->open_file(channel("cortex/tasks"), {});
        ASSERT_TRUE(file.has_value());
        for (uint64_t i = 0; i < 5; ++i) {
            const std::vector<uint8_t> rec = encode_record(tasks::Event{tasks::Delete{i}}, 1, i);
            ASSERT_TRUE((*file)->append(rec).has_value());
        }
        g_fail_at = c.fail_at;
        auto opened = block_on_open(manager, open_model<CountState>(manager, Model::Tasks, 1, false, CountState{}, 0,
                                                                    StartPosition::from_beginning(), fold_failing));
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(opened.error().to_string(), c.text);
    }
}

TEST_F(CortexTest, WaitForSeqBelowStartAndAfterClose) {
    TasksAdapter first = open_tasks(redex);
    uint64_t last = 0;
    for (uint64_t id = 1; id <= 3; ++id) last = ok(first.create(id, "t", id));
    ASSERT_TRUE(first.wait_for_seq_blocking(last).reached);
    const ModelSnapshot snap = first.snapshot();
    ASSERT_EQ(snap.last_seq, std::optional<uint64_t>(2));

    auto resumed = TasksAdapter::open_from_snapshot_blocking(redex, kOrigin, snap.bytes, snap.last_seq);
    ASSERT_TRUE(resumed.has_value()) << resumed.error().to_string();
    EXPECT_EQ(resumed->adapter()->start_seq(), 3u);
    EXPECT_TRUE(resumed->wait_for_seq_blocking(1).reached);

    // Not yet written: the wait is pending until close, then reports what was consumed.
    auto pending = rt::spawn(runtime->handle(), resumed->wait_for_seq(10));
    EXPECT_FALSE(pending.is_finished());
    resumed->close();
    auto stopped = pending.join_blocking();
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ(*stopped, (SeqWait{false, 2}));
    // Below the start still succeeds after close.
    EXPECT_TRUE(resumed->wait_for_seq_blocking(1).reached);

    // A fresh adapter that consumed nothing reports none.
    auto manager = redex::Redex::create(redex::RedexOptions{runtime->handle(), nullptr});
    TasksAdapter fresh = open_tasks(manager);
    fresh.close();
    EXPECT_EQ(fresh.wait_for_seq_blocking(0), (SeqWait{false, std::nullopt}));
}

TEST_F(CortexTest, WaitForTokenOutcomes) {
    TasksAdapter t = open_tasks(redex);
    const uint64_t seq = ok(t.create(1, "a", 1));
    EXPECT_TRUE(t.wait_for_token_blocking(t.token(seq), 5000).has_value());

    auto timed_out = t.wait_for_token_blocking(t.token(seq + 100), 20);
    ASSERT_FALSE(timed_out.has_value());
    EXPECT_EQ(timed_out.error().kind, TokenWaitError::Kind::TimedOut);
    EXPECT_EQ(timed_out.error().code(), 1);

    // Another origin is refused even for an applied sequence.
    auto mismatch = t.wait_for_token_blocking(WriteToken{0x1234, seq}, 1000);
    ASSERT_FALSE(mismatch.has_value());
    EXPECT_EQ(mismatch.error().to_string(), "token origin 0000000000001234 != adapter origin 00000000000000ab");
    EXPECT_EQ(mismatch.error().code(), -104);

    // Timeout 0: applied, not yet (running), stopped.
    EXPECT_TRUE(t.wait_for_token_blocking(t.token(seq), 0).has_value());
    EXPECT_EQ(t.wait_for_token_blocking(t.token(seq + 1), 0).error().kind, TokenWaitError::Kind::TimedOut);
    t.close();
    ASSERT_FALSE(t.wait_for_seq_blocking(seq + 1).reached);  // the fold task has ended
    EXPECT_FALSE(t.is_running());
    auto stopped = t.wait_for_token_blocking(t.token(seq + 1), 0);
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().to_string(), "fold task stopped before reaching token seq (applied through 0)");
    EXPECT_EQ(stopped.error().code(), -106);

    // Close twice succeeds; writes after it fail.
    t.close();
    auto refused = t.create(2, "b", 2);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(), "adapter closed");
}

TEST_F(CortexTest, WaitQueueRefusesBeyondTheLimit) {
    TasksAdapter t = open_tasks(redex);
    std::vector<rt::JoinHandle<Result<void, TokenWaitError>>> waits;
    for (uint64_t i = 0; i < kModelWaitQueueLimit; ++i) {
        waits.push_back(rt::spawn(runtime->handle(), t.wait_for_token(t.token(1'000'000), kNoDeadline)));
    }
    ASSERT_TRUE(eventually([&] { return t.adapter()->wait_queue_available() == 0; }));

    auto saturated = t.wait_for_token_blocking(t.token(0), 0);
    ASSERT_FALSE(saturated.has_value());
    EXPECT_EQ(saturated.error().to_string(), "read-your-writes wait-queue saturated; retry later");
    EXPECT_EQ(saturated.error().code(), -105);

    // One wait ends: a new one is accepted (and times out instead of being refused).
    waits.back().abort();
    (void)waits.back().join_blocking();
    waits.pop_back();
    ASSERT_TRUE(eventually([&] { return t.adapter()->wait_queue_available() == 1; }));
    EXPECT_EQ(t.wait_for_token_blocking(t.token(0), 0).error().kind, TokenWaitError::Kind::TimedOut);

    t.close();
    for (auto& w : waits) {
        auto r = w.join_blocking();
        ASSERT_TRUE(r.has_value());
        ASSERT_FALSE(r->has_value());
        EXPECT_EQ(r->error().to_string(), "fold task stopped before applying any event");
    }
    EXPECT_EQ(t.adapter()->wait_queue_available(), kModelWaitQueueLimit);
}

TEST_F(CortexTest, EventSeqContinuesAfterOwnHighestRecord) {
    auto file = redex->open_file(channel("cortex/tasks"), {});
    ASSERT_TRUE(file.has_value());
    auto append = [&](const std::vector<uint8_t>& rec) { ASSERT_TRUE((*file)->append(rec).has_value()); };
    append(encode_record(tasks::Event{tasks::Create{1, "a", 1}}, kOrigin, 6));
    append(encode_record(tasks::Event{tasks::Create{2, "b", 1}}, kOrigin, 2));
    append(encode_record(tasks::Event{tasks::Create{3, "c", 1}}, 0x99, 50));             // another origin
    append(encode_record(tasks::Event{tasks::Create{4, "d", 1}}, kOrigin, UINT64_MAX));  // never counted
    append(std::vector<uint8_t>{0xAB, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x63});           // shorter than 24
    {
        // A refused record of our own origin still counts (bad checksum).
        std::vector<uint8_t> bad = encode_record(tasks::Event{tasks::Delete{9}}, kOrigin, 7);
        bad[20] ^= 0xFF;
        append(bad);
    }
    TasksAdapter t = open_tasks(redex);
    EXPECT_EQ(t.event_seq(), 8u);
    EXPECT_EQ(t.count(), 4u);
    EXPECT_EQ(t.adapter()->skipped_records(), 2u);
}

TEST_F(CortexTest, ChangesSubscriberKeepsOnlyTheLast64) {
    TasksAdapter t = open_tasks(redex);
    ChangesStream changes = t.adapter()->changes();
    uint64_t last = 0;
    for (uint64_t i = 0; i < 100; ++i) last = ok(t.create(i, "x", i));
    ASSERT_TRUE(t.wait_for_seq_blocking(last).reached);
    std::vector<uint64_t> got;
    bool ended = false;
    while (auto s = changes.try_recv(ended)) got.push_back(*s);
    EXPECT_FALSE(ended);
    ASSERT_EQ(got.size(), 64u);
    EXPECT_EQ(got.front(), 36u);
    EXPECT_EQ(got.back(), 99u);
}

// A fold publishes only while a change stream is alive: a stream taken after folds nobody heard gets
// every later sequence, a copy keeps hearing after the stream it was copied from is gone (whichever
// thread folds: the writes themselves or the fold task), and a stream taken after the last one went
// hears again.
TEST_F(CortexTest, ChangeStreamsHearEveryFoldWhileOneIsAlive) {
    TasksAdapter t = open_tasks(redex);
    uint64_t unheard = 0;
    for (uint64_t i = 0; i < 5; ++i) unheard = ok(t.create(i, "unheard", i));
    ASSERT_TRUE(t.wait_for_seq_blocking(unheard).reached);
    std::optional<ChangesStream> first(t.adapter()->changes());
    // What `s` hears until it has `n` sequences (a waiter can see its entry folded before the fold
    // has sent it), and a moment longer for anything beyond them.
    auto heard = [](const ChangesStream& s, std::size_t n) {
        std::vector<uint64_t> got;
        bool ended = false;
        auto take = [&] {
            while (auto seq = s.try_recv(ended)) got.push_back(*seq);
            return got.size() >= n;
        };
        (void)eventually(take);
        (void)qel::test::nothing_within(std::chrono::milliseconds(5), [&] { return take() && got.size() > n; });
        return got;
    };
    const uint64_t a = ok(t.create(10, "a", 1));
    ASSERT_TRUE(t.wait_for_seq_blocking(a).reached);
    EXPECT_EQ(heard(*first, 1), std::vector<uint64_t>{a});
    const ChangesStream copy = *first;
    first.reset();
    // Entries the fold task folds (plain appends) and entries the writes fold.
    const uint64_t b =
        t.adapter()->file()->append(encode_record(tasks::Event{tasks::Create{11, "plain", 2}}, 0x77, 0)).value_or(0);
    const uint64_t c = ok(t.create(12, "c", 3));
    ASSERT_TRUE(t.wait_for_seq_blocking(c).reached);
    EXPECT_EQ(heard(copy, 2), (std::vector<uint64_t>{b, c}));

    const ChangesStream later = t.adapter()->changes();
    const uint64_t d = ok(t.create(13, "d", 4));
    ASSERT_TRUE(t.wait_for_seq_blocking(d).reached);
    EXPECT_EQ(heard(later, 1), std::vector<uint64_t>{d});
    EXPECT_EQ(heard(copy, 1), std::vector<uint64_t>{d});
}

TEST_F(CortexTest, SnapshotWithLastSeqMaxIsRefused) {
    TasksAdapter t = open_tasks(redex);
    const ModelSnapshot snap = t.snapshot();
    EXPECT_FALSE(snap.last_seq.has_value());
    auto refused = TasksAdapter::open_from_snapshot_blocking(redex, kOrigin, snap.bytes, UINT64_MAX);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(), "redex: encode failed: snapshot last_seq at u64::MAX; cannot resume");
}

// A record the fold refuses does not freeze read-your-writes: later tokens apply and snapshots move on,
// while the refused record's own token reports that its write was not applied.
TEST_F(CortexTest, RefusedRecordIsSteppedOver) {
    TasksAdapter t = open_tasks(redex);
    const uint64_t before = ok(t.create(1, "a", 1));
    const std::vector<uint8_t> garbage{1, 2, 3, 4, 5};
    auto garbage_seq = t.adapter()->file()->append(garbage);
    ASSERT_TRUE(garbage_seq.has_value());
    const std::string not_applied =
        "write was not applied: decode failed: tasks payload too short: 5 bytes (need >= 24)";

    // While the refused record is the last one folded, a snapshot names the entry before it.
    ASSERT_TRUE(t.wait_for_seq_blocking(*garbage_seq).reached);
    EXPECT_EQ(t.snapshot().last_seq, std::optional<uint64_t>(before));
    for (uint64_t timeout_ms : {0, 5000}) {
        auto r = t.wait_for_token_blocking(t.token(*garbage_seq), timeout_ms);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, TokenWaitError::Kind::NotApplied);
        EXPECT_EQ(r.error().to_string(), not_applied);
        EXPECT_EQ(r.error().code(), -107);
    }

    const uint64_t after = ok(t.create(2, "b", 2));
    ASSERT_TRUE(t.wait_for_token_blocking(t.token(after), 5000).has_value());
    EXPECT_TRUE(t.wait_for_token_blocking(t.token(before), 0).has_value());
    EXPECT_EQ(t.wait_for_token_blocking(t.token(*garbage_seq), 0).error().to_string(), not_applied);
    EXPECT_EQ(t.count(), 2u);
    EXPECT_EQ(t.adapter()->skipped_records(), 1u);
    auto skipped = t.adapter()->last_skipped();
    ASSERT_TRUE(skipped.has_value());
    EXPECT_EQ(skipped->seq, *garbage_seq);
    EXPECT_EQ(skipped->text, "decode failed: tasks payload too short: 5 bytes (need >= 24)");
    EXPECT_EQ(t.snapshot().last_seq, std::optional<uint64_t>(after));
    EXPECT_GT(after, before);
}

// The stepped-over sequences an adapter remembers are bounded; the newest stay answerable, and past
// the bound the memory fails closed: nothing it forgot answers applied.
TEST_F(CortexTest, RememberedSkipsAreBounded) {
    TasksAdapter t = open_tasks(redex);
    const std::vector<uint8_t> garbage{1, 2, 3};
    const uint64_t before = ok(t.create(1000000, "before", 1));
    std::vector<uint64_t> refused;
    std::vector<uint64_t> good;
    // A good write between two refused ones: no two refused records make one range.
    for (std::size_t i = 0; i < kSkipMemory + 100; ++i) {
        refused.push_back(t.adapter()->file()->append(garbage).value());
        good.push_back(ok(t.create(i + 1, "a", 1)));
    }
    ASSERT_TRUE(t.wait_for_token_blocking(t.token(good.back()), 5000).has_value());
    EXPECT_EQ(t.adapter()->skipped_records(), kSkipMemory + 100);
    EXPECT_EQ(t.adapter()->remembered_skips(), kSkipMemory);
    for (uint64_t seq : refused) {
        for (uint64_t timeout_ms : {0, 20}) {
            auto r = t.wait_for_token_blocking(t.token(seq), timeout_ms);
            ASSERT_FALSE(r.has_value()) << seq;
            EXPECT_EQ(r.error().kind, TokenWaitError::Kind::NotApplied) << seq;
        }
    }
    // Exact answers for the newest remembered ranges; below the forgotten ones, "cannot tell" even for a
    // write that was applied.
    EXPECT_EQ(t.wait_for_token_blocking(t.token(refused.back()), 0).error().to_string(),
              "write was not applied: decode failed: tasks payload too short: 3 bytes (need >= 24)");
    auto forgotten = t.wait_for_token_blocking(t.token(before), 0);
    ASSERT_FALSE(forgotten.has_value());
    EXPECT_EQ(forgotten.error().kind, TokenWaitError::Kind::NotApplied);
    EXPECT_NE(forgotten.error().to_string().find("cannot tell"), std::string::npos);
    EXPECT_TRUE(t.wait_for_token_blocking(t.token(good.back()), 0).has_value());
    EXPECT_TRUE(t.wait_for_token_blocking(t.token(good[150]), 0).has_value());
}

// A run of records refused for the same reason is remembered as one range.
TEST_F(CortexTest, RefusedRunIsOneRange) {
    TasksAdapter t = open_tasks(redex);
    const std::vector<uint8_t> garbage{1, 2, 3};
    std::vector<uint64_t> refused;
    for (std::size_t i = 0; i < 2 * kSkipMemory; ++i) refused.push_back(t.adapter()->file()->append(garbage).value());
    const uint64_t good = ok(t.create(1, "a", 1));
    ASSERT_TRUE(t.wait_for_token_blocking(t.token(good), 5000).has_value());
    EXPECT_EQ(t.adapter()->remembered_skips(), 1u);
    for (uint64_t seq : refused)
        EXPECT_EQ(t.wait_for_token_blocking(t.token(seq), 0).error().kind, TokenWaitError::Kind::NotApplied) << seq;
}

// An entry that recovery dropped leaves a hole in the sequences; the fold steps over it.
TEST_F(CortexTest, HoleLeftByRecoveryIsSteppedOver) {
    TempDir dir;
    std::vector<uint8_t> second;
    uint64_t first_len = 0;
    {
        auto manager = persistent_manager(dir.path);
        auto t = TasksAdapter::open_blocking(manager, kOrigin, true);
        ASSERT_TRUE(t.has_value()) << t.error().to_string();
        first_len = encode_record(tasks::Event{tasks::Create{1, "one", 1}}, kOrigin, 0).size();
        ok(t->create(1, "one", 1));
        ok(t->create(2, "two", 2));
        ok(t->create(3, "three", 3));
        t->close();
        ASSERT_TRUE(t->adapter()->file()->close().has_value());
    }
    {
        // Flip a payload byte of the second entry in `dat`.
        const auto dat = dir.path / "cortex" / "tasks" / "v0000000001" / "dat";
        std::fstream f(dat, std::ios::in | std::ios::out | std::ios::binary);
        ASSERT_TRUE(f.good());
        f.seekg(static_cast<std::streamoff>(first_len + 26));
        char c = 0;
        f.read(&c, 1);
        c ^= 0x40;
        f.seekp(static_cast<std::streamoff>(first_len + 26));
        f.write(&c, 1);
    }
    auto manager = persistent_manager(dir.path);
    auto t = TasksAdapter::open_blocking(manager, kOrigin, true);
    ASSERT_TRUE(t.has_value()) << t.error().to_string();
    EXPECT_EQ(t->count(), 2u);
    EXPECT_FALSE(t->get(2).has_value());
    EXPECT_EQ(t->adapter()->skipped_records(), 1u);
    EXPECT_EQ(t->event_seq(), 3u);

    const uint64_t seq = ok(t->create(4, "four", 4));
    ASSERT_TRUE(t->wait_for_token_blocking(t->token(seq), 5000).has_value());
    EXPECT_EQ(t->snapshot().last_seq, std::optional<uint64_t>(seq));
    // The dropped entry's token: its write is not in the state.
    auto hole = t->wait_for_token_blocking(t->token(1), 0);
    ASSERT_FALSE(hole.has_value());
    EXPECT_EQ(hole.error().to_string(), "write was not applied: sequences 1..1 missing from the channel");
    EXPECT_TRUE(t->wait_for_token_blocking(t->token(2), 0).has_value());
    t->close();
    (void)t->adapter()->file()->close();
}

// A tail that falls behind a burst is repaired by range reads and a fresh tail.
TEST_F(CortexTest, LaggingTailDuringABurstFoldsEverything) {
    redex::RedexFileConfig small;
    small.tail_buffer = 4;
    ASSERT_TRUE(redex->open_file(channel("cortex/tasks"), small).has_value());
    TasksAdapter t = open_tasks(redex);

    constexpr uint64_t kPerThread = 2500;
    std::vector<std::thread> writers;
    std::vector<uint64_t> last(4, 0);
    for (uint64_t w = 0; w < 4; ++w) {
        writers.emplace_back([&, w] {
            for (uint64_t i = 0; i < kPerThread; ++i) last[w] = t.create(w * kPerThread + i, "burst", i).value_or(0);
        });
    }
    for (auto& th : writers) th.join();
    const uint64_t highest = *std::max_element(last.begin(), last.end());
    EXPECT_EQ(highest, 4 * kPerThread - 1);
    ASSERT_TRUE(t.wait_for_token_blocking(t.token(highest), 20000).has_value());
    EXPECT_EQ(t.count(), 4 * kPerThread);
    EXPECT_TRUE(t.is_running());
    EXPECT_EQ(t.adapter()->skipped_records(), 0u);
}

// A write or a wait that folds on its own thread and meets a stopping fold error ends the fold as the
// fold task would: the entry is not consumed, nothing after it is folded, waits end with Stopped.
TEST_F(CortexTest, AStoppingErrorMetOutsideTheFoldTaskEndsTheFold) {
    struct CountHandle : ModelHandle<CountState> {
        using ModelHandle::ModelHandle;
        Result<uint64_t, CortexAdapterError> add(uint64_t id) const { return write(tasks::Event{tasks::Delete{id}}); }
    };
    g_fail_at = 2;
    auto opened = block_on_open(redex, open_model<CountState>(redex, Model::Tasks, kOrigin, false, CountState{}, 0,
                                                              StartPosition::from_beginning(), fold_failing));
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    const CountHandle h(opened->adapter(), std::make_shared<std::atomic<uint64_t>>(0), kOrigin);
    WorkersHeld held(*runtime, 2);
    for (uint64_t id = 0; id < 4; ++id) EXPECT_EQ(ok(h.add(id)), id);
    EXPECT_TRUE(h.wait_for_token_blocking(h.token(1), 0).has_value());
    EXPECT_EQ(h.adapter()->folded_through(), std::optional<uint64_t>(1));
    // Entry 2 fails here: not consumed; the fold task ends once it runs.
    EXPECT_EQ(h.wait_for_token_blocking(h.token(3), 0).error().kind, TokenWaitError::Kind::TimedOut);
    EXPECT_EQ(h.adapter()->folded_through(), std::optional<uint64_t>(1));
    held.release();
    EXPECT_EQ(h.wait_for_seq_blocking(3), (SeqWait{false, 1}));
    EXPECT_FALSE(h.is_running());
    EXPECT_EQ(h.adapter()->applied_through(), std::optional<uint64_t>(1));
    EXPECT_EQ(h.adapter()->with_read([](const CountState& s, std::optional<uint64_t>) { return s.n; }), 2u);
    EXPECT_EQ(h.wait_for_token_blocking(h.token(2), kNoDeadline).error().kind, TokenWaitError::Kind::Stopped);
}

TEST_F(CortexTest, OpenOverABacklogLargerThanTheTailBuffer) {
    redex::RedexFileConfig small;
    small.tail_buffer = 4;
    auto file = redex->open_file(channel("cortex/tasks"), small);
    ASSERT_TRUE(file.has_value());
    for (uint64_t i = 0; i < 50; ++i) {
        ASSERT_TRUE((*file)->append(encode_record(tasks::Event{tasks::Create{i, "b", i}}, 7, i)).has_value());
    }
    TasksAdapter t = open_tasks(redex);
    EXPECT_EQ(t.count(), 50u);
    const uint64_t seq = ok(t.create(50, "after", 1));
    ASSERT_TRUE(t.wait_for_token_blocking(t.token(seq), 5000).has_value());
    EXPECT_EQ(t.count(), 51u);
}

// A replicated member whose log diverged is cut back to the leader's and refilled from it: the model
// (and a watch on it) holds what the channel holds now, also when nothing follows the cut, and the
// handle's own writes fold after it as before.
TEST_F(CortexTest, ChannelCutBackIsFoldedAgain) {
    TasksAdapter t = open_tasks(redex);
    auto file = t.adapter()->file();
    for (uint64_t id = 1; id <= 4; ++id) ok(t.create(id, "old", id));  // seqs 0..3
    ASSERT_TRUE(t.wait_for_seq_blocking(3).reached);
    WatchStream<Task> w = t.watch_tasks(TasksQuery{});
    std::vector<uint64_t> watched;
    auto watched_ids = [&] {
        while (w.has_changed())
            if (auto v = w.next_blocking()) {
                watched.clear();
                for (const Task& task : *v) watched.push_back(task.id);
            }
        return watched;
    };
    auto held = [&] {
        std::vector<uint64_t> v;
        for (uint64_t id = 1; id <= 9; ++id)
            if (t.get(id)) v.push_back(id);
        return v;
    };
    ASSERT_TRUE(eventually([&] { return watched_ids() == std::vector<uint64_t>{1, 2, 3, 4}; }));

    // Cut from seq 2 and refilled with two records of another member: as many entries as before.
    ASSERT_EQ(file->truncate_from(2).value_or(0), 2u);
    for (uint64_t id : {7, 8})
        ASSERT_TRUE(file->append(encode_record(tasks::Event{tasks::Create{id, "new", id}}, 0xCD, id)).has_value());
    ASSERT_TRUE(eventually([&] { return held() == std::vector<uint64_t>{1, 2, 7, 8}; })) << held().size();
    EXPECT_EQ(t.count(), 4u);
    EXPECT_TRUE(eventually([&] { return watched_ids() == std::vector<uint64_t>{1, 2, 7, 8}; }));

    // A cut that nothing follows.
    ASSERT_EQ(file->truncate_from(1).value_or(0), 3u);
    ASSERT_TRUE(eventually([&] { return held() == std::vector<uint64_t>{1}; })) << held().size();
    EXPECT_EQ(t.adapter()->folded_through(), std::optional<uint64_t>(0));
    EXPECT_TRUE(eventually([&] { return watched_ids() == std::vector<uint64_t>{1}; }));

    const uint64_t seq = ok(t.create(9, "mine", 9));
    EXPECT_EQ(seq, 1u);
    ASSERT_TRUE(t.wait_for_token_blocking(t.token(seq), 5000).has_value());
    EXPECT_EQ(held(), (std::vector<uint64_t>{1, 9}));
    EXPECT_TRUE(t.is_running());
    EXPECT_EQ(t.adapter()->skipped_records(), 0u);
}

}  // namespace
}  // namespace qel::cortex::test
