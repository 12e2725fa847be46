// InlineText, the text a task keeps its title in: inside the value up to its limit, on the heap past it;
// copies, moves and assignments across the limit keep the bytes.

#include "cortex/inline_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using qel::cortex::InlineText;

TEST(CortexInlineText, CopiesMovesAndAssignmentsKeepTheText) {
    const std::vector<std::string> texts = {
        "",
        "a",
        std::string(InlineText::kInline, 'i'),
        std::string(InlineText::kInline + 1, 'h'),
        std::string(1000, 'l'),
        std::string("nul\0inside", 10),
        "h\xc3\xa9llo w\xc3\xb6rld",
    };
    for (const auto& a : texts) {
        for (const auto& b : texts) {
            InlineText t(a);
            ASSERT_EQ(t.view(), a);
            ASSERT_EQ(t.size(), a.size());
            InlineText copy = t;
            t = b;  // assigned over, across the limit either way
            EXPECT_EQ(t.view(), b);
            EXPECT_EQ(copy.view(), a) << "a copy shares nothing with its source";
            InlineText moved = std::move(t);
            EXPECT_EQ(moved.view(), b);
            EXPECT_TRUE(t.empty());  // NOLINT(bugprone-use-after-move): a moved-from text is empty and usable
            t = copy;
            EXPECT_EQ(t, copy);
            moved = std::move(copy);
            EXPECT_EQ(moved.view(), a);
            EXPECT_EQ(moved == t, true);
            EXPECT_EQ(moved == std::string(a + "x"), false);
        }
    }
}

TEST(CortexInlineText, AssignFromItsOwnBytes) {
    for (const std::size_t n : {std::size_t{10}, InlineText::kInline, InlineText::kInline + 20}) {
        InlineText t(std::string(n, 'x') + "tail");
        const std::string_view tail = t.view().substr(n);
        t.assign(tail);  // overlapping source: the tail moves to the front
        EXPECT_EQ(t, "tail");
        t = t.view();
        EXPECT_EQ(t, "tail");
    }
}

}  // namespace
