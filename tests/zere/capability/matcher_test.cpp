// Tag matchers and strict semantic versions: the version grammar and its total order (pre-release
// below release, build metadata as the last tie-break), every matcher kind over tag lists, axis keys
// and the refusal of regular-expression matchers.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zere/capability/matcher.hpp"

namespace qel::zere::capability {
namespace {

TEST(SemVer, StrictGrammar) {
    struct Case {
        const char* text;
        bool valid;
    };
    const Case cases[] = {
        {"1.2.3", true},
        {"0.0.0", true},
        {"1.0.0-alpha", true},
        {"1.0.0-alpha.1", true},
        {"1.0.0-0.3.7", true},
        {"1.0.0-x.7.z.92", true},
        {"1.0.0-x-y-z.--", true},
        {"1.0.0+20130313144700", true},
        {"1.0.0-beta+exp.sha.5114f85", true},
        {"1.0.0+21AF26D3----117B344092BD", true},
        {"1.0.0+build.01", true},  // build identifiers may have leading zeros
        {"18446744073709551615.0.0", true},
        {"", false},
        {"1.2", false},
        {"1.2.3.4", false},
        {"01.2.3", false},
        {"1.02.3", false},
        {"1.2.03", false},
        {"v1.2.3", false},
        {" 1.2.3", false},
        {"1.2.3 ", false},
        {"1.2.3-", false},
        {"1.2.3+", false},
        {"1.2.3-01", false},
        {"1.2.3-a..b", false},
        {"1.2.3+a..b", false},
        {"1.2.3-a_b", false},
        {"1.2.3+a+b", false},
        {"1.2.3-+b", false},
        {"-1.2.3", false},
        {"a.b.c", false},
        {"18446744073709551616.0.0", false},
    };
    for (const auto& c : cases) {
        auto v = SemVer::parse(c.text);
        EXPECT_EQ(v.has_value(), c.valid) << c.text;
        if (v) {
            EXPECT_EQ(v->to_string(), c.text);
        }
    }
    auto v = SemVer::parse("1.0.0-beta.11+exp.sha");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->major, 1u);
    EXPECT_EQ(v->pre, (std::vector<std::string>{"beta", "11"}));
    EXPECT_EQ(v->build, (std::vector<std::string>{"exp", "sha"}));
}

TEST(SemVer, PrecedenceWithBuildMetadataAsLastTieBreak) {
    // Each strictly below the next.
    const char* chain[] = {
        "1.0.0-alpha", "1.0.0-alpha.1",  "1.0.0-alpha.beta",
        "1.0.0-beta",  "1.0.0-beta.2",   "1.0.0-beta.11",
        "1.0.0-rc.1",  "1.0.0-rc.1+zzz",  // build only breaks the tie
        "1.0.0",       "1.0.0+1",        "1.0.0+2",
        "1.0.0+11",    "1.0.0+a",        "1.0.0+a.b",
        "1.0.0+b",  // numeric below text
        "2.0.0",       "2.1.0",          "2.1.1",
        "9.0.0",       "10.0.0",
    };
    for (size_t i = 0; i + 1 < std::size(chain); ++i) {
        auto a = SemVer::parse(chain[i]);
        auto b = SemVer::parse(chain[i + 1]);
        ASSERT_TRUE(a && b) << chain[i] << " " << chain[i + 1];
        EXPECT_LT(*a, *b) << chain[i] << " < " << chain[i + 1];
        EXPECT_GT(*b, *a);
        EXPECT_NE(*a, *b);
    }
    EXPECT_EQ(*SemVer::parse("2.0.0+build.5"), *SemVer::parse("2.0.0+build.5"));
    EXPECT_NE(*SemVer::parse("2.0.0+build.5"), *SemVer::parse("2.0.0"));
    // Equal values with different spellings stay distinct, so the order is total.
    EXPECT_NE(*SemVer::parse("2.0.0+1"), *SemVer::parse("2.0.0+01"));
    // Numeric identifiers of any length compare by value.
    EXPECT_LT(*SemVer::parse("1.0.0-99999999999999999999"), *SemVer::parse("1.0.0-100000000000000000000"));
}

TEST(AxisKey, ParsesAxisWordAndKeepsTheRest) {
    auto a = parse_axis_key("software.model.0.id");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->first, TagAxis::Software);
    EXPECT_EQ(a->second, "model.0.id");
    auto empty_key = parse_axis_key("dataforts.");
    ASSERT_TRUE(empty_key);
    EXPECT_EQ(empty_key->first, TagAxis::Dataforts);
    EXPECT_EQ(empty_key->second, "");
    EXPECT_FALSE(parse_axis_key("framework.torch"));
    EXPECT_FALSE(parse_axis_key("Software.x"));
    EXPECT_FALSE(parse_axis_key("software"));

