// Row fields: paths, numbers, canonical texts, key bytes, flattening and the tag view, then the Filter
// step's fast path against a plain reference over random payloads and predicates.

#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <set>

#include "support.hpp"
#include "zeredb/aggregate.hpp"
#include "zeredb/filter.hpp"
#include "zeredb/row_fields.hpp"

namespace qel::zeredb {
namespace {

using test::row;
using namespace zere::predicate;
using zere::capability::TagAxis;

TagKey k(std::string key, TagAxis axis = TagAxis::Dataforts) { return TagKey{axis, std::move(key)}; }

bool matches(const ResultRow& r, const Predicate& p) {
    auto budget = Budget::unlimited();
    auto out = filter_rows(Rows{r}, PredicateWire::from_predicate(p), budget);
    EXPECT_TRUE(out.has_value());
    return out && out->size() == 1;
}

TEST(RowFields, FieldTable) {
    const auto not_json = row(1, 2, "{\"a\":1} x");
    EXPECT_TRUE(matches(not_json, leaf::Exists{k("origin")}));
    EXPECT_TRUE(matches(not_json, leaf::Exists{k("seq")}));
    EXPECT_FALSE(matches(not_json, leaf::Exists{k("a")}));
    EXPECT_EQ(row::extract_numeric(not_json, "a"), std::nullopt);

    const auto null_x = row(1, 2, R"({"x": null})");
    EXPECT_FALSE(matches(null_x, leaf::Exists{k("x")}));
    EXPECT_EQ(row::canonical_string(null_x, "x"), "null");
    EXPECT_EQ(row::extract_numeric(null_x, "x"), std::nullopt);

    const auto flag = row(1, 2, R"({"flag": true})");
    EXPECT_EQ(row::extract_numeric(flag, "flag"), 1.0);
    EXPECT_FALSE(matches(flag, leaf::NumericAtLeast{k("flag"), 0}));
    EXPECT_FALSE(matches(flag, leaf::NumericAtMost{k("flag"), 5}));
    EXPECT_TRUE(matches(flag, leaf::Equals{k("flag"), "true"}));

    const auto n42 = row(1, 2, R"({"n": "42"})");
    EXPECT_EQ(row::extract_numeric(n42, "n"), std::nullopt);
    EXPECT_TRUE(matches(n42, leaf::NumericAtLeast{k("n"), 40}));
    EXPECT_EQ(row::canonical_string(n42, "n"), "\"42\"");

    const auto ab = row(1, 2, R"({"a": {"b": 1.0}})");
    EXPECT_EQ(row::extract_numeric(ab, "a.b"), 1.0);
    EXPECT_EQ(row::canonical_string(ab, "a.b"), "1.0");
    EXPECT_FALSE(matches(ab, leaf::Equals{k("a.b"), "1"}));
    EXPECT_TRUE(matches(ab, leaf::Equals{k("a.b"), "1.0"}));

    const auto arr = row(1, 2, R"({"a": [1, 2], "o": {"z": 1, "b": [true, "x\n"]}})");
    EXPECT_FALSE(matches(arr, leaf::Exists{k("a")}));
    EXPECT_EQ(row::canonical_string(arr, "a"), "[1,2]");
    EXPECT_EQ(row::canonical_string(arr, "o"), "{\"b\":[true,\"x\\n\"],\"z\":1}");

    // The payload's "seq" shadows nothing for numbers, and counts beside the row's own for tags.
    const auto shadow = row(1, 3, R"({"seq": 7})");
    EXPECT_EQ(row::extract_numeric(shadow, "seq"), 3.0);
    EXPECT_TRUE(matches(shadow, leaf::Equals{k("seq"), "3"}));
    EXPECT_TRUE(matches(shadow, leaf::Equals{k("seq"), "7"}));
    EXPECT_TRUE(matches(shadow, leaf::MetadataEquals{"seq", "7"}));
    EXPECT_FALSE(matches(shadow, leaf::MetadataEquals{"seq", "3"}));

    // Origin 16 is the text 0000000000000010, which a numeric leaf reads as ten.
    const auto o16 = row(16, 0, "");
    EXPECT_TRUE(matches(o16, leaf::Equals{k("origin"), "0000000000000010"}));
    EXPECT_TRUE(matches(o16, leaf::NumericAtLeast{k("origin"), 10}));
    EXPECT_FALSE(matches(o16, leaf::NumericAtLeast{k("origin"), 11}));
    EXPECT_FALSE(matches(row(10, 0), leaf::NumericAtLeast{k("origin"), 0}));  // "000000000000000a"
    EXPECT_EQ(row::extract_numeric(o16, "origin"), 16.0);

    // Other axes never match a row.
    const auto x = row(1, 2, R"({"x": 1})");
    for (auto axis : {TagAxis::Hardware, TagAxis::Software, TagAxis::Devices})
        EXPECT_FALSE(matches(x, leaf::Exists{k("x", axis)}));
    EXPECT_TRUE(matches(x, leaf::Exists{k("x")}));
}

TEST(RowFields, PathsAndDocuments) {
    // Empty segments are keys too; a key holding "." and the nested form flatten alike.
    const auto r = row(1, 2, R"({"": 4, "a": {"": {"b": 5}}, "c.d": 6, "c": {"d": 7}})");
    EXPECT_EQ(row::extract_numeric(r, ""), 4.0);
    EXPECT_EQ(row::extract_numeric(r, "a..b"), 5.0);
    EXPECT_EQ(row::extract_numeric(r, "c.d"), 7.0);
    auto pairs = row::flatten_payload(r.payload);
    std::vector<std::pair<std::string, std::string>> want{{"", "4"}, {"a..b", "5"}, {"c.d", "7"}, {"c.d", "6"}};
    EXPECT_EQ(pairs, want);
    // Metadata keeps the later pair, the tag list both.
    auto view = row::tag_view(r);
    EXPECT_EQ(view.metadata.at("c.d"), "6");
    EXPECT_EQ(view.tags.size(), 6u);
    EXPECT_EQ(view.tags[0].key(), "origin");
    EXPECT_EQ(view.tags[0].value(), "0000000000000001");
    EXPECT_EQ(view.tags[1].value(), "2");

    // Depth 127 reads, 128 does not; whitespace may follow, nothing else.
    std::string deep127 = std::string(126, '[') + "{\"k\":1}" + std::string(126, ']');
    std::string deep128 = std::string(127, '[') + "{\"k\":1}" + std::string(127, ']');
    EXPECT_TRUE(row::ParsedPayload(test::text(deep127)).is_json());
    EXPECT_FALSE(row::ParsedPayload(test::text(deep128)).is_json());
    EXPECT_EQ(row::extract_numeric(row(0, 0, "{\"k\":1} \n\t"), "k"), 1.0);
    EXPECT_EQ(row::extract_numeric(row(0, 0, "{\"k\":1}}"), "k"), std::nullopt);
    EXPECT_TRUE(row::flatten_payload(test::text("[1]")).empty());
    EXPECT_TRUE(row::flatten_payload(test::text("")).empty());
}

TEST(RowFields, NumbersAndTexts) {
    struct Case {
        double v;
        const char* text;
    } cases[] = {{5.0, "5.0"},
                 {1e21, "1e21"},
                 {1.5e-7, "1.5e-7"},
                 {1e16, "1e16"},
                 {0.00001, "0.00001"},
                 {123.456, "123.456"},
                 {-0.0, "-0.0"},
                 {0.1, "0.1"},
                 {9999999999999998.0, "9999999999999998.0"},
                 {-2.5e-300, "-2.5e-300"},
                 {1.7976931348623157e308, "1.7976931348623157e308"},
                 {100.0, "100.0"},
                 {0.000123, "0.000123"}};
    for (const auto& c : cases) EXPECT_EQ(row::float_text(c.v), c.text) << c.text;
    // Integers keep their integer text, floats their float text.
    auto pairs = row::flatten_payload(test::text(R"({"i": -3, "u": 18446744073709551615, "f": 2.50, "e": 1E21})"));
    std::vector<std::pair<std::string, std::string>> want{
        {"e", "1e21"}, {"f", "2.5"}, {"i", "-3"}, {"u", "18446744073709551615"}};
    EXPECT_EQ(pairs, want);
}

TEST(RowFields, KeyBytes) {
    const auto r = row(0x0102, 7, R"({"origin_seq": "x", "k": 5, "s": "5"})");
    const std::string origin_le("\x02\x01\0\0\0\0\0\0", 8);
    const std::string seq_le("\x07\0\0\0\0\0\0\0", 8);
    EXPECT_EQ(row::key_bytes(r, JoinKeyMode::origin()), origin_le);
    EXPECT_EQ(row::key_bytes(r, JoinKeyMode::named("origin")), origin_le);
    EXPECT_EQ(row::key_bytes(r, JoinKeyMode::seq()), seq_le);
    EXPECT_EQ(row::key_bytes(r, JoinKeyMode::named("seq")), seq_le);
    EXPECT_EQ(row::key_bytes(r, JoinKeyMode::origin_seq()), origin_le + seq_le);
    EXPECT_EQ(row::key_bytes(r, JoinKeyMode::named("origin,seq")), origin_le + seq_le);
    EXPECT_EQ(row::key_bytes(r, JoinKeyMode::named("origin_seq")), "\"x\"");
    EXPECT_NE(row::key_bytes(r, JoinKeyMode::named("k")), row::key_bytes(r, JoinKeyMode::named("s")));
    EXPECT_EQ(row::key_bytes(r, JoinKeyMode::named("missing")), std::nullopt);
}

TEST(Filter, RebuildFailureAndOrder) {
    PredicateWire bad{{leaf::MetadataExists{"a"}, leaf::MetadataExists{"b"}, leaf::MetadataExists{"c"}}, 5};
    auto budget = Budget::unlimited();
    auto out = filter_rows(Rows{}, bad, budget);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().to_string(),
              "planner error: Filter predicate rebuild failed: RootOutOfBounds { root_idx: 5, len: 3 }");
    EXPECT_FALSE(filter_rows(Rows{}, PredicateWire{}, budget));

