// The tag grammar: parsing into the four variants, printing as the exact inverse (also over random
// texts), the tag order, reserved prefixes and the application-text add/remove rules.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "zere/capability/tags.hpp"

namespace qel::zere::capability {
namespace {

using K = Tag::Kind;

struct ParseCase {
    const char* text;
    K kind;
    TagAxis axis;
    const char* a;  // key, prefix or text
    const char* b;  // value or rest
    TagSeparator sep;
};

TEST(CapabilityTag, ParseTable) {
    constexpr auto H = TagAxis::Hardware, S = TagAxis::Software, D = TagAxis::Devices, F = TagAxis::Dataforts;
    constexpr auto Eq = TagSeparator::Equals, Co = TagSeparator::Colon;
    const ParseCase cases[] = {
        {"gpu", K::Plain, H, "gpu", "", Eq},
        {"hardware", K::Plain, H, "hardware", "", Eq},
        {"Hardware.gpu", K::Plain, H, "Hardware.gpu", "", Eq},
        {"hardware.", K::AxisKey, H, "", "", Eq},
        {"hardware.gpu", K::AxisKey, H, "gpu", "", Eq},
        {"hardware.gpu.vendor=nvidia", K::AxisKeyValue, H, "gpu.vendor", "nvidia", Eq},
        {"software.os:linux=5", K::AxisKeyValue, S, "os", "linux=5", Co},
        {"software.x=a:b", K::AxisKeyValue, S, "x", "a:b", Eq},
        {"devices.=x", K::AxisKeyValue, D, "", "x", Eq},
        {"devices.k=", K::AxisKeyValue, D, "k", "", Eq},
        {"qrpc:echo", K::Plain, H, "qrpc:echo", "", Eq},
        {"nat:cone", K::Plain, H, "nat:cone", "", Eq},
        {"scope:region:eu", K::Reserved, H, "scope:", "region:eu", Eq},
        {"heat:", K::Reserved, H, "heat:", "", Eq},
        {"heat", K::Plain, H, "heat", "", Eq},
        {"dataforts:blob", K::Reserved, H, "dataforts:", "blob", Eq},
        {"dataforts.blob.overflow", K::AxisKey, F, "blob.overflow", "", Eq},
        {"causal:x", K::Reserved, H, "causal:", "x", Eq},
        {"fork-of:abc", K::Reserved, H, "fork-of:", "abc", Eq},
        {"scope", K::Plain, H, "scope", "", Eq},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto t = Tag::parse(c.text);
        ASSERT_TRUE(t.has_value());
        EXPECT_EQ(t->kind(), c.kind);
        if (t->is_axis()) {
            EXPECT_EQ(t->axis(), c.axis);
        }
        EXPECT_EQ(t->key(), c.a);
        EXPECT_EQ(t->value(), c.b);
        if (c.kind == K::AxisKeyValue) {
            EXPECT_EQ(t->separator(), c.sep);
        }
        EXPECT_EQ(t->to_string(), c.text);
    }
}

TEST(CapabilityTag, EmptyAndReservedPrefixErrors) {
    for (auto parse : {&Tag::parse, &Tag::new_user}) {
        auto e = parse("");
        ASSERT_FALSE(e.has_value());
        EXPECT_EQ(e.error().kind, TagError::Kind::Empty);
        EXPECT_EQ(e.error().to_string(), "capability tag must be non-empty");
    }
    auto e = Tag::new_user("scope:region:eu");
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().kind, TagError::Kind::ReservedPrefix);
    EXPECT_EQ(e.error().to_string(),
              "tag scope:region:eu starts with reserved prefix scope:; user code cannot emit reserved-prefix tags");
    for (const char* text : {"causal:", "dataforts:x", "fork-of:y", "heat:z"}) {
        EXPECT_FALSE(Tag::new_user(text).has_value()) << text;
        EXPECT_EQ(Tag::parse(text)->kind(), K::Reserved) << text;
    }
    // Case-sensitive and colon required.
    for (const char* text : {"hardware.gpu", "Scope:x", "scope", "heat", "dataforts.blob"}) {
        EXPECT_TRUE(Tag::new_user(text).has_value()) << text;
    }
}

// Printing is the exact inverse of parsing for any non-empty text, and equal texts give equal tags.
TEST(CapabilityTag, PrintInvertsParseOverRandomTexts) {
    const std::vector<std::string> pieces = {"hardware",
                                             "software",
                                             "devices",
                                             "dataforts",
                                             "scope:",
                                             "heat:",
                                             "causal:",
                                             "fork-of:",
                                             "dataforts:",
                                             ".",
                                             "=",
                                             ":",
                                             "x",
                                             "é",
                                             "",
                                             "Hardware",
                                             "gpu",
                                             "\xff",
                                             std::string(1, '\0'),
                                             "1"};
    std::mt19937 rng(7);
    std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1), len(1, 6);
    for (int i = 0; i < 5000; ++i) {
        std::string text;
        for (size_t n = len(rng); n > 0; --n) text += pieces[pick(rng)];
        if (text.empty()) continue;
        auto t = Tag::parse(text);
        ASSERT_TRUE(t.has_value()) << text;
        ASSERT_EQ(t->to_string(), text);
        auto again = Tag::parse(t->to_string());
        ASSERT_EQ(*again, *t);
        EXPECT_EQ(again->hash(), t->hash());
    }
}

