// The four query documents of the capability fold: both written forms of the matcher, grouping and
// aggregation unions, the capacity query, and every refusal with the position it reports.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zere/folds/query_documents.hpp"

namespace qel::zere::folds {
namespace {

using capability::TagAxis;

template <class T>
T read_ok(const Result<T, TextError>& r, const std::string& text) {
    EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().message);
    return r ? *r : T{};
}

TEST(QueryDocuments, MatchersInBothForms) {
    struct Case {
        std::string text;
        TagMatcher::Variant expected;
    };
    const std::vector<Case> cases = {
        {R"({"kind":"exact","value":"software.framework.torch=3.12.1"})",
         TagMatcher::Exact{"software.framework.torch=3.12.1"}},
        {R"({"value":"hardware.gpu","kind":"prefix"})", TagMatcher::Prefix{"hardware.gpu"}},
        {R"({"axis":"software","kind":"axis"})", TagMatcher::Axis{TagAxis::Software}},
        {R"({"kind":"axis","axis":3})", TagMatcher::Axis{TagAxis::Dataforts}},
        {R"({"kind":"axis","axis":-0})", TagMatcher::Axis{TagAxis::Hardware}},
        {R"({"kind":"axis_key","axis":"software","key":"framework.torch","extra":[1,{"a":null}]})",
         TagMatcher::AxisKey{TagAxis::Software, "framework.torch"}},
        {R"({"kind":"regex","pattern":"^gpu"})", TagMatcher::Regex{"^gpu"}},
        {R"({"kind":"version_range","axis_key":"software.framework.torch"})",
         TagMatcher::VersionRange{"software.framework.torch", std::nullopt, std::nullopt}},
        {R"({"kind":"version_range","axis_key":"software.framework.torch","min":null,"max":"3.12.0"})",
         TagMatcher::VersionRange{"software.framework.torch", std::nullopt, "3.12.0"}},
        {R"(["axis_key","software","framework.torch"])", TagMatcher::AxisKey{TagAxis::Software, "framework.torch"}},
        {R"(["version_range","software.x","1.0.0",null])",
         TagMatcher::VersionRange{"software.x", "1.0.0", std::nullopt}},
        {R"(["axis",1])", TagMatcher::Axis{TagAxis::Software}},
        {" {\"kind\":\"exact\",\"value\":\"a\\u00e9\\ud83d\\ude00\\n\"} \n\t\r",
         TagMatcher::Exact{"a\xc3\xa9\xf0\x9f\x98\x80\n"}},
    };
    for (const auto& c : cases) {
        const TagMatcher m = read_ok(read_tag_matcher(c.text), c.text);
        EXPECT_EQ(m.kind, c.expected) << c.text;
    }
}

TEST(QueryDocuments, GroupingsAndAggregations) {
    struct GroupCase {
        std::string text;
        GroupBy::Variant expected;
    };
    const std::vector<GroupCase> groups = {
        {R"({"kind":"class"})", GroupBy::Class{}},
        {R"({"kind":"state","prefix":"x"})", GroupBy::State{}},
        {R"(["region"])", GroupBy::Region{}},
        {R"({"kind":"publisher"})", GroupBy::Publisher{}},
        {R"({"kind":"tag_stem","prefix":"hardware.gpu"})", GroupBy::TagStem{"hardware.gpu"}},
        {R"(["tag_value","devices","camera.kind"])", GroupBy::TagValue{TagAxis::Devices, "camera.kind"}},
    };
    for (const auto& c : groups) EXPECT_EQ(read_ok(read_group_by(c.text), c.text).kind, c.expected) << c.text;

    struct AggCase {
        std::string text;
        Aggregation::Variant expected;
    };
    const std::vector<AggCase> aggs = {
        {R"({"kind":"count","axis":"software"})", Aggregation::Count{}},
        {R"(["distinct_publishers"])", Aggregation::DistinctPublishers{}},
        {R"({"key":"gpu.vendor","axis":0,"kind":"distinct_values"})",
         Aggregation::DistinctValues{TagAxis::Hardware, "gpu.vendor"}},
        {R"({"kind":"sum_numeric_tag","axis_key":"hardware.memory_gb"})",
         Aggregation::SumNumericTag{"hardware.memory_gb"}},
        {R"(["min_numeric_tag","memory_gb"])", Aggregation::MinNumericTag{"memory_gb"}},
        {R"({"kind":"max_numeric_tag","axis_key":""})", Aggregation::MaxNumericTag{""}},
    };
    for (const auto& c : aggs) EXPECT_EQ(read_ok(read_aggregation(c.text), c.text).kind, c.expected) << c.text;
}

TEST(QueryDocuments, CapacityQueries) {
    const CapacityQuery minimal =
        read_ok(read_capacity_query(R"({"group_by":{"kind":"region"},"limit":0})"), "minimal");
    EXPECT_EQ(minimal.matcher, std::nullopt);
    EXPECT_EQ(minimal.group_by.kind, GroupBy::Variant(GroupBy::Region{}));
    EXPECT_EQ(minimal.max_rtt_ms, std::nullopt);
    EXPECT_EQ(minimal.sum_axis_key, std::nullopt);
    EXPECT_EQ(minimal.limit, 0u);

    const std::string full =
        R"({"limit":18446744073709551615,"max_rtt_ms":4294967295,"matcher":{"kind":"axis","axis":"hardware"},)"
        R"("sum_axis_key":"hardware.gpu_count","group_by":["tag_value","hardware","gpu.vendor"],"other":1})";
    const CapacityQuery q = read_ok(read_capacity_query(full), full);
    ASSERT_TRUE(q.matcher.has_value());
    EXPECT_EQ(q.matcher->kind, TagMatcher::Variant(TagMatcher::Axis{TagAxis::Hardware}));
    EXPECT_EQ(q.group_by.kind, GroupBy::Variant(GroupBy::TagValue{TagAxis::Hardware, "gpu.vendor"}));
    EXPECT_EQ(q.max_rtt_ms, 4294967295u);
    EXPECT_EQ(q.sum_axis_key, "hardware.gpu_count");
    EXPECT_EQ(q.limit, UINT64_MAX);

    const std::string nulls =
        R"({"matcher":null,"group_by":{"kind":"state"},"max_rtt_ms":null,"sum_axis_key":null,"limit":3})";
    EXPECT_EQ(read_ok(read_capacity_query(nulls), nulls).limit, 3u);
    const std::string array = R"([null,["publisher"],0,"software.x",1])";
    const CapacityQuery a = read_ok(read_capacity_query(array), array);
    EXPECT_EQ(a.max_rtt_ms, 0u);
    EXPECT_EQ(a.sum_axis_key, "software.x");
    EXPECT_EQ(a.limit, 1u);
}

// Every refusal names what went wrong and where reading stopped.
TEST(QueryDocuments, RefusalsWithTheirPosition) {
    enum Doc { Matcher, Group, Agg, Capacity };
    struct Case {
        Doc doc;
        std::string text;
        std::string message;
    };
    const std::vector<Case> cases = {
        {Matcher, R"({"kind":"version_range","min":"1.0.0"})", "missing field `axis_key` at line 1 column 38"},
        {Matcher, R"({"kind":"axis","axis":"Hardware"})",
         "unknown variant `Hardware`, expected one of `hardware`, `software`, `devices`, `dataforts` at line 1 "
         "column 32"},
        {Matcher, R"({"kind":"axis","axis":4})",
         "invalid value: integer `4`, expected variant index 0 <= i < 4 at line 1 column 23"},
        {Matcher, R"({"kind":"axis","axis":true})",
         "invalid type: boolean `true`, expected variant identifier at line 1 column 26"},
        {Matcher, R"({"kind":"Exact","value":"a"})",
         "unknown variant `Exact`, expected one of `exact`, `prefix`, `axis`, `axis_key`, `regex`, `version_range` "
         "at line 1 column 15"},
        {Matcher, R"({"kind":"axisKey","axis":"software","key":"k"})",
         "unknown variant `axisKey`, expected one of "
         "`exact`, `prefix`, `axis`, `axis_key`, `regex`, `version_range` at line 1 column 17"},
        {Matcher, R"({"value":"a"})", "missing field `kind` at line 1 column 13"},
        {Matcher, R"({"kind":"exact","kind":"prefix","value":"a"})", "duplicate field `kind` at line 1 column 22"},
        {Matcher, R"({"kind":"exact","value":"a","value":"b"})", "duplicate field `value` at line 1 column 35"},
        {Matcher, R"({"kind":"exact","value":7})", "invalid type: integer `7`, expected a string at line 1 column 25"},
        {Matcher, R"({"kind":"exact","value":null})", "invalid type: null, expected a string at line 1 column 28"},
        {Matcher, R"({"kind":"version_range","axis_key":"a","max":1.5})",
         "invalid type: floating point `1.5`, expected a string at line 1 column 48"},
        {Matcher, R"(["axis_key","software"])",
         "invalid length 1, expected struct variant TagMatcher::AxisKey with 2 elements at line 1 column 23"},
        {Matcher, R"(["exact","a","b"])",
         "invalid length 2, expected struct variant TagMatcher::Exact with 1 element at line 1 column 17"},
        {Matcher, R"([])", "invalid length 0, expected internally tagged enum TagMatcher at line 1 column 2"},
        {Matcher, R"("exact")",
         "invalid type: string \"exact\", expected internally tagged enum TagMatcher at line 1 column 7"},
        {Matcher, "null", "invalid type: null, expected internally tagged enum TagMatcher at line 1 column 4"},
        {Matcher, R"({"kind":"exact","value":"a"} {"kind":"exact","value":"b"})",
         "trailing characters at line 1 column 30"},
        {Matcher, "{\"kind\":\"exact\",\n\"value\":\"a\"}\nx", "trailing characters at line 3 column 1"},
        {Matcher, "", "EOF while parsing a value at line 1 column 0"},
        {Matcher, "  \n ", "EOF while parsing a value at line 2 column 1"},
        {Matcher, R"({"kind":"exact","value":"a")", "EOF while parsing an object at line 1 column 27"},
        {Matcher, R"({"kind":"exact","value":"a)", "EOF while parsing a string at line 1 column 26"},
        {Matcher, R"({"kind":"exact",})", "trailing comma at line 1 column 17"},
        {Matcher, R"({"kind" "exact"})", "expected `:` at line 1 column 9"},
        {Matcher, R"({kind:"exact"})", "key must be a string at line 1 column 2"},
        {Matcher, R"({"kind":"exact","value":"a\q"})", "invalid escape at line 1 column 28"},
        {Matcher, R"({"kind":"exact","value":"\ud800"})", "lone leading surrogate in hex escape at line 1 column 31"},
        {Matcher, "{\"kind\":\"exact\",\"value\":\"\x01\"}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 26"},
        {Matcher, "{\"kind\":\"exact\",\"value\":\"\xff\"}", "invalid UTF-8 in string at line 1 column 26"},
        {Matcher, R"({"kind":"exact","value":01})", "expected `,` or `}` at line 1 column 26"},
        {Matcher, R"({"kind":nul})", "expected ident at line 1 column 12"},
        {Group, R"({"kind":"tag_value","axis":"hardware"})", "missing field `key` at line 1 column 38"},
        {Group, R"({"kind":"tag_stem"})", "missing field `prefix` at line 1 column 19"},
        {Group, R"(["class","x"])", "invalid length 1, expected unit variant GroupBy::Class at line 1 column 13"},
        {Agg, R"({"kind":"sum"})",
         "unknown variant `sum`, expected one of `count`, `distinct_publishers`, `distinct_values`, "
         "`sum_numeric_tag`, `min_numeric_tag`, `max_numeric_tag` at line 1 column 13"},
        {Agg, R"({"kind":["count"]})", "invalid type: sequence, expected variant identifier at line 1 column 17"},
        {Capacity, R"({"group_by":{"kind":"region"}})", "missing field `limit` at line 1 column 30"},
        {Capacity, R"({"limit":1})", "missing field `group_by` at line 1 column 11"},
        {Capacity, R"({"group_by":{"kind":"region"},"limit":null})",
         "invalid type: null, expected u64 at line 1 column 42"},
        {Capacity, R"({"group_by":{"kind":"region"},"limit":-1})",
         "invalid value: integer `-1`, expected u64 at line 1 column 40"},
        {Capacity, R"({"group_by":{"kind":"region"},"limit":2.5})",
         "invalid type: floating point `2.5`, expected u64 at line 1 column 41"},
        {Capacity, R"({"group_by":{"kind":"region"},"limit":18446744073709551616})",
         "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 58"},
        {Capacity, R"({"group_by":{"kind":"region"},"limit":0,"max_rtt_ms":4294967296})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 63"},
        {Capacity, R"({"group_by":{"kind":"region"},"limit":0,"limit":1})",
         "duplicate field `limit` at line 1 column 47"},
        {Capacity, R"({"group_by":null,"limit":0})",
         "invalid type: null, expected internally tagged enum GroupBy at line 1 column 16"},
        {Capacity, R"({"group_by":{"kind":"region"},"limit":0,"matcher":{"kind":"exact"}})",
         "missing field `value` at line 1 column 66"},
        {Capacity, R"([null,{"kind":"region"},null,null])",
         "invalid length 4, expected struct CapacityQuery with 5 elements at line 1 column 34"},
        {Capacity, R"("q")", "invalid type: string \"q\", expected struct CapacityQuery at line 1 column 3"},
    };
    for (const auto& c : cases) {
        std::string got;
        switch (c.doc) {
            case Matcher: got = read_tag_matcher(c.text) ? "read" : read_tag_matcher(c.text).error().message; break;
            case Group: got = read_group_by(c.text) ? "read" : read_group_by(c.text).error().message; break;
            case Agg: got = read_aggregation(c.text) ? "read" : read_aggregation(c.text).error().message; break;
            case Capacity:
                got = read_capacity_query(c.text) ? "read" : read_capacity_query(c.text).error().message;
                break;
        }
        EXPECT_EQ(got, c.message) << c.text;
    }
}

// Hostile text is refused or read without building a tree in proportion to its size or depth.
TEST(QueryDocuments, HostileText) {
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    auto r = read_tag_matcher(deep);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "recursion limit exceeded at line 1 column 128");

