// The memories fold: the event table and copy-on-write of shared records.

#include "cortex/events.hpp"
#include "cortex/memories/state.hpp"

#include <gtest/gtest.h>

#include <map>

namespace {

using namespace qel::cortex;
using Bytes = std::vector<uint8_t>;

std::map<uint64_t, Memory> values(const MemoriesState& s) {
    std::map<uint64_t, Memory> out;
    for (const auto& [id, m] : s.memories) out.emplace(id, *m);
    return out;
}

void fold_all(MemoriesState& s, const std::vector<memories::Event>& events) {
    uint64_t seq = 0;
    for (const auto& e : events) {
        auto r = fold_memories(s, seq, encode_record(e, 1, seq));
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        ++seq;
    }
}

TEST(CortexMemoriesFold, EventTable) {
    using memories::Delete, memories::Pin, memories::Retag, memories::Store, memories::Unpin;
    struct Case {
        const char* name;
        std::vector<memories::Event> events;
        std::map<uint64_t, Memory> expected;
    };
    const std::vector<Case> cases = {
        {"store", {Store{1, "c", {"a", "a"}, "s", 10}}, {{1, Memory{1, "c", {"a", "a"}, "s", 10, 10, false}}}},
        {"store again keeps created and pinned",
         {Store{1, "c", {"a"}, "s", 10}, Pin{1, 11}, Store{1, "d", {"b"}, "", 20}},
         {{1, Memory{1, "d", {"b"}, "", 10, 20, true}}}},
        {"retag, empty list clears",
         {Store{1, "c", {"a"}, "s", 10}, Retag{1, {}, 12}},
         {{1, Memory{1, "c", {}, "s", 10, 12, false}}}},
        {"pin twice, then unpin",
         {Store{1, "c", {}, "", 10}, Pin{1, 11}, Pin{1, 12}, Unpin{1, 13}},
         {{1, Memory{1, "c", {}, "", 10, 13, false}}}},
        {"unknown ids", {Retag{5, {"x"}, 1}, Pin{5, 1}, Unpin{5, 1}, Delete{5}}, {}},
        {"delete",
         {Store{1, "c", {}, "", 10}, Store{2, "d", {}, "", 11}, Delete{1}},
         {{2, Memory{2, "d", {}, "", 11, 11, false}}}},
    };
    for (const auto& c : cases) {
        MemoriesState s;
        fold_all(s, c.events);
        EXPECT_EQ(values(s), c.expected) << c.name;
    }
}

TEST(CortexMemoriesFold, HeldRecordsKeepTheirValues) {
    MemoriesState s;
    fold_all(s, {memories::Store{1, "c", {"old"}, "s", 10}});
    const MemoryRef held = s.memories.at(1);  // as a query result holds it

    fold_all(s, {memories::Retag{1, {"new"}, 20}});
    EXPECT_EQ(held->tags, std::vector<std::string>{"old"});
    EXPECT_EQ(s.memories.at(1)->tags, std::vector<std::string>{"new"});
    EXPECT_NE(held.get(), s.memories.at(1).get());

    fold_all(s, {memories::Delete{1}});
    EXPECT_TRUE(s.memories.empty());
    EXPECT_EQ(held->content, "c");

    // A refused record changes nothing.
    fold_all(s, {memories::Store{2, "x", {}, "", 1}});
    RecordBuilder b(18, 1, 9);  // a pin whose body ends after the id
    b.writer().put_u64(2);
    const Bytes bad = b.finish();
    auto r = fold_memories(s, 9, bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "decode failed: Hit the end of buffer, expected more data");
    EXPECT_FALSE(s.memories.at(2)->pinned);
}

}  // namespace
