// Model snapshots: the published snapshot bytes, round trips and the decode error texts.

#include "cortex/snapshot.hpp"
#include "cortex/events.hpp"

#include <gtest/gtest.h>

#include <map>

namespace {

using namespace qel::cortex;
using Bytes = std::vector<uint8_t>;

Bytes snapshot_of(uint64_t counter, const Bytes& state) { return wrap_snapshot(counter, state); }

TEST(CortexSnapshot, GoldenBytes) {
    TasksState t;
    t.apply(tasks::Create{7, "ab", 1});
    t.apply(tasks::Rename{7, "ab", 2});
    EXPECT_EQ(snapshot_of(3, encode_state(t)),
              (Bytes{0x03, 0x09, 0x01, 0x07, 0x07, 0x02, 0x61, 0x62, 0x00, 0x01, 0x02}));

    MemoriesState m;
    m.apply(memories::Store{1, "x", {"t"}, "s", 1});
    m.apply(memories::Unpin{1, 2});
    EXPECT_EQ(snapshot_of(5, encode_state(m)),
              (Bytes{0x05, 0x0D, 0x01, 0x01, 0x01, 0x01, 0x78, 0x01, 0x01, 0x74, 0x01, 0x73, 0x01, 0x02, 0x00}));

    WorkflowState w;
    w.records[5] = WorkflowTaskState{1, WorkflowStatus::Running, 2};
    const Bytes wbytes = snapshot_of(3, encode_state(w));
    EXPECT_EQ(wbytes, (Bytes{0x03, 0x08, 0x01, 0x05, 0x01, 0x01, 0x02, 0x00, 0x00, 0x00}));

    auto env = unwrap_snapshot(Model::Workflow, wbytes);
    ASSERT_TRUE(env.has_value());
    EXPECT_EQ(env->event_seq, 3u);
    auto back = decode_workflow_state(env->state);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->records, w.records);
}

TEST(CortexSnapshot, RoundTrips) {
    TasksState t;
    for (uint64_t i = 0; i < 20; ++i) t.apply(tasks::Create{i, "tâche " + std::to_string(i), i});
    t.apply(tasks::Complete{3, 50});
    auto tb = decode_tasks_state(encode_state(t));
    ASSERT_TRUE(tb.has_value());
    EXPECT_EQ(tb->tasks, t.tasks);

    MemoriesState m;
    m.apply(memories::Store{1, "a", {"x", "y", "x"}, "src", 1});
    m.apply(memories::Store{2, "", {}, "", 2});
    m.apply(memories::Pin{2, 3});
    auto mb = decode_memories_state(encode_state(m));
    ASSERT_TRUE(mb.has_value());
    ASSERT_EQ(mb->memories.size(), 2u);
    for (const auto& [id, mem] : m.memories) EXPECT_EQ(*mb->memories.at(id), *mem) << id;

    WorkflowState w;
    for (const auto& e : std::vector<workflow::Event>{workflow::Submit{1}, workflow::Submit{2}, workflow::Link{1, 2},
                                                      workflow::Link{1, 3}, workflow::RequestCancel{9},
                                                      workflow::Transition{2, WorkflowStatus::Failed}}) {
        w.apply(e);
    }
    auto wb = decode_workflow_state(encode_state(w));
    ASSERT_TRUE(wb.has_value());
    EXPECT_EQ(wb->records, w.records);
    EXPECT_EQ(wb->cancel_requested, w.cancel_requested);
    EXPECT_EQ(wb->children, w.children);
    EXPECT_EQ(wb->parent_of, w.parent_of);
    EXPECT_EQ(wb->subtree(1), w.subtree(1));
    EXPECT_EQ(wb->status_counts(), w.status_counts());
}

TEST(CortexSnapshot, DuplicateKeyKeepsTheLast) {
    // Two tasks entries under key 7: titles "a" then "b".
    const Bytes state = {0x02, 0x07, 0x07, 0x01, 0x61, 0x00, 0x01, 0x01, 0x07, 0x07, 0x01, 0x62, 0x01, 0x02, 0x02};
    auto s = decode_tasks_state(state);
    ASSERT_TRUE(s.has_value()) << s.error().to_string();
    ASSERT_EQ(s->tasks.size(), 1u);
    EXPECT_EQ(s->tasks.at(7), (Task{7, "b", TaskStatus::Completed, 2, 2}));
}

TEST(CortexSnapshot, ErrorTexts) {
    auto text = [](const auto& r) { return r.has_value() ? std::string("ok") : r.error().to_string(); };
    EXPECT_EQ(text(unwrap_snapshot(Model::Tasks, Bytes{})),
              "encode failed: tasks snapshot unwrap: Hit the end of buffer, expected more data");
    EXPECT_EQ(text(unwrap_snapshot(Model::Memories, Bytes{0x01, 0x05, 0x00})),
              "encode failed: memories snapshot unwrap: Hit the end of buffer, expected more data");
    EXPECT_EQ(text(unwrap_snapshot(Model::Workflow, Bytes(11, 0xFF))),
              "encode failed: workflow snapshot unwrap: varint does not terminate within 10 bytes");

    EXPECT_EQ(text(decode_tasks_state(Bytes{0x01, 0x07, 0x07, 0x00, 0x02, 0x01, 0x02})),
              "encode failed: deserialize snapshot: invalid value: task status 2");
    EXPECT_EQ(text(decode_tasks_state(Bytes{0x01, 0x07, 0x07, 0x01, 0xFF, 0x00, 0x01, 0x02})),
              "encode failed: deserialize snapshot: Tried to parse invalid utf-8");
    EXPECT_EQ(text(decode_memories_state(Bytes{0x01, 0x01, 0x01, 0x00, 0x00, 0x00, 0x01, 0x02, 0x02})),
              "encode failed: deserialize snapshot: invalid value");
    EXPECT_EQ(text(decode_workflow_state(Bytes{0x01, 0x05, 0x01, 0x06, 0x00, 0x00, 0x00, 0x00})),
              "encode failed: deserialize snapshot: invalid value: workflow status 6");
    EXPECT_EQ(text(decode_workflow_state(Bytes{0x01, 0x05, 0x01})),
              "encode failed: deserialize snapshot: Hit the end of buffer, expected more data");
    // Bytes after the state are refused, in the envelope and in the state.
    EXPECT_EQ(text(unwrap_snapshot(Model::Tasks, Bytes{0x00, 0x01, 0x00, 0x09})),
              "encode failed: tasks snapshot unwrap: 1 bytes after the state");
    EXPECT_EQ(text(decode_tasks_state(Bytes{0x00, 0x00})),
              "encode failed: deserialize snapshot: 1 bytes after the state");
}

}  // namespace
