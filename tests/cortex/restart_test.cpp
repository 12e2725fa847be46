// Restart: persistent channels written by one manager are rebuilt by a new manager on the same
// directory, from the channels alone and from a snapshot plus the rest of the channel.

#include <gtest/gtest.h>

#include "cortex/memories/adapter.hpp"
#include "cortex/tasks/adapter.hpp"
#include "cortex/workflow/adapter.hpp"
#include "cortex_fixture.hpp"

namespace qel::cortex::test {
namespace {

constexpr uint64_t kOrigin = 0x5EED;

template <class T>
T must(Result<T, CortexAdapterError> r) {
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    return std::move(*r);
}

// What a reader sees of the three models.
struct View {
    std::vector<Task> tasks;
    std::vector<std::tuple<uint64_t, std::string, std::vector<std::string>, bool>> memories;
    std::vector<uint64_t> subtree;
    WorkflowStatusCounts counts;
    std::optional<WorkflowTaskState> wf3;
    friend bool operator==(const View&, const View&) = default;
};

View view(const TasksAdapter& t, const MemoriesAdapter& m, const WorkflowAdapter& w) {
    View v;
    TasksQuery tq;
    tq.order_by = OrderBy::IdAsc;
    v.tasks = t.list_tasks(tq);
    MemoriesQuery mq;
    mq.order_by = OrderBy::IdDesc;
    for (const auto& r : m.list_memories(mq)) v.memories.emplace_back(r->id, r->content, r->tags, r->pinned);
    v.subtree = w.subtree(1);
    v.counts = w.status_counts();
    v.wf3 = w.get(3);
    return v;
}

struct Written {
    View view;
    ModelSnapshot tasks_snap, memories_snap, workflow_snap;
    uint64_t tasks_seq = 0, memories_seq = 0, workflow_seq = 0;
};

void close_all(const TasksAdapter& t, const MemoriesAdapter& m, const WorkflowAdapter& w) {
    t.close();
    m.close();
    w.close();
    EXPECT_TRUE(t.adapter()->file()->close().has_value());
    EXPECT_TRUE(m.adapter()->file()->close().has_value());
    EXPECT_TRUE(w.adapter()->file()->close().has_value());
}

class CortexRestart : public CortexTest {
protected:
    // Writes to all three models (snapshots taken halfway), then closes models and files.
    Written write_everything() {
        auto manager = persistent_manager(dir.path);
        TasksAdapter t = must(TasksAdapter::open_blocking(manager, kOrigin, true));
        MemoriesAdapter m = must(MemoriesAdapter::open_blocking(manager, kOrigin, true));
        WorkflowAdapter w = must(WorkflowAdapter::open_blocking(manager, kOrigin, true));
        Written out;
        for (uint64_t id = 1; id <= 5; ++id) must(t.create(id, "task " + std::to_string(id), id));
        must(m.store(1, "first", {"a", "b"}, "src", 1));
        must(w.submit(1));
        must(w.submit(2));
        must(w.link(1, 2));
        EXPECT_TRUE(w.wait_for_seq_blocking(2).reached);
        EXPECT_TRUE(t.wait_for_seq_blocking(4).reached);
        EXPECT_TRUE(m.wait_for_seq_blocking(0).reached);
        out.tasks_snap = t.snapshot();
        out.memories_snap = m.snapshot();
        out.workflow_snap = w.snapshot();

        must(t.complete(2, 10));
        // One garbage entry among the records.
        EXPECT_TRUE(t.adapter()->file()->append(std::vector<uint8_t>(30, 0xEE)).has_value());
        must(t.rename(3, "renamed", 11));
        must(t.remove(5));
        must(m.store(2, "second", {}, "", 2));
        must(m.pin(1, 3));
        must(m.retag(2, {"z"}, 4));
        must(w.submit(3));
        must(w.link(2, 3));
        must(w.start(3));
        must(w.retry(3));
        out.tasks_seq = must(t.create(6, "last", 12));
        out.memories_seq = must(m.unpin(9, 5));
        out.workflow_seq = must(w.advance(3));
        EXPECT_TRUE(t.wait_for_token_blocking(t.token(out.tasks_seq), 5000).has_value());
        EXPECT_TRUE(m.wait_for_token_blocking(m.token(out.memories_seq), 5000).has_value());
        EXPECT_TRUE(w.wait_for_token_blocking(w.token(out.workflow_seq), 5000).has_value());
        EXPECT_EQ(t.adapter()->skipped_records(), 1u);
        EXPECT_EQ(t.event_seq(), 9u);
        out.view = view(t, m, w);
        close_all(t, m, w);
        return out;
    }

    TempDir dir;
};

TEST_F(CortexRestart, ChannelsRebuildTheSameState) {
    const Written before = write_everything();
    EXPECT_EQ(before.view.tasks.size(), 5u);
    EXPECT_EQ(before.view.subtree, (std::vector<uint64_t>{1, 2, 3}));

    auto manager = persistent_manager(dir.path);
    TasksAdapter t = must(TasksAdapter::open_blocking(manager, kOrigin, true));
    MemoriesAdapter m = must(MemoriesAdapter::open_blocking(manager, kOrigin, true));
    WorkflowAdapter w = must(WorkflowAdapter::open_blocking(manager, kOrigin, true));
    EXPECT_EQ(view(t, m, w), before.view);
    // EventMeta numbering continues after this origin's highest record.
    EXPECT_EQ(t.event_seq(), 9u);
    EXPECT_EQ(m.event_seq(), 5u);
    EXPECT_EQ(w.event_seq(), 8u);
    const uint64_t next = must(t.create(7, "after restart", 13));
    EXPECT_EQ(next, before.tasks_seq + 1);
    EXPECT_TRUE(t.wait_for_token_blocking(t.token(next), 5000).has_value());
    EXPECT_EQ(t.event_seq(), 10u);
    close_all(t, m, w);
}

TEST_F(CortexRestart, SnapshotPlusTheRestRebuildsTheSameState) {
    const Written before = write_everything();
    auto manager = persistent_manager(dir.path);
    TasksAdapter t = must(TasksAdapter::open_from_snapshot_blocking(manager, kOrigin, before.tasks_snap.bytes,
                                                                    before.tasks_snap.last_seq, true));
    MemoriesAdapter m = must(MemoriesAdapter::open_from_snapshot_blocking(manager, kOrigin, before.memories_snap.bytes,
                                                                          before.memories_snap.last_seq, true));
    WorkflowAdapter w = must(WorkflowAdapter::open_from_snapshot_blocking(manager, kOrigin, before.workflow_snap.bytes,
                                                                          before.workflow_snap.last_seq, true));
    EXPECT_EQ(t.adapter()->start_seq(), *before.tasks_snap.last_seq + 1);
    EXPECT_EQ(view(t, m, w), before.view);
    EXPECT_EQ(t.event_seq(), 9u);
    EXPECT_EQ(w.event_seq(), 8u);
    close_all(t, m, w);
}

}  // namespace
}  // namespace qel::cortex::test