TEST(CapabilityTag, SortOrder) {
    std::vector<Tag> tags;
    for (const char* text : {"software.a", "hardware.z", "hardware.x:1", "hardware.x=1", "plain", "scope:a"}) {
        tags.push_back(*Tag::parse(text));
    }
    std::sort(tags.begin(), tags.end());
    std::vector<std::string> printed;
    for (const auto& t : tags) printed.push_back(t.to_string());
    EXPECT_EQ(printed, (std::vector<std::string>{"hardware.z", "software.a", "hardware.x=1", "hardware.x:1", "scope:a",
                                                 "plain"}));

    // Axis number, not the word's letters; bytes compare unsigned; a prefix sorts first.
    auto lt = [](const char* a, const char* b) { return *Tag::parse(a) < *Tag::parse(b); };
    EXPECT_TRUE(lt("software.a", "devices.a"));
    EXPECT_TRUE(lt("devices.a", "dataforts.a"));
    EXPECT_TRUE(lt("plain", "plain\xc3\xa9"));
    EXPECT_TRUE(lt("a\x7f", "a\xc3"));
    EXPECT_TRUE(lt("hardware.k=a", "hardware.k=b"));
    EXPECT_TRUE(lt("hardware.k=z", "hardware.l=a"));
    EXPECT_TRUE(lt("heat:z", "scope:a"));
    EXPECT_FALSE(lt("hardware.x=1", "hardware.x=1"));
}

TEST(CapabilityTag, TagKeyAndUserTextLists) {
    EXPECT_EQ((TagKey{TagAxis::Hardware, "gpu.vendor"}.to_string()), "hardware.gpu.vendor");

    TagSet set;
    const std::vector<std::string> add = {"hardware.gpu", "", "scope:x"};
    add_user_tags(set, add);
    ASSERT_EQ(set.size(), 1u);
    EXPECT_TRUE(set.contains(*Tag::parse("hardware.gpu")));

    set.insert(*Tag::parse("scope:x"));  // written by the system itself
    const std::vector<std::string> remove = {"scope:x", "hardware.gpu", ""};
    remove_user_tags(set, remove);
    ASSERT_EQ(set.size(), 1u);
    EXPECT_TRUE(set.contains(*Tag::parse("scope:x")));

    // '=' and ':' separators give distinct tags.
    set.insert(*Tag::parse("hardware.x=1"));
    set.insert(*Tag::parse("hardware.x:1"));
    set.insert(*Tag::parse("hardware.x=1"));
    EXPECT_EQ(set.size(), 3u);
}

}  // namespace
}  // namespace qel::zere::capability