    // 127 levels are read (and refused only for what they are).
    const std::string ok_depth =
        "{\"kind\":\"exact\",\"value\":\"v\",\"x\":" + std::string(125, '[') + std::string(125, ']') + "}";
    EXPECT_TRUE(read_tag_matcher(ok_depth).has_value());

    // A long array of ignored members and a long first-level array: read, their length counted.
    std::string wide = R"({"kind":"count","pad":[)";
    for (int i = 0; i < 200000; ++i) wide += "1,";
    wide += "1]}";
    EXPECT_TRUE(read_aggregation(wide).has_value());
    std::string long_array = R"(["count")";
    for (int i = 0; i < 100000; ++i) long_array += ",0";
    long_array += "]";
    auto l = read_aggregation(long_array);
    ASSERT_FALSE(l.has_value());
    EXPECT_TRUE(l.error().message.starts_with("invalid length 100000, expected unit variant Aggregation::Count"))
        << l.error().message;

    // Many repeated names: the second one is the refusal.
    std::string repeated = R"({"kind":"count")";
    for (int i = 0; i < 10000; ++i) repeated += R"(,"kind":"count")";
    repeated += "}";
    auto d = read_aggregation(repeated);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().message, "duplicate field `kind` at line 1 column 22");
}

// Every refusal of each document, word for word with its position: one case per message (scanner
// faults and the documents' own), taken from truncated and mutated documents.
TEST(QueryDocuments, RefusalsExactly) {
    enum class Doc { Matcher, GroupBy, Aggregation, CapacityQuery };
    struct Case {
        Doc doc;
        std::string text;
        const char* message;
    };
    const std::vector<Case> cases = {
        {Doc::Matcher, "", "EOF while parsing a value at line 1 column 0"},
        {Doc::Matcher, "{\"kind\":\"distinct_values\",\"axis\":\"software\",\n\"key\":",
         "EOF while parsing a value at line 2 column 6"},
        {Doc::GroupBy, "", "EOF while parsing a value at line 1 column 0"},
        {Doc::GroupBy, "{\"kind\":\"distinct_values\",\"axis\":\"software\",\n\"key\":",
         "EOF while parsing a value at line 2 column 6"},
        {Doc::Aggregation, "", "EOF while parsing a value at line 1 column 0"},
        {Doc::Aggregation, "{\"kind\":\"distinct_values\",\"axis\":\"software\",\n\"key\":",
         "EOF while parsing a value at line 2 column 6"},
        {Doc::CapacityQuery, "", "EOF while parsing a value at line 1 column 0"},
        {Doc::CapacityQuery, "{\"kind\":\"distinct_values\",\"axis\":\"software\",\n\"key\":",
         "EOF while parsing a value at line 2 column 6"},
        {Doc::Matcher, "{", "EOF while parsing an object at line 1 column 1"},
        {Doc::Matcher, "{\"kind\":\"distinct_values\",\"axis\":\"software\",\n",
         "EOF while parsing an object at line 2 column 0"},
        {Doc::GroupBy, "{", "EOF while parsing an object at line 1 column 1"},
        {Doc::GroupBy, "{\"kind\":\"distinct_values\",\"axis\":\"software\",\n",
         "EOF while parsing an object at line 2 column 0"},
        {Doc::Aggregation, "{", "EOF while parsing an object at line 1 column 1"},
        {Doc::Aggregation, "{\"kind\":\"distinct_values\",\"axis\":\"software\",\n",
         "EOF while parsing an object at line 2 column 0"},
        {Doc::CapacityQuery, "{", "EOF while parsing an object at line 1 column 1"},
        {Doc::CapacityQuery, "{\"kind\":\"distinct_values\",\"axis\":\"software\",\n",
         "EOF while parsing an object at line 2 column 0"},
        {Doc::Matcher, "{\"", "EOF while parsing a string at line 1 column 2"},
        {Doc::Matcher, "{\"kind\":\"distinct_values\",\"axis\":\"software\",\n\"",
         "EOF while parsing a string at line 2 column 1"},
        {Doc::GroupBy, "{\"", "EOF while parsing a string at line 1 column 2"},
        {Doc::GroupBy, "{\"kind\":\"distinct_values\",\"axis\":\"software\",\n\"",
         "EOF while parsing a string at line 2 column 1"},
        {Doc::Aggregation, "{\"", "EOF while parsing a string at line 1 column 2"},
        {Doc::Aggregation, "{\"kind\":\"distinct_values\",\"axis\":\"software\",\n\"",
         "EOF while parsing a string at line 2 column 1"},
        {Doc::CapacityQuery, "{\"", "EOF while parsing a string at line 1 column 2"},
        {Doc::CapacityQuery, "{\"kind\":\"distinct_values\",\"axis\":\"software\",\n\"",
         "EOF while parsing a string at line 2 column 1"},
        {Doc::Matcher,
         "{\"matcher\":{\"kind\":\"version_range\",\"axis_key\":\"v\",\"min\":\"1.0\",\"max\":null},\"group_by\":[",
         "EOF while parsing a list at line 1 column 86"},
        {Doc::Matcher,
         "[[\"axis_key\",1,\"k\\u00e9\"\n,{\"kind\":\"tag_stem\",\"prefix\":\"p\"},4294967295,\"s\","
         "18446744073709551615]",
         "EOF while parsing a list at line 2 column 70"},
        {Doc::GroupBy,
         "{\"matcher\":{\"kind\":\"version_range\",\"axis_key\":\"v\",\"min\":\"1.0\",\"max\":null},\"group_by\":[",
         "EOF while parsing a list at line 1 column 86"},
        {Doc::GroupBy,
         "[[\"axis_key\",1,\"k\\u00e9\"\n,{\"kind\":\"tag_stem\",\"prefix\":\"p\"},4294967295,\"s\","
         "18446744073709551615]",
         "EOF while parsing a list at line 2 column 70"},
        {Doc::Aggregation,
         "{\"matcher\":{\"kind\":\"version_range\",\"axis_key\":\"v\",\"min\":\"1.0\",\"max\":null},\"group_by\":[",
         "EOF while parsing a list at line 1 column 86"},
        {Doc::Aggregation,
         "[[\"axis_key\",1,\"k\\u00e9\"\n,{\"kind\":\"tag_stem\",\"prefix\":\"p\"},4294967295,\"s\","
         "18446744073709551615]",
         "EOF while parsing a list at line 2 column 70"},
        {Doc::CapacityQuery,
         "{\"matcher\":{\"kind\":\"version_range\",\"axis_key\":\"v\",\"min\":\"1.0\",\"max\":null},\"group_by\":[",
         "EOF while parsing a list at line 1 column 86"},
        {Doc::CapacityQuery,
         "[[\"axis_key\",1,\"k\\u00e9\"\n,{\"kind\":\"tag_stem\",\"prefix\":\"p\"},4294967295,\"s\","
         "18446744073709551615]",
         "EOF while parsing a list at line 2 column 70"},
        {Doc::Matcher,
         "[[\"axis_key\",1,\"k\\u00e9\"],{\"kind\":\"tag_stem\",\"prefix\":\"p\"},4294967295,\"s\","
         "18446744073709551615]",
         "invalid type: sequence, expected variant identifier at line 1 column 25"},
        {Doc::Matcher,
         "\n[[\"axis_key\",1,\"k\\u00e9\"],{\"kind\":\"tag_stem\",\"prefix\":\"p\"},4294967295,\"s\","
         "18446744073709551615]",
         "invalid type: sequence, expected variant identifier at line 2 column 25"},
        {Doc::GroupBy,
         "[[\"axis_key\",1,\"k\\u00e9\"],{\"kind\":\"tag_stem\",\"prefix\":\"p\"},4294967295,\"s\","
         "18446744073709551615]",
         "invalid type: sequence, expected variant identifier at line 1 column 25"},
        {Doc::GroupBy,
         "\n[[\"axis_key\",1,\"k\\u00e9\"],{\"kind\":\"tag_stem\",\"prefix\":\"p\"},4294967295,\"s\","
         "18446744073709551615]",
         "invalid type: sequence, expected variant identifier at line 2 column 25"},
        {Doc::Aggregation,
         "[[\"axis_key\",1,\"k\\u00e9\"],{\"kind\":\"tag_stem\",\"prefix\":\"p\"},4294967295,\"s\","
         "18446744073709551615]",
         "invalid type: sequence, expected variant identifier at line 1 column 25"},
        {Doc::Aggregation,
         "\n[[\"axis_key\",1,\"k\\u00e9\"],{\"kind\":\"tag_stem\",\"prefix\":\"p\"},4294967295,\"s\","
         "18446744073709551615]",
         "invalid type: sequence, expected variant identifier at line 2 column 25"},
        {Doc::Matcher,
         "\"[\"axis_key\",1,\"k\\u00e9\"],{\"kind\":\"tag_stem\",\"prefix\":\"p\"},4294967295,\"s\","
         "18446744073709551615]",
         "trailing characters at line 1 column 4"},
        {Doc::Matcher,
         "\n[\"axis_key\",1,\"k\\u00e9\"],{\"kind\":\"tag_stem\",\"prefix\":\"p\"},4294967295,\"s\","
         "18446744073709551615]",
         "trailing characters at line 2 column 25"},
        {Doc::GroupBy,
         "\"[\"axis_key\",1,\"k\\u00e9\"],{\"kind\":\"tag_stem\",\"prefix\":\"p\"},4294967295,\"s\","
         "18446744073709551615]",
         "trailing characters at line 1 column 4"},
        {Doc::GroupBy,
         "\n[\"axis_key\",1,\"k\\u00e9\"],{\"kind\":\"tag_stem\",\"prefix\":\"p\"},4294967295,\"s\","
         "18446744073709551615]",
         "trailing characters at line 2 column 25"},
        {Doc::Aggregation,
         "\"[\"axis_key\",1,\"k\\u00e9\"],{\"kind\":\"tag_stem\",\"prefix\":\"p\"},4294967295,\"s\","
         "18446744073709551615]",
         "trailing characters at line 1 column 4"},
        {Doc::Aggregation,
         "\n[\"axis_key\",1,\"k\\u00e9\"],{\"kind\":\"tag_stem\",\"prefix\":\"p\"},4294967295,\"s\","
         "18446744073709551615]",
         "trailing characters at line 2 column 25"},
        {Doc::CapacityQuery,
         "\"[\"axis_key\",1,\"k\\u00e9\"],{\"kind\":\"tag_stem\",\"prefix\":\"p\"},4294967295,\"s\","
         "18446744073709551615]",
         "trailing characters at line 1 column 4"},
        {Doc::CapacityQuery,
         "\n[\"axis_key\",1,\"k\\u00e9\"],{\"kind\":\"tag_stem\",\"prefix\":\"p\"},4294967295,\"s\","
         "18446744073709551615]",
         "trailing characters at line 2 column 25"},
        {Doc::Matcher,
         "\\[\"axis_key\",1,\"k\\u00e9\"],{\"kind\":\"tag_stem\",\"prefix\":\"p\"},4294967295,\"s\","
         "18446744073709551615]",
         "expected value at line 1 column 1"},
        {Doc::Matcher,
         "[[\naxis_key\",1,\"k\\u00e9\"],{\"kind\":\"tag_stem\",\"prefix\":\"p\"},4294967295,\"s\","
         "18446744073709551615]",
         "expected value at line 2 column 1"},
        {Doc::GroupBy,
         "\\[\"axis_key\",1,\"k\\u00e9\"],{\"kind\":\"tag_stem\",\"prefix\":\"p\"},4294967295,\"s\","
         "18446744073709551615]",
         "expected value at line 1 column 1"},
        {Doc::GroupBy,
         "[[\naxis_key\",1,\"k\\u00e9\"],{\"kind\":\"tag_stem\",\"prefix\":\"p\"},4294967295,\"s\","
         "18446744073709551615]",
         "expected value at line 2 column 1"},
        {Doc::Aggregation,
         "\\[\"axis_key\",1,\"k\\u00e9\"],{\"kind\":\"tag_stem\",\"prefix\":\"p\"},4294967295,\"s\","
         "18446744073709551615]",
         "expected value at line 1 column 1"},
        {Doc::Aggregation,
         "[[\naxis_key\",1,\"k\\u00e9\"],{\"kind\":\"tag_stem\",\"prefix\":\"p\"},4294967295,\"s\","
         "18446744073709551615]",
         "expected value at line 2 column 1"},
        {Doc::CapacityQuery,
         "\\[\"axis_key\",1,\"k\\u00e9\"],{\"kind\":\"tag_stem\",\"prefix\":\"p\"},4294967295,\"s\","
         "18446744073709551615]",
         "expected value at line 1 column 1"},
        {Doc::CapacityQuery,
         "[[\naxis_key\",1,\"k\\u00e9\"],{\"kind\":\"tag_stem\",\"prefix\":\"p\"},4294967295,\"s\","
         "18446744073709551615]",
         "expected value at line 2 column 1"},
        {Doc::Matcher,
         "{[\"axis_key\",1,\"k\\u00e9\"],{\"kind\":\"tag_stem\",\"prefix\":\"p\"},4294967295,\"s\","
         "18446744073709551615]",
         "key must be a string at line 1 column 2"},
        {Doc::Matcher,
         "[[\"axis_key\",1,\"k\\u00e9\"],{\nkind\":\"tag_stem\",\"prefix\":\"p\"},4294967295,\"s\","
         "18446744073709551615]",
         "key must be a string at line 2 column 1"},
        {Doc::GroupBy,
         "{[\"axis_key\",1,\"k\\u00e9\"],{\"kind\":\"tag_stem\",\"prefix\":\"p\"},4294967295,\"s\","
         "18446744073709551615]",
         "key must be a string at line 1 column 2"},
        {Doc::GroupBy,
         "[[\"axis_key\",1,\"k\\u00e9\"],{\nkind\":\"tag_stem\",\"prefix\":\"p\"},4294967295,\"s\","
         "18446744073709551615]",
         "key must be a string at line 2 column 1"},
        {Doc::Aggregation,
         "{[\"axis_key\",1,\"k\\u00e9\"],{\"kind\":\"tag_stem\",\"prefix\":\"p\"},4294967295,\"s\","
         "18446744073709551615]",
         "key must be a string at line 1 column 2"},
        {Doc::Aggregation,
         "[[\"axis_key\",1,\"k\\u00e9\"],{\nkind\":\"tag_stem\",\"prefix\":\"p\"},4294967295,\"s\","
         "18446744073709551615]",
         "key must be a string at line 2 column 1"},
        {Doc::CapacityQuery,
         "{[\"axis_key\",1,\"k\\u00e9\"],{\"kind\":\"tag_stem\",\"prefix\":\"p\"},4294967295,\"s\","
         "18446744073709551615]",
         "key must be a string at line 1 column 2"},
        {Doc::CapacityQuery,
         "[[\"axis_key\",1,\"k\\u00e9\"],{\nkind\":\"tag_stem\",\"prefix\":\"p\"},4294967295,\"s\","
         "18446744073709551615]",
         "key must be a string at line 2 column 1"},
        {Doc::Matcher,
         "-[\"axis_key\",1,\"k\\u00e9\"],{\"kind\":\"tag_stem\",\"prefix\":\"p\"},4294967295,\"s\","
         "18446744073709551615]",
         "invalid number at line 1 column 2"},
        {Doc::Matcher, "-\"kind\":\"distinct_values\",\"axis\":\"software\",\n\"key\":\"\\ud83d\\ude00\"}",
         "invalid number at line 1 column 2"},
        {Doc::GroupBy,
         "-[\"axis_key\",1,\"k\\u00e9\"],{\"kind\":\"tag_stem\",\"prefix\":\"p\"},4294967295,\"s\","
         "18446744073709551615]",
         "invalid number at line 1 column 2"},
        {Doc::GroupBy, "-\"kind\":\"distinct_values\",\"axis\":\"software\",\n\"key\":\"\\ud83d\\ude00\"}",
         "invalid number at line 1 column 2"},
        {Doc::Aggregation,
         "-[\"axis_key\",1,\"k\\u00e9\"],{\"kind\":\"tag_stem\",\"prefix\":\"p\"},4294967295,\"s\","
         "18446744073709551615]",
         "invalid number at line 1 column 2"},
        {Doc::Aggregation, "-\"kind\":\"distinct_values\",\"axis\":\"software\",\n\"key\":\"\\ud83d\\ude00\"}",
         "invalid number at line 1 column 2"},
        {Doc::CapacityQuery,
         "-[\"axis_key\",1,\"k\\u00e9\"],{\"kind\":\"tag_stem\",\"prefix\":\"p\"},4294967295,\"s\","
         "18446744073709551615]",
         "invalid number at line 1 column 2"},
        {Doc::CapacityQuery, "-\"kind\":\"distinct_values\",\"axis\":\"software\",\n\"key\":\"\\ud83d\\ude00\"}",
         "invalid number at line 1 column 2"},
        {Doc::Matcher,
         "t[\"axis_key\",1,\"k\\u00e9\"],{\"kind\":\"tag_stem\",\"prefix\":\"p\"},4294967295,\"s\","
         "18446744073709551615]",
         "expected ident at line 1 column 2"},
        {Doc::Matcher,
         "[[\"axis_key\",1,\"k\\u00e9\"],{\"kind\":\ntag_stem\",\"prefix\":\"p\"},4294967295,\"s\","
         "18446744073709551615]",
         "expected ident at line 2 column 2"},
        {Doc::GroupBy,
         "t[\"axis_key\",1,\"k\\u00e9\"],{\"kind\":\"tag_stem\",\"prefix\":\"p\"},4294967295,\"s\","
         "18446744073709551615]",
         "expected ident at line 1 column 2"},
        {Doc::GroupBy,
         "[[\"axis_key\",1,\"k\\u00e9\"],{\"kind\":\ntag_stem\",\"prefix\":\"p\"},4294967295,\"s\","
         "18446744073709551615]",
         "expected ident at line 2 column 2"},
        {Doc::Aggregation,
         "t[\"axis_key\",1,\"k\\u00e9\"],{\"kind\":\"tag_stem\",\"prefix\":\"p\"},4294967295,\"s\","
         "18446744073709551615]",
         "expected ident at line 1 column 2"},
        {Doc::Aggregation,
         "[[\"axis_key\",1,\"k\\u00e9\"],{\"kind\":\ntag_stem\",\"prefix\":\"p\"},4294967295,\"s\","
         "18446744073709551615]",
         "expected ident at line 2 column 2"},
        {Doc::CapacityQuery,
         "t[\"axis_key\",1,\"k\\u00e9\"],{\"kind\":\"tag_stem\",\"prefix\":\"p\"},4294967295,\"s\","
         "18446744073709551615]",
         "expected ident at line 1 column 2"},
        {Doc::CapacityQuery,
         "[[\"axis_key\",1,\"k\\u00e9\"],{\"kind\":\ntag_stem\",\"prefix\":\"p\"},4294967295,\"s\","
         "18446744073709551615]",
         "expected ident at line 2 column 2"},
        {Doc::Matcher,
         "[\"\"axis_key\",1,\"k\\u00e9\"],{\"kind\":\"tag_stem\",\"prefix\":\"p\"},4294967295,\"s\","
         "18446744073709551615]",
         "expected `,` or `]` at line 1 column 4"},
        {Doc::Matcher,
         "[[\"axis_key\"\n1,\"k\\u00e9\"],{\"kind\":\"tag_stem\",\"prefix\":\"p\"},4294967295,\"s\","
         "18446744073709551615]",
         "expected `,` or `]` at line 2 column 1"},
        {Doc::GroupBy,
         "[\"\"axis_key\",1,\"k\\u00e9\"],{\"kind\":\"tag_stem\",\"prefix\":\"p\"},4294967295,\"s\","
         "18446744073709551615]",
         "expected `,` or `]` at line 1 column 4"},
        {Doc::GroupBy,
         "[[\"axis_key\"\n1,\"k\\u00e9\"],{\"kind\":\"tag_stem\",\"prefix\":\"p\"},4294967295,\"s\","
         "18446744073709551615]",
         "expected `,` or `]` at line 2 column 1"},
        {Doc::Aggregation,
         "[\"\"axis_key\",1,\"k\\u00e9\"],{\"kind\":\"tag_stem\",\"prefix\":\"p\"},4294967295,\"s\","
         "18446744073709551615]",
         "expected `,` or `]` at line 1 column 4"},
        {Doc::Aggregation,
         "[[\"axis_key\"\n1,\"k\\u00e9\"],{\"kind\":\"tag_stem\",\"prefix\":\"p\"},4294967295,\"s\","
         "18446744073709551615]",
         "expected `,` or `]` at line 2 column 1"},
        {Doc::CapacityQuery,
         "[\"\"axis_key\",1,\"k\\u00e9\"],{\"kind\":\"tag_stem\",\"prefix\":\"p\"},4294967295,\"s\","
         "18446744073709551615]",
         "expected `,` or `]` at line 1 column 4"},
        {Doc::CapacityQuery,
         "[[\"axis_key\"\n1,\"k\\u00e9\"],{\"kind\":\"tag_stem\",\"prefix\":\"p\"},4294967295,\"s\","
         "18446744073709551615]",
         "expected `,` or `]` at line 2 column 1"},
        {Doc::Matcher,
         "[{\"axis_key\",1,\"k\\u00e9\"],{\"kind\":\"tag_stem\",\"prefix\":\"p\"},4294967295,\"s\","
         "18446744073709551615]",
         "expected `:` at line 1 column 13"},
        {Doc::Matcher,
         "[[\"axis_key\",1,\"k\\u00e9\"],{\"kind\"\n\"tag_stem\",\"prefix\":\"p\"},4294967295,\"s\","
         "18446744073709551615]",
         "expected `:` at line 2 column 1"},
        {Doc::GroupBy,
         "[{\"axis_key\",1,\"k\\u00e9\"],{\"kind\":\"tag_stem\",\"prefix\":\"p\"},4294967295,\"s\","
         "18446744073709551615]",
         "expected `:` at line 1 column 13"},
        {Doc::GroupBy,
         "[[\"axis_key\",1,\"k\\u00e9\"],{\"kind\"\n\"tag_stem\",\"prefix\":\"p\"},4294967295,\"s\","
         "18446744073709551615]",
         "expected `:` at line 2 column 1"},
        {Doc::Aggregation,
         "[{\"axis_key\",1,\"k\\u00e9\"],{\"kind\":\"tag_stem\",\"prefix\":\"p\"},4294967295,\"s\","
         "18446744073709551615]",
         "expected `:` at line 1 column 13"},
        {Doc::Aggregation,
         "[[\"axis_key\",1,\"k\\u00e9\"],{\"kind\"\n\"tag_stem\",\"prefix\":\"p\"},4294967295,\"s\","
         "18446744073709551615]",
         "expected `:` at line 2 column 1"},
        {Doc::CapacityQuery,
         "[{\"axis_key\",1,\"k\\u00e9\"],{\"kind\":\"tag_stem\",\"prefix\":\"p\"},4294967295,\"s\","
         "18446744073709551615]",
         "expected `:` at line 1 column 13"},
        {Doc::CapacityQuery,
         "[[\"axis_key\",1,\"k\\u00e9\"],{\"kind\"\n\"tag_stem\",\"prefix\":\"p\"},4294967295,\"s\","
         "18446744073709551615]",
         "expected `:` at line 2 column 1"},
        {Doc::Matcher,
         "[[\"\\xis_key\",1,\"k\\u00e9\"],{\"kind\":\"tag_stem\",\"prefix\":\"p\"},4294967295,\"s\","
         "18446744073709551615]",
         "invalid escape at line 1 column 5"},
        {Doc::Matcher,
         "[[\"axis_key\",1,\"k\\\n00e9\"],{\"kind\":\"tag_stem\",\"prefix\":\"p\"},4294967295,\"s\","
         "18446744073709551615]",
         "invalid escape at line 2 column 0"},
        {Doc::GroupBy,
         "[[\"\\xis_key\",1,\"k\\u00e9\"],{\"kind\":\"tag_stem\",\"prefix\":\"p\"},4294967295,\"s\","
         "18446744073709551615]",
         "invalid escape at line 1 column 5"},
        {Doc::GroupBy,
         "[[\"axis_key\",1,\"k\\\n00e9\"],{\"kind\":\"tag_stem\",\"prefix\":\"p\"},4294967295,\"s\","
         "18446744073709551615]",
         "invalid escape at line 2 column 0"},
        {Doc::Aggregation,
         "[[\"\\xis_key\",1,\"k\\u00e9\"],{\"kind\":\"tag_stem\",\"prefix\":\"p\"},4294967295,\"s\","
         "18446744073709551615]",
         "invalid escape at line 1 column 5"},
        {Doc::Aggregation,
         "[[\"axis_key\",1,\"k\\\n00e9\"],{\"kind\":\"tag_stem\",\"prefix\":\"p\"},4294967295,\"s\","
         "18446744073709551615]",
         "invalid escape at line 2 column 0"},
        {Doc::CapacityQuery,
         "[[\"\\xis_key\",1,\"k\\u00e9\"],{\"kind\":\"tag_stem\",\"prefix\":\"p\"},4294967295,\"s\","
         "18446744073709551615]",
         "invalid escape at line 1 column 5"},
        {Doc::CapacityQuery,
         "[[\"axis_key\",1,\"k\\\n00e9\"],{\"kind\":\"tag_stem\",\"prefix\":\"p\"},4294967295,\"s\","
         "18446744073709551615]",
         "invalid escape at line 2 column 0"},
        {Doc::CapacityQuery,
         "[[\"{xis_key\",1,\"k\\u00e9\"],{\"kind\":\"tag_stem\",\"prefix\":\"p\"},4294967295,\"s\","
         "18446744073709551615]",
         "unknown variant `{xis_key`, expected one of `exact`, `prefix`, `axis`, `axis_key`, `regex`, `version_range` "
         "at line 1 column 12"},
        {Doc::Matcher,
         "[[\"\nxis_key\",1,\"k\\u00e9\"],{\"kind\":\"tag_stem\",\"prefix\":\"p\"},4294967295,\"s\","
         "18446744073709551615]",
         "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {Doc::Matcher,
         "[[\"\naxis_key\",1,\"k\\u00e9\"],{\"kind\":\"tag_stem\",\"prefix\":\"p\"},4294967295,\"s\","
         "18446744073709551615]",
         "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {Doc::GroupBy,
         "[[\"\nxis_key\",1,\"k\\u00e9\"],{\"kind\":\"tag_stem\",\"prefix\":\"p\"},4294967295,\"s\","
         "18446744073709551615]",
         "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {Doc::GroupBy,
         "[[\"\naxis_key\",1,\"k\\u00e9\"],{\"kind\":\"tag_stem\",\"prefix\":\"p\"},4294967295,\"s\","
         "18446744073709551615]",
         "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {Doc::Aggregation,
         "[[\"\nxis_key\",1,\"k\\u00e9\"],{\"kind\":\"tag_stem\",\"prefix\":\"p\"},4294967295,\"s\","
         "18446744073709551615]",
         "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {Doc::Aggregation,
         "[[\"\naxis_key\",1,\"k\\u00e9\"],{\"kind\":\"tag_stem\",\"prefix\":\"p\"},4294967295,\"s\","
         "18446744073709551615]",
         "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {Doc::CapacityQuery,
         "[[\"\nxis_key\",1,\"k\\u00e9\"],{\"kind\":\"tag_stem\",\"prefix\":\"p\"},4294967295,\"s\","
         "18446744073709551615]",
         "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {Doc::CapacityQuery,
         "[[\"\naxis_key\",1,\"k\\u00e9\"],{\"kind\":\"tag_stem\",\"prefix\":\"p\"},4294967295,\"s\","
         "18446744073709551615]",
         "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {Doc::Matcher,
         "[[\"\xffxis_key\",1,\"k\\u00e9\"],{\"kind\":\"tag_stem\",\"prefix\":\"p\"},4294967295,\"s\","
         "18446744073709551615]",
         "invalid UTF-8 in string at line 1 column 4"},
        {Doc::Matcher, "{\"\xffind\":\"distinct_values\",\"axis\":\"software\",\n\"key\":\"\\ud83d\\ude00\"}",
         "invalid UTF-8 in string at line 1 column 3"},
        {Doc::GroupBy,
         "[[\"\xffxis_key\",1,\"k\\u00e9\"],{\"kind\":\"tag_stem\",\"prefix\":\"p\"},4294967295,\"s\","
         "18446744073709551615]",
         "invalid UTF-8 in string at line 1 column 4"},
        {Doc::GroupBy, "{\"\xffind\":\"distinct_values\",\"axis\":\"software\",\n\"key\":\"\\ud83d\\ude00\"}",
         "invalid UTF-8 in string at line 1 column 3"},
        {Doc::Aggregation,
         "[[\"\xffxis_key\",1,\"k\\u00e9\"],{\"kind\":\"tag_stem\",\"prefix\":\"p\"},4294967295,\"s\","
         "18446744073709551615]",
         "invalid UTF-8 in string at line 1 column 4"},
        {Doc::Aggregation, "{\"\xffind\":\"distinct_values\",\"axis\":\"software\",\n\"key\":\"\\ud83d\\ude00\"}",
         "invalid UTF-8 in string at line 1 column 3"},
        {Doc::CapacityQuery,
         "[[\"\xffxis_key\",1,\"k\\u00e9\"],{\"kind\":\"tag_stem\",\"prefix\":\"p\"},4294967295,\"s\","
         "18446744073709551615]",
         "invalid UTF-8 in string at line 1 column 4"},
        {Doc::CapacityQuery, "{\"\xffind\":\"distinct_values\",\"axis\":\"software\",\n\"key\":\"\\ud83d\\ude00\"}",
         "invalid UTF-8 in string at line 1 column 3"},
        {Doc::Matcher,
         "[[\"axis_key\",],\"k\\u00e9\"],{\"kind\":\"tag_stem\",\"prefix\":\"p\"},4294967295,\"s\","
         "18446744073709551615]",
         "trailing comma at line 1 column 14"},
        {Doc::Matcher, "{\"kind\":\"distinct_values\",}axis\":\"software\",\n\"key\":\"\\ud83d\\ude00\"}",
         "trailing comma at line 1 column 27"},
        {Doc::GroupBy,
         "[[\"axis_key\",],\"k\\u00e9\"],{\"kind\":\"tag_stem\",\"prefix\":\"p\"},4294967295,\"s\","
         "18446744073709551615]",
         "trailing comma at line 1 column 14"},
        {Doc::GroupBy, "{\"kind\":\"distinct_values\",}axis\":\"software\",\n\"key\":\"\\ud83d\\ude00\"}",
         "trailing comma at line 1 column 27"},
        {Doc::Aggregation,
         "[[\"axis_key\",],\"k\\u00e9\"],{\"kind\":\"tag_stem\",\"prefix\":\"p\"},4294967295,\"s\","
         "18446744073709551615]",
         "trailing comma at line 1 column 14"},
        {Doc::Aggregation, "{\"kind\":\"distinct_values\",}axis\":\"software\",\n\"key\":\"\\ud83d\\ude00\"}",
         "trailing comma at line 1 column 27"},
        {Doc::CapacityQuery,
         "[[\"axis_key\",],\"k\\u00e9\"],{\"kind\":\"tag_stem\",\"prefix\":\"p\"},4294967295,\"s\","
         "18446744073709551615]",
         "trailing comma at line 1 column 14"},
        {Doc::CapacityQuery, "{\"kind\":\"distinct_values\",}axis\":\"software\",\n\"key\":\"\\ud83d\\ude00\"}",
         "trailing comma at line 1 column 27"},
        {Doc::CapacityQuery,
         "[[\"axis_key\",-1,\"k\\u00e9\"],{\"kind\":\"tag_stem\",\"prefix\":\"p\"},4294967295,\"s\","
         "18446744073709551615]",
         "invalid value: integer `-1`, expected variant index 0 <= i < 4 at line 1 column 15"},
        {Doc::CapacityQuery,
         "[[\"axis_key\",1,\"k\\u00e9\"],{\"{ind\":\"tag_stem\",\"prefix\":\"p\"},4294967295,\"s\","
         "18446744073709551615]",
         "missing field `kind` at line 1 column 58"},
        {Doc::CapacityQuery, "{\"kind\":\"distinct_values\",\"axis\":\"software\",\n\"key\":\"\\ud83d\\ude00\"}",
         "missing field `group_by` at line 2 column 21"},
        {Doc::CapacityQuery,
         "[[\"axis_key\",1,\"k\\u00e9\"],{\"kind\":\"tag_stem\",\"prefix\":\"p\"},-294967295,\"s\","
         "18446744073709551615]",
         "invalid value: integer `-294967295`, expected u32 at line 1 column 69"},
        {Doc::CapacityQuery,
         "[[\"axis_key\",1,\"k\\u00e9\"],{\"kind\":\"tag_stem\",\"prefix\":\"p\"},4,94967295,\"s\","
         "18446744073709551615]",
         "invalid length 6, expected struct CapacityQuery with 5 elements at line 1 column 95"},
        {Doc::CapacityQuery,
         "[[\"axis_key\",1,\"k\\u00e9\"],{\"kind\":\"tag_stem\",\"prefix\":\"p\"},4.94967295,\"s\","
         "18446744073709551615]",
         "invalid type: floating point `4.94967295`, expected u32 at line 1 column 69"},
        {Doc::CapacityQuery,
         "[[\"axis_key\",1,\"k\\u00e9\"],{\"kind\":\"tag_stem\",\"prefix\":\"p\"},4294967295,\"s\",-"
         "8446744073709551615]",
         "invalid value: integer `-8446744073709551615`, expected u64 at line 1 column 94"},
        {Doc::CapacityQuery,
         "[[\"axis_key\",1,\"k\\u00e9\"],{\"kind\":\"tag_stem\",\"prefix\":\"p\"},4294967295,\"s\",1."
         "446744073709551615]",
         "invalid type: floating point `1.446744073709551615`, expected u64 at line 1 column 94"},
        {Doc::Matcher, "{\"kind\":\"distinct_values\",\"axis\":\"software\",\n\"key\":\"\\ud83d\\ude00\"}",
         "unknown variant `distinct_values`, expected one of `exact`, `prefix`, `axis`, `axis_key`, `regex`, "
         "`version_range` at line 1 column 25"},
        {Doc::Matcher, "{\"kind\":\"distinct_values\",\"axis\":\"software\",\n\"key\":\"\\ud83d\\ude00\"}",
         "unknown variant `distinct_values`, expected one of `exact`, `prefix`, `axis`, `axis_key`, `regex`, "
         "`version_range` at line 1 column 25"},
        {Doc::GroupBy, "{\"kind\":\"distinct_values\",\"axis\":\"software\",\n\"key\":\"\\ud83d\\ude00\"}",
         "unknown variant `distinct_values`, expected one of `class`, `state`, `region`, `publisher`, `tag_stem`, "
         "`tag_value` at line 1 column 25"},
        {Doc::GroupBy, "{\"kind\":\"distinct_values\",\"axis\":\"software\",\n\"key\":\"\\ud83d\\ude00\"}",
         "unknown variant `distinct_values`, expected one of `class`, `state`, `region`, `publisher`, `tag_stem`, "
         "`tag_value` at line 1 column 25"},
        {Doc::Matcher, "{\"kind\":\"distinct_values\",\"axis\":\"software\",\n\"key\":\"\\ud83d",
         "lone leading surrogate in hex escape at line 2 column 13"},
        {Doc::Matcher, "{\"kind\":\"distinct_values\",\"axis\":\"software\",\n\"key\":\"\\ud83d\\",
         "lone leading surrogate in hex escape at line 2 column 13"},
        {Doc::GroupBy, "{\"kind\":\"distinct_values\",\"axis\":\"software\",\n\"key\":\"\\ud83d",
         "lone leading surrogate in hex escape at line 2 column 13"},
        {Doc::GroupBy, "{\"kind\":\"distinct_values\",\"axis\":\"software\",\n\"key\":\"\\ud83d\\",
         "lone leading surrogate in hex escape at line 2 column 13"},
        {Doc::Aggregation, "{\"kind\":\"distinct_values\",\"axis\":\"software\",\n\"key\":\"\\ud83d",
         "lone leading surrogate in hex escape at line 2 column 13"},
        {Doc::Aggregation, "{\"kind\":\"distinct_values\",\"axis\":\"software\",\n\"key\":\"\\ud83d\\",
         "lone leading surrogate in hex escape at line 2 column 13"},
        {Doc::CapacityQuery, "{\"kind\":\"distinct_values\",\"axis\":\"software\",\n\"key\":\"\\ud83d",
         "lone leading surrogate in hex escape at line 2 column 13"},
        {Doc::CapacityQuery, "{\"kind\":\"distinct_values\",\"axis\":\"software\",\n\"key\":\"\\ud83d\\",
         "lone leading surrogate in hex escape at line 2 column 13"},
        {Doc::Matcher, "{\"{ind\":\"distinct_values\",\"axis\":\"software\",\n\"key\":\"\\ud83d\\ude00\"}",
         "missing field `kind` at line 2 column 21"},
        {Doc::Matcher, "{\"{kind\":\"distinct_values\",\"axis\":\"software\",\n\"key\":\"\\ud83d\\ude00\"}",
         "missing field `kind` at line 2 column 21"},
        {Doc::GroupBy, "{\"{ind\":\"distinct_values\",\"axis\":\"software\",\n\"key\":\"\\ud83d\\ude00\"}",
         "missing field `kind` at line 2 column 21"},
        {Doc::GroupBy, "{\"{kind\":\"distinct_values\",\"axis\":\"software\",\n\"key\":\"\\ud83d\\ude00\"}",
         "missing field `kind` at line 2 column 21"},
        {Doc::Aggregation, "{\"{ind\":\"distinct_values\",\"axis\":\"software\",\n\"key\":\"\\ud83d\\ude00\"}",
         "missing field `kind` at line 2 column 21"},
        {Doc::Aggregation, "{\"{kind\":\"distinct_values\",\"axis\":\"software\",\n\"key\":\"\\ud83d\\ude00\"}",
         "missing field `kind` at line 2 column 21"},
        {Doc::Aggregation, "{\"kind\":\"{istinct_values\",\"axis\":\"software\",\n\"key\":\"\\ud83d\\ude00\"}",
         "unknown variant `{istinct_values`, expected one of `count`, `distinct_publishers`, `distinct_values`, "
         "`sum_numeric_tag`, `min_numeric_tag`, `max_numeric_tag` at line 1 column 25"},
        {Doc::Aggregation, "{\"kind\":\"{distinct_values\",\"axis\":\"software\",\n\"key\":\"\\ud83d\\ude00\"}",
         "unknown variant `{distinct_values`, expected one of `count`, `distinct_publishers`, `distinct_values`, "
         "`sum_numeric_tag`, `min_numeric_tag`, `max_numeric_tag` at line 1 column 26"},
        {Doc::Aggregation, "{\"kind\":\"distinct_values\",\"axis\":\"{oftware\",\n\"key\":\"\\ud83d\\ude00\"}",
         "unknown variant `{oftware`, expected one of `hardware`, `software`, `devices`, `dataforts` at line 1 column "
         "43"},
        {Doc::Aggregation, "{\"kind\":\"distinct_values\",\"axis\":\"{software\",\n\"key\":\"\\ud83d\\ude00\"}",
         "unknown variant `{software`, expected one of `hardware`, `software`, `devices`, `dataforts` at line 1 column "
         "44"},
        {Doc::Matcher, "{\"kind\":\"distinct_values\",\"axis\":\"software\",\n\"key\":\"\\\\ud83d\\ude00\"}",
         "lone trailing surrogate in hex escape at line 2 column 20"},
        {Doc::Matcher, "{\"kind\":\"distinct_values\",\"axis\":\"software\",\n\"key\":\"{ud83d\\ude00\"}",
         "lone trailing surrogate in hex escape at line 2 column 19"},
        {Doc::GroupBy, "{\"kind\":\"distinct_values\",\"axis\":\"software\",\n\"key\":\"\\\\ud83d\\ude00\"}",
         "lone trailing surrogate in hex escape at line 2 column 20"},
        {Doc::GroupBy, "{\"kind\":\"distinct_values\",\"axis\":\"software\",\n\"key\":\"{ud83d\\ude00\"}",
         "lone trailing surrogate in hex escape at line 2 column 19"},
        {Doc::Aggregation, "{\"kind\":\"distinct_values\",\"axis\":\"software\",\n\"key\":\"\\\\ud83d\\ude00\"}",
         "lone trailing surrogate in hex escape at line 2 column 20"},
        {Doc::Aggregation, "{\"kind\":\"distinct_values\",\"axis\":\"software\",\n\"key\":\"{ud83d\\ude00\"}",
         "lone trailing surrogate in hex escape at line 2 column 19"},
        {Doc::CapacityQuery, "{\"kind\":\"distinct_values\",\"axis\":\"software\",\n\"key\":\"\\\\ud83d\\ude00\"}",
         "lone trailing surrogate in hex escape at line 2 column 20"},
        {Doc::CapacityQuery, "{\"kind\":\"distinct_values\",\"axis\":\"software\",\n\"key\":\"{ud83d\\ude00\"}",
         "lone trailing surrogate in hex escape at line 2 column 19"},
        {Doc::CapacityQuery, "[\"axis_key\",\"software\",\"framework.torch\"]",
         "invalid length 3, expected struct CapacityQuery with 5 elements at line 1 column 41"},
        {Doc::Matcher, "[{\"kind\":\"axis\",\"axis\":\"hardware\"},[\"region\"],10,\"hardware.memory_gb\",1]",
         "invalid type: map, expected variant identifier at line 1 column 34"},
        {Doc::GroupBy, "[{\"kind\":\"axis\",\"axis\":\"hardware\"},[\"region\"],10,\"hardware.memory_gb\",1]",
         "invalid type: map, expected variant identifier at line 1 column 34"},
        {Doc::Aggregation, "[{\"kind\":\"axis\",\"axis\":\"hardware\"},[\"region\"],10,\"hardware.memory_gb\",1]",
         "invalid type: map, expected variant identifier at line 1 column 34"},
        {Doc::Matcher, "{\"kind\":\"axis\",\"axis\":\"Hardware\"}",
         "unknown variant `Hardware`, expected one of `hardware`, `software`, `devices`, `dataforts` at line 1 column "
         "32"},
    };
    const auto refusal = [](Doc doc, const std::string& text) -> std::string {
        const auto message = [](const auto& r) { return r ? std::string("accepted") : r.error().message; };
        switch (doc) {
            case Doc::Matcher: return message(read_tag_matcher(text));
            case Doc::GroupBy: return message(read_group_by(text));
            case Doc::Aggregation: return message(read_aggregation(text));
            case Doc::CapacityQuery: return message(read_capacity_query(text));
        }
        return {};
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(refusal(c.doc, c.text), c.message);
    }
}

}  // namespace
}  // namespace qel::zere::folds
