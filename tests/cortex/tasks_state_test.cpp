// The tasks fold: what each event does to the state, applied through the record check.

#include "cortex/events.hpp"
#include "cortex/tasks/state.hpp"

#include <gtest/gtest.h>

#include <map>

namespace {

using namespace qel::cortex;
using Bytes = std::vector<uint8_t>;

std::map<uint64_t, Task> sorted(const TasksState& s) { return {s.tasks.begin(), s.tasks.end()}; }

struct FoldCase {
    const char* name;
    std::vector<tasks::Event> events;
    std::map<uint64_t, Task> expected;
};

TEST(CortexTasksFold, EventTable) {
    const auto P = TaskStatus::Pending;
    const auto C = TaskStatus::Completed;
    // A stored title is kept inside the task up to InlineText::kInline bytes, on the heap past it.
    const std::string at_limit(InlineText::kInline, 'a');
    const std::string past_limit(InlineText::kInline + 1, 'b');
    const std::string long_title(300, 'c');
    const std::vector<FoldCase> cases = {
        {"create", {tasks::Create{1, "a", 10}}, {{1, Task{1, "a", P, 10, 10}}}},
        {"create replaces whole",
         {tasks::Create{1, "a", 10}, tasks::Complete{1, 20}, tasks::Create{1, "b", 30}},
         {{1, Task{1, "b", P, 30, 30}}}},
        {"rename keeps created and status",
         {tasks::Create{1, "a", 10}, tasks::Complete{1, 15}, tasks::Rename{1, "z", 20}},
         {{1, Task{1, "z", C, 10, 20}}}},
        {"rename of an unknown id", {tasks::Rename{9, "z", 20}}, {}},
        {"renames to a longer, then a shorter title",
         {tasks::Create{1, "a", 10}, tasks::Rename{1, "a title longer than any short string", 11},
          tasks::Rename{1, "s", 12}},
         {{1, Task{1, "s", P, 10, 12}}}},
        {"titles across the inline limit",
         {tasks::Create{1, at_limit, 10}, tasks::Rename{1, past_limit, 11}, tasks::Rename{1, long_title, 12},
          tasks::Rename{1, "s", 13}, tasks::Rename{1, past_limit, 14}},
         {{1, Task{1, past_limit, P, 10, 14}}}},
        {"complete twice moves updated",
         {tasks::Create{1, "a", 10}, tasks::Complete{1, 20}, tasks::Complete{1, 25}},
         {{1, Task{1, "a", C, 10, 25}}}},
        {"complete of an unknown id", {tasks::Complete{9, 20}}, {}},
        {"delete",
         {tasks::Create{1, "a", 10}, tasks::Create{2, "b", 11}, tasks::Delete{1}},
         {{2, Task{2, "b", P, 11, 11}}}},
        {"delete of an absent id", {tasks::Delete{3}}, {}},
        {"events after delete", {tasks::Create{1, "a", 10}, tasks::Delete{1}, tasks::Rename{1, "x", 12}}, {}},
    };
    for (const auto& c : cases) {
        // The fold reads each record in place; applying the decoded events must give the same state.
        TasksState s;
        TasksState decoded;
        uint64_t seq = 0;
        for (const auto& e : c.events) {
            const Bytes rec = encode_record(e, 0xAB, seq);
            auto r = fold_tasks(s, seq++, rec);
            ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().to_string();
            decoded.apply(e);
        }
        EXPECT_EQ(sorted(s), c.expected) << c.name;
        EXPECT_EQ(sorted(decoded), c.expected) << c.name;
    }
}

TEST(CortexTasksFold, RefusedAndSkippedRecordsChangeNothing) {
    TasksState s;
    ASSERT_TRUE(fold_tasks(s, 0, encode_record(tasks::Event{tasks::Create{1, "a", 10}}, 1, 0)).has_value());
    const auto before = sorted(s);

    // A create whose title ends early: refused before anything is applied.
    Bytes truncated = encode_record(tasks::Event{tasks::Create{2, "abcdef", 10}}, 1, 1);
    truncated.resize(truncated.size() - 3);
    // A rename whose checksum no longer matches.
    Bytes corrupted = encode_record(tasks::Event{tasks::Rename{1, "x", 11}}, 1, 2);
    corrupted.back() ^= 0x01;
    // A memories store in the tasks channel: skipped.
    const Bytes foreign = encode_record(memories::Event{memories::Delete{1}}, 1, 3);

    auto r1 = fold_tasks(s, 1, truncated);
    ASSERT_FALSE(r1.has_value());
    EXPECT_EQ(r1.error().kind, qel::redex::RedexError::Kind::Decode);
    EXPECT_FALSE(fold_tasks(s, 2, corrupted).has_value());
    EXPECT_TRUE(fold_tasks(s, 3, foreign).has_value());
    EXPECT_FALSE(fold_tasks(s, 4, Bytes(10, 0)).has_value());
    EXPECT_EQ(sorted(s), before);
}

}  // namespace
