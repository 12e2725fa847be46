// The three models through their adapters: folds, queries, watches, snapshots and resume.

#include <gtest/gtest.h>

#include <algorithm>

#include "cortex/memories/adapter.hpp"
#include "cortex/tasks/adapter.hpp"
#include "cortex/watch.hpp"
#include "cortex/workflow/adapter.hpp"
#include "cortex_fixture.hpp"

namespace qel::cortex::test {
namespace {

constexpr uint64_t kOrigin = 0x42;

template <class T>
uint64_t ok(Result<T, CortexAdapterError> r) {
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    return r.value_or(0);
}

TEST_F(CortexTest, TasksFoldThroughTheAdapter) {
    auto t = TasksAdapter::open_blocking(redex, kOrigin);
    ASSERT_TRUE(t.has_value());
    ok(t->create(1, "a", 10));
    ok(t->complete(1, 11));
    ok(t->create(1, "b", 20));
    // Unknown ids: each still appends and returns a sequence.
    ok(t->complete(9, 1));
    ok(t->rename(9, "x", 1));
    const uint64_t last = ok(t->remove(9));
    EXPECT_EQ(last, 5u);
    ASSERT_TRUE(t->wait_for_seq_blocking(last).reached);
    EXPECT_EQ(t->count(), 1u);
    EXPECT_EQ(t->get(1), (Task{1, "b", TaskStatus::Pending, 20, 20}));

    TasksQuery q;
    q.title_contains = TextNeedle("B");
    EXPECT_EQ(ids(t->list_tasks(q)), (std::vector<uint64_t>{1}));
}

TEST_F(CortexTest, TaskWatchFollowsTheState) {
    auto t = TasksAdapter::open_blocking(redex, kOrigin);
    ASSERT_TRUE(t.has_value());
    ok(t->create(2, "b", 1));
    ok(t->create(1, "a", 1));
    ASSERT_TRUE(t->wait_for_seq_blocking(1).reached);

    TasksQuery pending;
    pending.status = TaskStatus::Pending;
    WatchStream<Task> w = t->watch_tasks(pending);
    auto first = w.next_blocking();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(ids(*first), (std::vector<uint64_t>{1, 2}));  // id_asc by default

    ok(t->complete(1, 2));
    auto second = w.next_blocking();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(ids(*second), (std::vector<uint64_t>{2}));

    // Renaming the completed task leaves the pending list as it was: the next emission is the one
    // after the following matching change.
    ok(t->rename(1, "renamed", 3));
    ok(t->create(3, "c", 4));
    auto third = w.next_blocking();
    ASSERT_TRUE(third.has_value());
    EXPECT_EQ(ids(*third), (std::vector<uint64_t>{2, 3}));
}

TEST_F(CortexTest, SnapshotAndWatchDropsOnlyAnEqualFirstEmission) {
    auto t = TasksAdapter::open_blocking(redex, kOrigin);
    ASSERT_TRUE(t.has_value());
    ASSERT_TRUE(t->wait_for_seq_blocking(ok(t->create(1, "a", 1))).reached);
    auto [snapshot, stream] = t->snapshot_and_watch_tasks(TasksQuery{});
    EXPECT_EQ(ids(snapshot), (std::vector<uint64_t>{1}));
    ok(t->create(2, "b", 2));
    auto next = stream.next_blocking();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(ids(*next), (std::vector<uint64_t>{1, 2}));
}

// The watch task on a change stream it does not share: a burst already buffered is one evaluation,
// and a result equal to the last one sent is not sent.
TEST_F(CortexTest, WatchTaskEvaluatesOncePerBurstAndSendsOnlyChanges) {
    struct Case {
        std::vector<uint64_t> after;  // the result every later evaluation gives
        int emissions;
    };
    for (const Case& c : {Case{{1, 2}, 1}, Case{{}, 0}}) {
        auto [tx, unused] = rt::broadcast::channel<uint64_t>(kChangesCapacity);
        ChangesStream changes(tx.subscribe());
        auto evaluations = std::make_shared<std::atomic<int>>(0);
        auto after = c.after;
        auto eval = [evaluations, after]() {
            const int n = evaluations->fetch_add(1);
            std::vector<Task> out;
            for (uint64_t id : n == 0 ? std::vector<uint64_t>{} : after)
                out.push_back(Task{id, "t", TaskStatus::Pending, 0, 0});
            return out;
        };
        ASSERT_TRUE(tx.send(1).has_value());
        ASSERT_TRUE(tx.send(2).has_value());
        std::vector<Task> initial = eval();
        auto [wtx, wrx] = rt::watch::channel<std::vector<Task>>(initial);
        auto task = rt::spawn(runtime->handle(),
                              detail::run_watch<Task>(std::move(changes), std::move(wtx), eval, std::move(initial)));
        ASSERT_TRUE(eventually([&] { return evaluations->load() == 2; }));
        { auto drop = std::move(tx); }  // the change stream ends: the watch task ends
        { auto drop_rx = std::move(unused); }
        ASSERT_TRUE(task.join_blocking().has_value());
        int emissions = 0;
        while (wrx.changed_blocking()) ++emissions;
        EXPECT_EQ(emissions, c.emissions);
        EXPECT_EQ(evaluations->load(), 2);
    }
}

// The write operations encode their arguments straight into the record: the appended bytes are
// those of the matching event's record.
TEST_F(CortexTest, WritesAppendTheEventRecordBytes) {
    auto t = TasksAdapter::open_blocking(redex, kOrigin);
    auto m = MemoriesAdapter::open_blocking(redex, kOrigin);
    ASSERT_TRUE(t.has_value());
    ASSERT_TRUE(m.has_value());
    const std::string long_title(300, 'T');  // a length that takes a two-byte varint
    ok(t->create(7, long_title, 1));
    ok(t->rename(7, "r\xC3\xA9", 2));
    ok(t->complete(7, 3));
    ok(t->remove(7));
    // Short titles are built in a fixed buffer, longer ones in a growing one: the same bytes either
    // way, at the edge too, with the widest ids and times.
    const std::string at_limit(TasksAdapter::kStackTitle, 'e');
    const std::string past_limit(TasksAdapter::kStackTitle + 1, 'p');
    ok(t->create(UINT64_MAX, "", UINT64_MAX));
    ok(t->create(8, at_limit, 127));
    ok(t->rename(8, past_limit, 128));
    ok(t->rename(8, std::string(127, 'x'), 16384));
    ok(m->store(1, "content", {"a", "", "c"}, "src", 4));
    ok(m->store(2, "", {}, "", 5));
    const std::vector<std::vector<uint8_t>> tasks_want = {
        encode_record(tasks::Event{tasks::Create{7, long_title, 1}}, kOrigin, 0),
        encode_record(tasks::Event{tasks::Rename{7, "r\xC3\xA9", 2}}, kOrigin, 1),
        encode_record(tasks::Event{tasks::Complete{7, 3}}, kOrigin, 2),
        encode_record(tasks::Event{tasks::Delete{7}}, kOrigin, 3),
        encode_record(tasks::Event{tasks::Create{UINT64_MAX, "", UINT64_MAX}}, kOrigin, 4),
        encode_record(tasks::Event{tasks::Create{8, at_limit, 127}}, kOrigin, 5),
        encode_record(tasks::Event{tasks::Rename{8, past_limit, 128}}, kOrigin, 6),
        encode_record(tasks::Event{tasks::Rename{8, std::string(127, 'x'), 16384}}, kOrigin, 7),
    };
    const std::vector<std::vector<uint8_t>> memories_want = {
        encode_record(memories::Event{memories::Store{1, "content", {"a", "", "c"}, "src", 4}}, kOrigin, 0),
        encode_record(memories::Event{memories::Store{2, "", {}, "", 5}}, kOrigin, 1),
    };
    for (const auto& [file, want] :
         {std::pair{t->adapter()->file(), tasks_want}, std::pair{m->adapter()->file(), memories_want}}) {
        const auto got = file->read_range(0, file->next_seq());
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            const auto bytes = got[i].payload.span();
            EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), want[i]) << "entry " << i;
        }
    }
}

