// The workflow fold: lifecycle transitions, saturation, lineage, subtrees and deletes.

#include "cortex/events.hpp"
#include "cortex/workflow/state.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

using namespace qel::cortex;
using namespace qel::cortex::workflow;
using S = WorkflowStatus;
using Bytes = std::vector<uint8_t>;

WorkflowState fold_all(const std::vector<workflow::Event>& events) {
    WorkflowState s;
    uint64_t seq = 0;
    for (const auto& e : events) {
        auto r = fold_workflow(s, seq, encode_record(e, 3, seq));
        EXPECT_TRUE(r.has_value()) << r.error().to_string();
        ++seq;
    }
    return s;
}

TEST(CortexWorkflowFold, LifecycleTable) {
    struct Case {
        const char* name;
        std::vector<workflow::Event> events;
        std::optional<WorkflowTaskState> expected;  // of id 1
    };
    const std::vector<Case> cases = {
        {"submit", {Submit{1}}, WorkflowTaskState{0, S::Submitted, 0}},
        {"start", {Submit{1}, Transition{1, S::Running}}, WorkflowTaskState{0, S::Running, 0}},
        {"same status again",
         {Submit{1}, Transition{1, S::Waiting}, Transition{1, S::Waiting}},
         WorkflowTaskState{0, S::Waiting, 0}},
        {"back to submitted",
         {Submit{1}, Transition{1, S::Blocked}, Transition{1, S::Submitted}},
         WorkflowTaskState{0, S::Submitted, 0}},
        {"done is terminal",
         {Submit{1}, Transition{1, S::Done}, Transition{1, S::Running}},
         WorkflowTaskState{0, S::Done, 0}},
        {"failed is terminal for transitions",
         {Submit{1}, Transition{1, S::Failed}, Transition{1, S::Running}},
         WorkflowTaskState{0, S::Failed, 0}},
        {"retry puts failed back to running",
         {Submit{1}, Transition{1, S::Failed}, Retry{1}, Retry{1}},
         WorkflowTaskState{0, S::Running, 2}},
        {"retry of done does nothing", {Submit{1}, Transition{1, S::Done}, Retry{1}}, WorkflowTaskState{0, S::Done, 0}},
        {"advance resets attempts, keeps status",
         {Submit{1}, Retry{1}, Advance{1}, Advance{1}},
         WorkflowTaskState{2, S::Running, 0}},
        {"advance of a done task", {Submit{1}, Transition{1, S::Done}, Advance{1}}, WorkflowTaskState{1, S::Done, 0}},
        {"submit resets a finished task",
         {Submit{1}, Advance{1}, Transition{1, S::Done}, Submit{1}},
         WorkflowTaskState{0, S::Submitted, 0}},
        {"unknown ids", {Transition{1, S::Running}, Advance{1}, Retry{1}}, std::nullopt},
        {"delete", {Submit{1}, Delete{1}}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fold_all(c.events).get(1), c.expected) << c.name;
    }
}

TEST(CortexWorkflowFold, CountersSaturate) {
    WorkflowState s = fold_all({Submit{1}});
    const uint32_t max = std::numeric_limits<uint32_t>::max();
    s.records[1].step = max - 1;
    s.records[1].attempts = max - 1;
    for (int i = 0; i < 3; ++i) {
        s.apply(Retry{1});
    }
    EXPECT_EQ(s.records[1].attempts, max);
    for (int i = 0; i < 3; ++i) s.apply(Advance{1});
    EXPECT_EQ(s.records[1].step, max);
    EXPECT_EQ(s.records[1].attempts, 0u);
}

TEST(CortexWorkflowFold, CancelRequests) {
    WorkflowState s = fold_all({RequestCancel{7}, RequestCancel{1}, Submit{1}});
    EXPECT_TRUE(s.is_cancel_requested(7));  // no record needed
    EXPECT_FALSE(s.get(7).has_value());
    EXPECT_FALSE(s.is_cancel_requested(1));  // a submit clears it
}

TEST(CortexWorkflowFold, LineageAndSubtrees) {
    // 1 -> {2, 3}, 2 -> {4}; a duplicate link is kept once.
    WorkflowState s =
        fold_all({Submit{1}, Submit{2}, Submit{3}, Submit{4}, Link{1, 2}, Link{1, 3}, Link{2, 4}, Link{1, 2}});
    EXPECT_EQ(s.subtree(1), (std::vector<uint64_t>{1, 2, 3, 4}));
    EXPECT_EQ(s.subtree(9), (std::vector<uint64_t>{9}));
    EXPECT_EQ(s.children.at(1), (std::vector<uint64_t>{2, 3}));

    // Relinking moves parent_of; the earlier parent's list keeps the child.
    s.apply(Link{3, 4});
    EXPECT_EQ(s.parent_of.at(4), 3u);
    EXPECT_EQ(s.children.at(2), (std::vector<uint64_t>{4}));

    // The root is not marked visited: a cycle lists it again.
    WorkflowState cyc = fold_all({Link{1, 2}, Link{2, 1}});
    EXPECT_EQ(cyc.subtree(1), (std::vector<uint64_t>{1, 2, 1}));
}

TEST(CortexWorkflowFold, DeleteRemovesTheSubtree) {
    WorkflowState s = fold_all(
        {Submit{1}, Submit{2}, Submit{3}, Submit{5}, Link{1, 2}, Link{2, 3}, RequestCancel{3}, Link{1, 5}, Delete{2}});
    EXPECT_EQ(s.records.size(), 2u);
    EXPECT_TRUE(s.get(1).has_value());
    EXPECT_TRUE(s.get(5).has_value());
    EXPECT_FALSE(s.is_cancel_requested(3));
    EXPECT_EQ(s.children.at(1), (std::vector<uint64_t>{5}));
    EXPECT_FALSE(s.children.contains(2));
    EXPECT_FALSE(s.parent_of.contains(2));
    EXPECT_FALSE(s.parent_of.contains(3));

    // The parent's list stays, empty, when its only child goes.
    s.apply(Delete{5});
    ASSERT_TRUE(s.children.contains(1));
    EXPECT_TRUE(s.children.at(1).empty());
}

TEST(CortexWorkflowFold, StatusCountsAndRefusedRecords) {
    WorkflowState s = fold_all({Submit{1}, Submit{2}, Submit{3}, Submit{4}, Transition{2, S::Running},
                                Transition{3, S::Done}, Transition{4, S::Failed}});
    EXPECT_EQ(s.status_counts(), (WorkflowStatusCounts{1, 1, 0, 0, 1, 1}));

    // A transition to status 6 is refused whole.
    RecordBuilder b(2, 3, 99);
    b.writer().put_u64(1);
    b.writer().put_u32(6);
    auto r = fold_workflow(s, 99, b.finish());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "decode failed: invalid value: workflow status 6");
    EXPECT_EQ(s.get(1), (WorkflowTaskState{0, S::Submitted, 0}));
}

}  // namespace
