// Task and memory queries: text match (ASCII fast path and full Unicode lower-casing, checked against
// Python's str.lower), inclusive bounds, tags, order and limit.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cortex/query.hpp"
#include "cortex_fixture.hpp"
#include "support/process.hpp"

namespace qel::cortex::test {
namespace {

TasksState tasks_of(std::initializer_list<Task> list) {
    TasksState s;
    for (const Task& t : list) s.tasks.emplace(t.id, t);
    return s;
}

std::vector<uint64_t> sorted(std::vector<uint64_t> v) {
    std::sort(v.begin(), v.end());
    return v;
}

TEST(CortexQuery, TitleMatchTable) {
    struct Row {
        const char* needle;
        const char* title;
        bool match;
    };
    const Row rows[] = {
        {"Ab", "xaBy", true},
        {"Ab", "AB", true},
        {"Ab", "a b", false},
        {"", "anything", true},
        {"", "", true},
        {"abcd", "abc", false},  // ASCII needle longer than the title
        {"\xC3\x89",
         "\xC3\xA9"
         "cole",
         true},  // É -> é matches é
        {"\xC3\x89",
         "\xC3\x89"
         "COLE",
         true},                        // ... and É
        {"\xC3\x89", "ecole", false},  // ... but not a plain e
        {"ss", "STRASSE", true},
        {"ss",
         "stra\xC3\x9F"
         "e",
         false},                                                  // ß is not folded on the ASCII path
        {"\xCE\xA3", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", false},  // Σ -> σ; the title's final Σ lowers to ς
        {"\xCF\x82", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", true},   // ς matches a final Σ
    };
    for (const Row& r : rows) {
        EXPECT_EQ(TextNeedle(r.needle).matches(r.title), r.match) << r.needle << " in " << r.title;
    }
    EXPECT_TRUE(TextNeedle("Ab").is_ascii());
    EXPECT_FALSE(TextNeedle("\xC3\x89").is_ascii());
    EXPECT_EQ(TextNeedle("\xC3\x89").lowered(), "\xC3\xA9");
}

// Full lower-casing agrees with Python's str.lower (full mappings, final sigma).
TEST(CortexQuery, UnicodeLowerMatchesPython) {
    // A hex escape runs on through every hex digit after it, so a row that goes on with one is split
    // into two literals that join.
    // NOLINTBEGIN(bugprone-suspicious-missing-comma)
    const std::vector<std::string> rows = {
        "Hello World",
        "\xC3\x89"
        "COLE \xC3\x80 PARIS",  // ÉCOLE À PARIS
        "STRASSE stra\xC3\x9F"
        "e",                                                  // ß stays ß
        "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3 \xCE\xA3\xCE\x91",  // ΟΔΟΣ ΣΑ: final and non-final sigma
        "\xC4\xB0stanbul",                                    // İ -> i + combining dot
        "\xC7\x85"
        "ungla",                                             // ǅ titlecase digraph
        "\xD0\x9C\xD0\x9E\xD0\xA1\xD0\x9A\xD0\x92\xD0\x90",  // МОСКВА
        "\xE2\x84\xAA"
        "elvin",  // Kelvin sign
    };
    // NOLINTEND(bugprone-suspicious-missing-comma)
    TempDir dir;
    const auto in = dir.path / "rows.txt";
    {
        std::ofstream f(in, std::ios::binary);
        for (const auto& r : rows) f << r << "\n";
    }
    int status = 0;
    const std::string out = qel::test::run_capture(std::string(QEL_PYTHON) +
                                                       " -c \"import sys; d=open(sys.argv[1],encoding='utf-8').read(); "
                                                       "sys.stdout.buffer.write(d.lower().encode('utf-8'))\" '" +
                                                       in.string() + "'",
                                                   &status);
    if (status != 0) GTEST_SKIP() << "python is not available";
    std::istringstream lines(out);
    for (const auto& r : rows) {
        std::string expected;
        ASSERT_TRUE(std::getline(lines, expected));
        EXPECT_EQ(unicode_lower(r), expected) << r;
    }
}

TEST(CortexQuery, TaskFiltersOrderAndLimit) {
    const TasksState s = tasks_of({
        {1, "alpha", TaskStatus::Pending, 5, 9},
        {2, "beta", TaskStatus::Completed, 5, 6},
        {3, "gamma", TaskStatus::Pending, 4, 7},
        {4, "delta", TaskStatus::Pending, 6, 8},
    });
    TasksQuery q;
    q.created_after_ns = 5;
    q.created_before_ns = 5;
    EXPECT_EQ(sorted(ids(evaluate(q, s))), (std::vector<uint64_t>{1, 2}));

    q = {};
    q.status = TaskStatus::Pending;
    q.order_by = OrderBy::IdDesc;
    EXPECT_EQ(ids(evaluate(q, s)), (std::vector<uint64_t>{4, 3, 1}));

    q = {};
    q.order_by = OrderBy::UpdatedAsc;
    q.updated_after_ns = 7;
    EXPECT_EQ(ids(evaluate(q, s)), (std::vector<uint64_t>{3, 4, 1}));

    q.limit = 0;
    EXPECT_TRUE(evaluate(q, s).empty());
    q.limit = 2;
    EXPECT_EQ(ids(evaluate(q, s)), (std::vector<uint64_t>{3, 4}));  // limit after the sort
    q.limit = 99;
    EXPECT_EQ(evaluate(q, s).size(), 3u);

    // Equal keys keep map order: a stable sort of the unordered result.
    q = {};
    const std::vector<uint64_t> map_order = ids(evaluate(q, s));
    q.order_by = OrderBy::CreatedDesc;
    std::vector<uint64_t> expected;
    for (uint64_t created : {6, 5, 4}) {
        for (uint64_t id : map_order) {
            if (s.tasks.at(id).created_ns == created) expected.push_back(id);
        }
    }
    EXPECT_EQ(ids(evaluate(q, s)), expected);
}

TEST(CortexQuery, MemoryFilters) {
    MemoriesState s;
    auto add = [&](uint64_t id, std::vector<std::string> tags, std::string source, bool pinned) {
        s.memories.emplace(id, std::make_shared<const Memory>(
                                   Memory{id, "content", std::move(tags), std::move(source), id, id, pinned}));
    };
    add(1, {"X"}, "", false);
    add(2, {"b", "c", "a"}, "web", true);
    add(3, {"a"}, "web", false);
    add(4, {}, "", false);

    struct Row {
        const char* name;
        MemoriesQuery q;
        std::vector<uint64_t> want;
    };
    std::vector<Row> rows;
    {
        MemoriesQuery q;
        q.tag = "x";
        rows.push_back({"tag is exact", q, {}});
    }
    {
        MemoriesQuery q;
        q.any_tag = {};
        rows.push_back({"empty any_tag", q, {1, 2, 3, 4}});
    }
    {
        MemoriesQuery q;
        q.all_tags = {"a", "b"};
        rows.push_back({"all_tags", q, {2}});
    }
    {
        MemoriesQuery q;
        q.any_tag = {"X", "c"};
        rows.push_back({"any_tag", q, {1, 2}});
    }
    {
        MemoriesQuery q;
        q.source = "";
        rows.push_back({"empty source", q, {1, 4}});
    }
    {
        MemoriesQuery q;
        q.pinned = false;
        rows.push_back({"unpinned", q, {1, 3, 4}});
    }
    {
        MemoriesQuery q;
        q.content_contains = TextNeedle("TENT");
        q.created_after_ns = 2;
        q.order_by = OrderBy::IdDesc;
        rows.push_back({"content and bound", q, {4, 3, 2}});
    }
    for (const Row& r : rows) {
        auto got = ids(evaluate(r.q, s));
        if (!r.q.order_by) got = sorted(got);
        EXPECT_EQ(got, r.want) << r.name;
    }
    // Results share the state's records.
    EXPECT_EQ(evaluate(MemoriesQuery{}, s).front().get(),
              s.memories.at(evaluate(MemoriesQuery{}, s).front()->id).get());
}

TEST(CortexQuery, OrderByNames) {
    for (uint8_t i = 0; i < 6; ++i) {
        const auto o = static_cast<OrderBy>(i);
        EXPECT_EQ(parse_order_by(order_by_name(o)), o);
    }
    EXPECT_FALSE(parse_order_by("id").has_value());
    EXPECT_FALSE(parse_order_by("ID_ASC").has_value());
}

}  // namespace
}  // namespace qel::cortex::test