TEST_F(CortexTest, MemoriesThroughTheAdapter) {
    auto m = MemoriesAdapter::open_blocking(redex, kOrigin);
    ASSERT_TRUE(m.has_value());
    ok(m->store(1, "a", {"x"}, "s", 10));
    ok(m->pin(1, 11));
    ok(m->store(1, "b", {}, "t", 12));
    ok(m->retag(7, {"q"}, 1));
    ok(m->pin(7, 1));
    const uint64_t last = ok(m->remove(7));
    ASSERT_TRUE(m->wait_for_seq_blocking(last).reached);
    EXPECT_EQ(*m->get(1), (Memory{1, "b", {}, "t", 10, 12, true}));

    // A list held across a retag keeps the old tags.
    ok(m->store(2, "c", {"old"}, "", 13));
    ASSERT_TRUE(m->wait_for_seq_blocking(last + 1).reached);
    MemoriesQuery q;
    q.tag = "old";
    const auto held = m->list_memories(q);
    ASSERT_EQ(held.size(), 1u);
    ASSERT_TRUE(m->wait_for_seq_blocking(ok(m->retag(2, {"new"}, 14))).reached);
    EXPECT_EQ(held.front()->tags, (std::vector<std::string>{"old"}));
    EXPECT_EQ(m->get(2)->tags, (std::vector<std::string>{"new"}));

    // A watch on pinned memories follows an unpin.
    MemoriesQuery pinned;
    pinned.pinned = true;
    WatchStream<MemoryRef> w = m->watch_memories(pinned);
    auto first = w.next_blocking();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(ids(*first), (std::vector<uint64_t>{1}));
    ok(m->unpin(1, 15));
    auto second = w.next_blocking();
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(second->empty());
}