    EXPECT_EQ(tag_axis_value("software.x:1.0.0", TagAxis::Software, "x"), "1.0.0");
    EXPECT_EQ(tag_axis_value("software.x=", TagAxis::Software, "x"), "");
    EXPECT_FALSE(tag_axis_value("software.x", TagAxis::Software, "x"));
    EXPECT_FALSE(tag_axis_value("hardware.x=1", TagAxis::Software, "x"));
    EXPECT_FALSE(tag_axis_value("software.xy=1", TagAxis::Software, "x"));
}

TagMatcher exact(std::string v) { return {TagMatcher::Exact{std::move(v)}}; }
TagMatcher prefix(std::string v) { return {TagMatcher::Prefix{std::move(v)}}; }
TagMatcher axis(TagAxis a) { return {TagMatcher::Axis{a}}; }
TagMatcher axis_key(TagAxis a, std::string k) { return {TagMatcher::AxisKey{a, std::move(k)}}; }
TagMatcher range(std::string ak, std::optional<std::string> lo, std::optional<std::string> hi) {
    return {TagMatcher::VersionRange{std::move(ak), std::move(lo), std::move(hi)}};
}

TEST(TagMatcher, MatchesTagListsPerKind) {
    struct Case {
        TagMatcher matcher;
        std::vector<std::string> tags;
        bool expected;
    };
    const std::string torch = "software.framework.torch";
    const Case cases[] = {
        // Text comparison only, no parsing.
        {exact("software.runtime=native"), {"software.runtime=native"}, true},
        {exact("software.runtime=native"), {"software.runtime:native"}, false},
        {exact("software.framework.torch=3.12.1"), {"software.framework.torch:3.12.1"}, false},
        {prefix("software.model"), {"software.models=x"}, true},
        {prefix(""), {"anything"}, true},
        {prefix("hardware."), {"hardwar"}, false},
        // Axis kinds parse the tag.
        {axis(TagAxis::Software), {"software.runtime"}, true},
        {axis(TagAxis::Software), {"software.runtime=native"}, true},
        {axis(TagAxis::Software), {"runtime"}, false},
        {axis(TagAxis::Software), {"scope:subnet-local"}, false},
        {axis(TagAxis::Hardware), {"hardware.gpu"}, true},
        {axis(TagAxis::Hardware), {"hardware.gpu.vendor=nvidia"}, true},
        {axis(TagAxis::Hardware), {"gpu", "scope:region:eu", "software.x"}, false},
        {axis(TagAxis::Dataforts), {"dataforts:blob"}, false},  // reserved prefix, not the axis
        {axis(TagAxis::Dataforts), {"dataforts.blob"}, true},
        {axis_key(TagAxis::Software, "runtime"), {"software.runtime"}, true},
        {axis_key(TagAxis::Software, "runtime"), {"software.runtime:3.1"}, true},
        {axis_key(TagAxis::Software, "framework.torch"), {"software.framework.torch=3.12.1"}, true},
        {axis_key(TagAxis::Software, "framework.torch"), {"software.framework.torch2"}, false},
        {axis_key(TagAxis::Hardware, "runtime"), {"software.runtime"}, false},
        // Version ranges: inclusive bounds, strict versions, either separator.
        {range("software.runtime", "1.2.0", {}), {"software.runtime=1.2.0"}, true},
        {range("software.runtime", "1.2.0", {}), {"software.runtime=1.2.0-rc.1"}, false},
        {range("software.runtime", "1.2.0", {}), {"software.runtime=1.2"}, false},
        {range("software.runtime", "1.2.0", {}), {"software.runtime"}, false},
        {range("software.runtime", "2.0.0", "2.0.0"), {"software.runtime=2.0.0"}, true},
        {range("software.runtime", "2.0.0", "2.0.0"), {"software.runtime=2.0.0+build.5"}, false},
        {range(torch, "3.10.0", "3.12.0"), {torch + "=3.11.4"}, true},
        {range(torch, "3.10.0", "3.12.0"), {torch + "=3.12.0"}, true},
        {range(torch, "3.10.0", "3.12.0"), {torch + "=3.10.0"}, true},
        {range(torch, "3.10.0", "3.12.0"), {torch + "=3.12.1"}, false},
        {range(torch, "3.10.0", "3.12.0"), {torch + "=3.9.9"}, false},
        {range(torch, "3.10.0", "3.12.0"), {torch + "=3.11"}, false},
        {range(torch, "3.10.0", "3.12.0"), {torch + ":3.11.0"}, true},
        {range(torch, "3.12.0", {}), {torch + "=3.12.0-rc.1"}, false},
        {range(torch, "3.10.0", "3.12.0"), {"hardware.framework.torch=3.11.0", torch + "2=3.11.0"}, false},
        // A bound that is not a version is no bound.
        {range(torch, "not-a-version", "3.12.0"), {torch + "=0.0.1"}, true},
        {range(torch, {}, "v3"), {torch + "=99.0.0"}, true},
        // Malformed axis keys match nothing.
        {range("runtime", {}, {}), {"runtime=1.0.0", "software.runtime=1.0.0"}, false},
        {range("framework.torch", {}, {}), {torch + "=1.0.0"}, false},
        {range("gpu.count", {}, {}), {"gpu.count=1.0.0"}, false},
        // One satisfying tag is enough, wherever it stands.
        {range("software.runtime", "1.0.0", {}), {"gpu", "software.runtime=x", "software.runtime=1.3.0"}, true},
        {exact("b"), {"a", "b", "c"}, true},
    };
    for (const auto& c : cases) {
        auto compiled = c.matcher.compile();
        ASSERT_TRUE(compiled) << c.matcher.describe();
        EXPECT_EQ(compiled->matches_any(c.tags), c.expected)
            << c.matcher.describe() << " over " << (c.tags.empty() ? "" : c.tags.front());
        // No kind is ever satisfied by an empty list.
        EXPECT_FALSE(compiled->matches_any(std::vector<std::string>{})) << c.matcher.describe();
    }
    EXPECT_EQ(range("runtime", {}, {}).compile()->kind(), CompiledTagMatcher::Kind::NeverMatches);
    auto bad_min = range(torch, "1.0", "2.0.0").compile();
    EXPECT_FALSE(bad_min->min());
    EXPECT_EQ(bad_min->max(), SemVer::parse("2.0.0"));
}

TEST(TagMatcher, RegexIsRefusedAtCompilation) {
    TagMatcher m{TagMatcher::Regex{"^gpu\"x"}};
    auto compiled = m.compile();
    ASSERT_FALSE(compiled);
    EXPECT_EQ(compiled.error().kind, TagMatcherError::Kind::InvalidQuery);
    const std::string text = compiled.error().to_string();
    EXPECT_TRUE(text.starts_with("invalid query: ")) << text;
    EXPECT_NE(text.find("TagMatcher::Regex { pattern: \"^gpu\\\"x\" }"), std::string::npos) << text;
    EXPECT_NE(text.find("regular-expression matching is not available"), std::string::npos) << text;
    EXPECT_NE(text.find("Exact / Prefix / Axis / AxisKey / VersionRange"), std::string::npos) << text;
}

}  // namespace
}  // namespace qel::zere::capability