    Rows rows{row(1, 1, R"({"v":1})"), row(1, 2, R"({"v":5})"), row(1, 3, "junk"), row(1, 4, R"({"v":9})")};
    auto kept = filter_rows(rows, PredicateWire::from_predicate(leaf::NumericAtLeast{k("v"), 2}), budget);
    ASSERT_TRUE(kept);
    ASSERT_EQ(kept->size(), 2u);
    EXPECT_EQ((*kept)[0].seq, 2u);
    EXPECT_EQ((*kept)[1].seq, 4u);
    EXPECT_TRUE((*kept)[0].payload.shares_storage_with(rows[1].payload));
    auto negated = filter_rows(rows, PredicateWire::from_predicate(*Predicate::make_not(leaf::Exists{k("v")})), budget);
    ASSERT_TRUE(negated);
    ASSERT_EQ(negated->size(), 1u);
    EXPECT_EQ((*negated)[0].seq, 3u);
}

// Payloads at the edges of the one-pass scan (texts it must rewrite, members it must leave to the full
// reader) give the same answers as the full tag view and the parsed document.
TEST(Filter, ScanEdgesEqualReference) {
    const std::vector<std::string> docs{
        R"({"a":-0})",
        R"({"a":0})",
        R"({"a":1e2})",
        R"({"a":2.50})",
        R"({"a":1e400})",
        R"({"a":1e-400})",
        R"({"a":18446744073709551615})",
        R"({"a":18446744073709551616})",
        R"({"a":-9223372036854775809})",
        R"({"a":"k\/"})",
        R"({"a":"k\u0031"})",
        R"({"\u0061":"k1"})",
        R"({"a":"k1","a":7})",
        R"({"a":7,"a":"k1"})",
        R"({"":{"a":"k1"}})",
        R"({"":{"a":"k1"},"a":3})",
        R"({"a":"\u00e9"})",
        "{\"a\":\"\xc3\xa9\"}",
        "{\"a\":\"\xc3\"}",
        R"({"a":true})",
        R"({"a":null})",
        R"({"a":[1]})",
        R"({"a":{"b":1}})",
        " {\"a\":1}\n",
        "{\"a\":1} x",
        std::string("{\"a\":1}\0", 8),
        R"({"a":01})",
        R"({"a":1.})",
        R"({"seq":"k9","origin":5})",
        R"([{"a":1}])",
        "",
    };
    const std::vector<Predicate> predicates{
        leaf::Equals{k("a"), "0"},
        leaf::Equals{k("a"), "100.0"},
        leaf::Equals{k("a"), "2.5"},
        leaf::Equals{k("a"), "k/"},
        leaf::StringPrefix{k("a"), "k"},
        leaf::Exists{k("a")},
        leaf::NumericAtLeast{k("a"), 0},
        leaf::MetadataEquals{"a", "7"},
        leaf::MetadataEquals{"a", "k1"},
        leaf::Equals{k("a"), "true"},
        leaf::Equals{k("seq"), "k9"},
        leaf::MetadataEquals{"origin", "5"},
        leaf::Equals{k("origin"), "000000000000000c"},
        leaf::NumericAtLeast{k("seq"), 3},
        leaf::Equals{k("a"), "18446744073709551615"},
    };
    for (const auto& doc : docs) {
        const ResultRow r{12, 3, test::text(doc)};
        for (const auto& p : predicates)
            EXPECT_EQ(matches(r, p), p.evaluate(row::tag_view(r)))
                << doc << " " << PredicateWire::from_predicate(p).to_json();
        auto budget = Budget::unlimited();
        auto sum = aggregate_rows(Rows{r}, AggregateFunction::Max, "a", 0, std::nullopt, budget);
        ASSERT_TRUE(sum);
        EXPECT_EQ(AggregateRowPayload::decode((*sum)[0].payload.span())->value.value, row::extract_numeric(r, "a"))
            << doc;
        auto distinct = aggregate_rows(Rows{r}, AggregateFunction::DistinctCount, "a", 0, std::nullopt, budget);
        ASSERT_TRUE(distinct);
        EXPECT_EQ(AggregateRowPayload::decode((*distinct)[0].payload.span())->value.count,
                  row::canonical_string(r, "a") ? 1u : 0u)
            << doc;
    }
}

// The Filter step builds only the pairs its predicate names and reads fields through a parsed payload;
// both must agree with a plain reference (the full tag view, a document parsed and walked by hand).
TEST(Filter, FastPathsEqualReference) {
    std::mt19937_64 rng(45);
    const std::vector<std::string> keys{"a", "b", "a.b", "seq", "origin", "", "c"};
    auto pick = [&](const auto& v) { return v[rng() % v.size()]; };
    // Values the one-pass scan must either read exactly or leave to the full reader.
    const std::vector<std::string> tricky{
        "-0",
        "1e2",
        "-2.5E-1",
        "1e400",
        "1e-400",
        "18446744073709551615",
        "18446744073709551616",
        "-9223372036854775809",
        "0.000001",
        "\"k\\u0031\"",
        "\"k\\n1\"",
        "\"k\\/\"",
        "\"\xc3\xa9\"",
        "\"\xc3\"",
        "\"a\x01\"",
        "01",
        "1.",
        ".5",
        "tru",
        "[1,]",
        "[ ]",
        "{ }",
        "[[[[1]]]]",
        "\"\"",
        "-",
    };
    // Member names the scan must treat as the reader does: repeats keep the later value, escaped
    // names, and "" holding an object, whose members flatten without a prefix.
    const std::vector<std::string> twists{
        "",
        " ",
        "\n",
        ",\"a\":3",
        ",\"a\":\"k1\",\"a\":7",
        ",\"\":{\"a\":41}",
        ",\"\\u0061\":5",
        ",\"a\\n\":5",
        ",\"\":4",
        "  x",
        std::string("\0", 1),
    };
    std::function<std::string(int)> value = [&](int depth) -> std::string {
        switch (rng() % (depth < 2 ? 8 : 6)) {
            case 0: return std::to_string(static_cast<int64_t>(rng() % 200) - 100);
            case 1: return row::float_text(static_cast<double>(rng() % 2000) / 8.0 - 100);
            case 2: return "\"" + std::to_string(rng() % 50) + "\"";
            case 3: return rng() % 2 ? "true" : "false";
            case 4: return "null";
            case 5: return "\"k" + std::to_string(rng() % 3) + "\"";
            case 6: return "[1,{\"a\":2}]";
            case 7: return pick(tricky);
            default: {
                std::string s = "{";
                const int n = static_cast<int>(rng() % 4);
                for (int i = 0; i < n; ++i) {
                    if (i) s += ",";
                    s += "\"" + pick(keys) + "\":" + value(depth + 1);
                }
                return s + "}";
            }
        }
    };
    std::function<Predicate(int)> predicate = [&](int depth) -> Predicate {
        const std::string key = pick(keys);
        const double t = static_cast<double>(rng() % 100) - 50;
        switch (rng() % (depth < 3 ? 12 : 8)) {
            case 0: return leaf::Exists{k(key)};
            case 1: return leaf::Equals{k(key), std::to_string(rng() % 50)};
            case 2: return leaf::NumericAtLeast{k(key), t};
            case 3: return leaf::NumericInRange{k(key), t, t + 30};
            case 4: return leaf::StringPrefix{k(key), "k"};
            case 5: return leaf::MetadataEquals{key, "true"};
            case 6: return leaf::MetadataNumericAtLeast{key, t};
            case 7: return leaf::Exists{k(key, TagAxis::Software)};
            case 8: return *Predicate::make_not(predicate(depth + 1));
            case 9: return *Predicate::make_or({predicate(depth + 1), predicate(depth + 1)});
            default: return *Predicate::make_and({predicate(depth + 1), predicate(depth + 1), predicate(depth + 1)});
        }
    };
    auto reference_numeric = [](const ResultRow& r, const std::string& field) -> std::optional<double> {
        if (field == "seq") return static_cast<double>(r.seq);
        if (field == "origin") return static_cast<double>(r.origin);
        nlohmann::json doc;
        try {
            doc = nlohmann::json::parse(r.payload.as_string_view());
        } catch (...) {
            return std::nullopt;
        }
        const nlohmann::json* cur = &doc;
        size_t pos = 0;
        while (true) {
            const size_t dot = field.find('.', pos);
            const std::string seg = field.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
            if (!cur->is_object() || !cur->contains(seg)) return std::nullopt;
            cur = &(*cur)[seg];
            if (dot == std::string::npos) break;
            pos = dot + 1;
        }
        if (cur->is_boolean()) return cur->get<bool>() ? 1.0 : 0.0;
        if (cur->is_number()) return cur->get<double>();
        return std::nullopt;
    };
    int kept = 0;
    ResultRow previous{0, 0, test::text("{}")};
    for (int i = 0; i < 3000; ++i) {
        std::string doc = rng() % 10 == 0 ? "not json" : value(1);
        if (rng() % 3 == 0 && doc.starts_with("{") && doc.size() > 2) {
            // Splice a twist in as the last member, or after the document.
            const std::string t = pick(twists);
            if (t.starts_with(","))
                doc.insert(doc.size() - 1, t);
            else
                doc += t;
        }
        const ResultRow r{rng() % 40, rng() % 40, test::text(doc)};
        const Predicate p = predicate(0);
        const bool want = p.evaluate(row::tag_view(r));
        const bool got = matches(r, p);
        ASSERT_EQ(got, want) << doc << " " << PredicateWire::from_predicate(p).to_json();
        kept += got;
        const std::string field = pick(keys);
        ASSERT_EQ(row::extract_numeric(r, field), reference_numeric(r, field)) << doc << " " << field;
        // The aggregate step reads a plain field by one scan: min over the row is the field's number,
        // and distinct texts over this row and the previous one are the canonical strings.
        auto budget = Budget::unlimited();
        auto min = aggregate_rows(Rows{r}, AggregateFunction::Min, field, 0, std::nullopt, budget);
        ASSERT_TRUE(min);
        auto decoded = AggregateRowPayload::decode((*min)[0].payload.span());
        ASSERT_TRUE(decoded);
        const auto want_number = reference_numeric(r, field);
        ASSERT_EQ(decoded->value.value.has_value(), want_number.has_value()) << doc << " " << field;
        if (want_number) {
            ASSERT_EQ(std::bit_cast<uint64_t>(*decoded->value.value), std::bit_cast<uint64_t>(*want_number)) << doc;
        }
        std::set<std::string> texts;
        for (const ResultRow* x : std::initializer_list<const ResultRow*>{&r, &previous})
            if (auto t = row::canonical_string(*x, row::ParsedPayload(x->payload), field)) texts.insert(*t);
        auto distinct =
            aggregate_rows(Rows{r, previous}, AggregateFunction::DistinctCount, field, 0, std::nullopt, budget);
        ASSERT_TRUE(distinct);
        ASSERT_EQ(AggregateRowPayload::decode((*distinct)[0].payload.span())->value.count, texts.size())
            << doc << " | " << previous.payload.as_string_view() << " " << field;
        previous = r;
    }
    EXPECT_GT(kept, 300);  // the generator exercises both outcomes
    EXPECT_LT(kept, 2700);
}

}  // namespace
}  // namespace qel::zeredb