TEST_F(CortexTest, SnapshotBytesRestoreAndRepeat) {
    // Golden snapshot bytes restored over an empty channel and taken again come back unchanged.
    const std::vector<uint8_t> tasks_golden{0x03, 0x09, 0x01, 0x07, 0x07, 0x02, 0x61, 0x62, 0x00, 0x01, 0x02};
    const std::vector<uint8_t> memories_golden{0x05, 0x0D, 0x01, 0x01, 0x01, 0x01, 0x78, 0x01,
                                               0x01, 0x74, 0x01, 0x73, 0x01, 0x02, 0x00};
    const std::vector<uint8_t> workflow_golden{0x03, 0x08, 0x01, 0x05, 0x01, 0x01, 0x02, 0x00, 0x00, 0x00};

    auto t = TasksAdapter::open_from_snapshot_blocking(redex, kOrigin, tasks_golden, std::nullopt);
    ASSERT_TRUE(t.has_value()) << t.error().to_string();
    EXPECT_EQ(t->snapshot().bytes, tasks_golden);
    EXPECT_EQ(t->get(7), (Task{7, "ab", TaskStatus::Pending, 1, 2}));
    EXPECT_EQ(t->event_seq(), 3u);

    auto m = MemoriesAdapter::open_from_snapshot_blocking(redex, kOrigin, memories_golden, std::nullopt);
    ASSERT_TRUE(m.has_value()) << m.error().to_string();
    EXPECT_EQ(m->snapshot().bytes, memories_golden);

    auto w = WorkflowAdapter::open_from_snapshot_blocking(redex, kOrigin, workflow_golden, std::nullopt);
    ASSERT_TRUE(w.has_value()) << w.error().to_string();
    EXPECT_EQ(w->snapshot().bytes, workflow_golden);
    EXPECT_EQ(w->get(5), (WorkflowTaskState{1, WorkflowStatus::Running, 2}));

    struct Bad {
        std::vector<uint8_t> bytes;
        std::string text;
    };
    const Bad bad_tasks[] = {
        {{0x03}, "redex: encode failed: tasks snapshot unwrap: Hit the end of buffer, expected more data"},
        {{0x03, 0x02, 0x01, 0x07},
         "redex: encode failed: deserialize snapshot: Hit the end of buffer, expected more data"},
    };
    for (const Bad& b : bad_tasks) {
        auto r = TasksAdapter::open_from_snapshot_blocking(redex, kOrigin, b.bytes, std::nullopt);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().to_string(), b.text);
    }
    auto bad_mem = MemoriesAdapter::open_from_snapshot_blocking(redex, kOrigin, std::vector<uint8_t>{}, std::nullopt);
    ASSERT_FALSE(bad_mem.has_value());
    EXPECT_EQ(bad_mem.error().to_string(),
              "redex: encode failed: memories snapshot unwrap: Hit the end of buffer, expected more data");
    auto bad_wf = WorkflowAdapter::open_from_snapshot_blocking(
        redex, kOrigin, std::vector<uint8_t>{0x00, 0x04, 0x01, 0x05, 0x01, 0x06}, std::nullopt);
    ASSERT_FALSE(bad_wf.has_value());
    EXPECT_EQ(bad_wf.error().to_string(),
              "redex: encode failed: deserialize snapshot: invalid value: workflow status 6");
}

TEST_F(CortexTest, WorkflowThroughTheAdapterAndBackFromASnapshot) {
    auto w = WorkflowAdapter::open_blocking(redex, kOrigin);
    ASSERT_TRUE(w.has_value());
    for (uint64_t id = 1; id <= 5; ++id) ok(w->submit(id));
    ok(w->link(1, 2));
    ok(w->link(1, 3));
    ok(w->link(2, 4));
    ok(w->start(1));
    ok(w->complete(2));
    ok(w->fail(3));
    ok(w->retry(3));
    ok(w->advance(4));
    ok(w->request_cancel(99));
    ok(w->block(5));
    // A transition whose status varint is 6 fails the fold with a decode error and changes nothing.
    {
        RecordBuilder b(2, kOrigin, 1000);
        b.writer().put_u64(5);
        b.writer().put_u32(6);
        ASSERT_TRUE(w->adapter()->file()->append(b.finish()).has_value());
    }
    const uint64_t last = ok(w->transition(4, WorkflowStatus::Waiting));
    ASSERT_TRUE(w->wait_for_token_blocking(w->token(last), 5000).has_value());
    EXPECT_EQ(w->adapter()->skipped_records(), 1u);
    EXPECT_EQ(w->adapter()->last_skipped()->text, "decode failed: invalid value: workflow status 6");

    EXPECT_EQ(w->subtree(1), (std::vector<uint64_t>{1, 2, 3, 4}));
    EXPECT_EQ(w->get(3), (WorkflowTaskState{0, WorkflowStatus::Running, 1}));
    EXPECT_EQ(w->get(4), (WorkflowTaskState{1, WorkflowStatus::Waiting, 0}));
    EXPECT_EQ(w->get(5)->status, WorkflowStatus::Blocked);
    EXPECT_TRUE(w->is_cancel_requested(99));
    EXPECT_FALSE(w->get(99).has_value());
    EXPECT_EQ(w->status_counts(), (WorkflowStatusCounts{0, 2, 1, 1, 1, 0}));

    const ModelSnapshot snap = w->snapshot();
    EXPECT_EQ(snap.last_seq, std::optional<uint64_t>(last));
    auto restored = WorkflowAdapter::open_from_snapshot_blocking(redex, 0x77, snap.bytes, snap.last_seq);
    ASSERT_TRUE(restored.has_value()) << restored.error().to_string();
    for (uint64_t id : {1, 2, 3, 4, 5, 99}) {
        EXPECT_EQ(restored->get(id), w->get(id));
        EXPECT_EQ(restored->is_cancel_requested(id), w->is_cancel_requested(id));
        EXPECT_EQ(restored->subtree(id), w->subtree(id));
    }
    EXPECT_EQ(restored->status_counts(), w->status_counts());
    EXPECT_EQ(restored->event_seq(), w->event_seq());

    // A cycle lists the root again; deleting the root removes the subtree everywhere.
    ok(w->link(4, 1));
    const uint64_t del = ok(w->remove(1));
    ASSERT_TRUE(w->wait_for_seq_blocking(del).reached);
    EXPECT_EQ(w->status_counts(), (WorkflowStatusCounts{0, 0, 0, 1, 0, 0}));
    EXPECT_EQ(w->subtree(1), (std::vector<uint64_t>{1}));
}

}  // namespace
}  // namespace qel::cortex::test
