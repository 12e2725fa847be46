// Predicate evaluation: the number and version readers, the caret rule, every leaf test over tag lists
// and metadata (tag lookup by axis and key, skipped unparsable values, separators ignored), costs,
// the composites and the bounds the checked builders keep.

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "zere/predicate/numbers.hpp"
#include "zere/predicate/predicate.hpp"

namespace qel::zere::predicate {
namespace {

using namespace leaf;

TagKey hw(std::string key) { return TagKey{TagAxis::Hardware, std::move(key)}; }
TagKey sw(std::string key) { return TagKey{TagAxis::Software, std::move(key)}; }

CapabilityRecord eval_record(std::vector<std::string> tags,
                             std::map<std::string, std::string, std::less<>> metadata = {}) {
    CapabilityRecord r;
    for (const auto& t : tags) r.tags.push_back(*Tag::parse(t));
    r.metadata = std::move(metadata);
    return r;
}

// The version rule as it is written: cut at the first '-' or '+', split the core at '.', one to three
// components, each trimmed of ASCII white space and then decimal digits that fit in 64 bits.
std::optional<SemanticVersion> version_step_by_step(std::string_view text) {
    std::string_view core = text.substr(0, std::min(text.find_first_of("-+"), text.size()));
    std::vector<std::string_view> pieces;
    for (size_t dot; (dot = core.find('.')) != std::string_view::npos; core.remove_prefix(dot + 1))
        pieces.push_back(core.substr(0, dot));
    pieces.push_back(core);
    if (pieces.size() > 3) return std::nullopt;
    uint64_t parts[3] = {0, 0, 0};
    for (size_t i = 0; i < pieces.size(); ++i) {
        std::string_view s = pieces[i];
        const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
        while (!s.empty() && space(s.front())) s.remove_prefix(1);
        while (!s.empty() && space(s.back())) s.remove_suffix(1);
        if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
        const auto r = std::from_chars(s.data(), s.data() + s.size(), parts[i]);
        if (r.ec != std::errc()) return std::nullopt;
    }
    return SemanticVersion{parts[0], parts[1], parts[2]};
}

Predicate eval_and(std::vector<Predicate> c) { return *Predicate::make_and(std::move(c)); }
Predicate eval_or(std::vector<Predicate> c) { return *Predicate::make_or(std::move(c)); }
Predicate eval_not(Predicate p) { return *Predicate::make_not(std::move(p)); }

TEST(PredicateNumbers, WholeTextDecimalLiteral) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* text;
        std::optional<double> value;
    };
    const Case cases[] = {
        {"1", 1},
        {"+1", 1},
        {"-1.5", -1.5},
        {".5", 0.5},
        {"1.", 1},
        {"1e3", 1000},
        {"1E+3", 1000},
        {"2.5e-1", 0.25},
        {"007", 7},
        {"-0", -0.0},
        {"inf", inf},
        {"+INF", inf},
        {"-Infinity", -inf},
        {"iNfInItY", inf},
        {"1e400", inf},
        {"-1e400", -inf},
        {"1e-400", 0.0},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {".", std::nullopt},
        {"e5", std::nullopt},
        {"1e", std::nullopt},
        {"1e+", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1_000", std::nullopt},
        {"0x10", std::nullopt},
        {"nan(1)", std::nullopt},
        {"infin", std::nullopt},
        {"++1", std::nullopt},
        {"+-1", std::nullopt},
        {"1.2.3", std::nullopt},
        {"high", std::nullopt},
        {"1,5", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto v = parse_number(c.text);
        ASSERT_EQ(v.has_value(), c.value.has_value());
        if (v) {
            EXPECT_EQ(*v, *c.value);
            EXPECT_EQ(std::signbit(*v), std::signbit(*c.value));
        }
    }
    for (const char* nan : {"nan", "NaN", "-nan", "+NAN"}) {
        const auto v = parse_number(nan);
        ASSERT_TRUE(v.has_value()) << nan;
        EXPECT_TRUE(std::isnan(*v)) << nan;
    }
    // Subnormals round as the C library rounds them.
    EXPECT_EQ(*parse_number("4.9e-324"), std::numeric_limits<double>::denorm_min());
    EXPECT_EQ(*parse_number("3e-324"), std::numeric_limits<double>::denorm_min());
}

TEST(PredicateNumbers, LenientVersionsAndTheCaretRule) {
    struct Case {
        const char* text;
        std::optional<SemanticVersion> v;
    };
    const Case cases[] = {
        {"1.2.3", SemanticVersion{1, 2, 3}},
        {"1.2", SemanticVersion{1, 2, 0}},
        {"7", SemanticVersion{7, 0, 0}},
        {"1.2.3-beta", SemanticVersion{1, 2, 3}},
        {"1.2.0-rc1", SemanticVersion{1, 2, 0}},
        {"1.2.3+build.7", SemanticVersion{1, 2, 3}},
        {"1.2-3.4", SemanticVersion{1, 2, 0}},
        {" 1 . 2 . 3 ", SemanticVersion{1, 2, 3}},
        {"\t1\r\n.2", SemanticVersion{1, 2, 0}},
        {"01.002.0003", SemanticVersion{1, 2, 3}},
        {"18446744073709551615.0.1", SemanticVersion{UINT64_MAX, 0, 1}},
        {"18446744073709551616", std::nullopt},
        {"1.2.3.4", std::nullopt},
        {"1..3", std::nullopt},
        {"1.2.", std::nullopt},
        {".1", std::nullopt},
        {"", std::nullopt},
        {"-1", std::nullopt},
        {"1.x", std::nullopt},
        {"v1.2", std::nullopt},
        {"+1.2", std::nullopt},
        {"1 2", std::nullopt},
        {"1 -x.y", SemanticVersion{1, 0, 0}},
        {"1.2.3.4-x", std::nullopt},
        {"1.2.3-4.5.6.7", SemanticVersion{1, 2, 3}},
        {"1.-2", std::nullopt},
        {"1.\t+", std::nullopt},
        {"1. ", std::nullopt},
        {"18446744073709551615", SemanticVersion{UINT64_MAX, 0, 0}},
        {"0.18446744073709551620", std::nullopt},
        {"\xc2\xa0"
         "1",
         std::nullopt},  // only ASCII white space is trimmed
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_semantic_version(c.text), c.v);
    }
    // Beside a reader that takes the rule step by step (cut, split, trim, digits), on short texts
    // of the characters that matter.
    std::mt19937_64 rng(0x7e75);
    const std::string_view alphabet = "0129.-+ \tx";
    for (int i = 0; i < 200000; ++i) {
        std::string text(rng() % 12, ' ');
        for (char& ch : text) ch = alphabet[rng() % alphabet.size()];
        if (rng() % 50 == 0) text.insert(rng() % (text.size() + 1), "18446744073709551616");
        ASSERT_EQ(parse_semantic_version(text), version_step_by_step(text)) << '"' << text << '"';
    }

    struct Caret {
        SemanticVersion wanted;
        SemanticVersion have;
        bool ok;
    };
    const Caret carets[] = {
        {{1, 2, 3}, {1, 9, 0}, true},  {{1, 2, 3}, {1, 2, 3}, true},  {{1, 2, 3}, {2, 0, 0}, false},
        {{1, 2, 3}, {1, 2, 2}, false}, {{1, 2, 3}, {1, 3, 0}, true},  {{0, 2, 3}, {0, 2, 9}, true},
        {{0, 2, 3}, {0, 3, 0}, false}, {{0, 2, 3}, {0, 2, 2}, false}, {{0, 2, 3}, {1, 2, 3}, false},
        {{0, 0, 3}, {0, 0, 3}, true},  {{0, 0, 3}, {0, 0, 4}, false}, {{0, 0, 3}, {0, 1, 3}, false},
        {{0, 0, 0}, {0, 0, 0}, true},
    };
    for (const auto& c : carets) {
        EXPECT_EQ(semver_compatible(c.wanted, c.have), c.ok)
            << c.wanted.major << '.' << c.wanted.minor << '.' << c.wanted.patch << " vs " << c.have.major << '.'
            << c.have.minor << '.' << c.have.patch;
    }
}

TEST(PredicateEvaluate, LeafTests) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        Predicate p;
        std::vector<std::string> tags;
        std::map<std::string, std::string, std::less<>> metadata;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"exists without value", Exists{hw("gpu")}, {"hardware.gpu"}, {}, true},
        {"exists with value", Exists{hw("gpu")}, {"hardware.gpu=nvidia"}, {}, true},
        {"exists other axis", Exists{hw("gpu")}, {"software.gpu"}, {}, false},
        {"exists longer key", Exists{hw("gpu")}, {"hardware.gpu.vendor=x"}, {}, false},
        {"exists plain and reserved", Exists{TagKey{TagAxis::Dataforts, "x"}}, {"dataforts:x", "plain"}, {}, false},
        {"equals empty vs key only", Equals{hw("gpu"), ""}, {"hardware.gpu"}, {}, false},
        {"equals empty value", Equals{hw("gpu"), ""}, {"hardware.gpu="}, {}, true},
        {"equals second tag", Equals{sw("os"), "linux"}, {"software.os=mac", "software.os:linux"}, {}, true},
        {"equals is byte exact", Equals{sw("os"), "linux"}, {"software.os=Linux"}, {}, false},
        {"separator ignored", NumericAtLeast{hw("memory_gb"), 32}, {"hardware.memory_gb:64"}, {}, true},
        {"unparsable skipped", NumericAtLeast{sw("cuda"), 11}, {"software.cuda=abc", "software.cuda=12"}, {}, true},
        {"at least equal", NumericAtLeast{hw("m"), 32}, {"hardware.m=32"}, {}, true},
        {"at least below", NumericAtLeast{hw("m"), 32}, {"hardware.m=31.99"}, {}, false},
        {"nan never at least", NumericAtLeast{hw("m"), -inf}, {"hardware.m=nan"}, {}, false},
        {"nan never at most", NumericAtMost{hw("m"), inf}, {"hardware.m=NaN"}, {}, false},
        {"inf at least finite", NumericAtLeast{hw("m"), 1e308}, {"hardware.m=inf"}, {}, true},
        {"at most", NumericAtMost{hw("m"), 8}, {"hardware.m=+8"}, {}, true},
        {"nan threshold", NumericAtLeast{hw("m"), std::nan("")}, {"hardware.m=1"}, {}, false},
        {"range inclusive", NumericInRange{hw("m"), 1, 1}, {"hardware.m=1.0"}, {}, true},
        {"range outside", NumericInRange{hw("m"), 16, 64}, {"hardware.m=65"}, {}, false},
        {"range reversed", NumericInRange{hw("m"), 10, 1}, {"hardware.m=5"}, {}, false},
        {"range key only tag", NumericInRange{hw("m"), 0, 10}, {"hardware.m"}, {}, false},
        {"semver at least", SemverAtLeast{sw("v"), "1.2"}, {"software.v=1.2.0"}, {}, true},
        {"semver pre-release ignored", SemverAtLeast{sw("v"), "1.2"}, {"software.v=1.2.0-rc1"}, {}, true},
        {"semver bad wanted", SemverAtLeast{sw("v"), "1.x"}, {"software.v=9.9.9"}, {}, false},
        {"semver bad tag skipped", SemverAtLeast{sw("v"), "2"}, {"software.v=x", "software.v=2.0.1"}, {}, true},
        {"semver at most", SemverAtMost{sw("v"), "1.2.3"}, {"software.v=1.2.4"}, {}, false},
        {"semver at most equal", SemverAtMost{sw("v"), "1.2.3"}, {"software.v=1.2.3-beta"}, {}, true},
        {"caret true", SemverCompatible{sw("v"), "1.2.3"}, {"software.v=1.9.0"}, {}, true},
        {"caret major", SemverCompatible{sw("v"), "1.2.3"}, {"software.v=2.0.0"}, {}, false},
        {"caret 0.x", SemverCompatible{sw("v"), "0.2.3"}, {"software.v=0.3.0", "software.v=0.2.9"}, {}, true},
        {"caret 0.0.x", SemverCompatible{sw("v"), "0.0.3"}, {"software.v=0.0.4"}, {}, false},
        {"prefix", StringPrefix{sw("os"), "win"}, {"software.os=windows"}, {}, true},
        {"prefix empty", StringPrefix{sw("os"), ""}, {"software.os="}, {}, true},
        {"prefix key only", StringPrefix{sw("os"), ""}, {"software.os"}, {}, false},
        {"matches substring", StringMatches{sw("os"), "ndo"}, {"software.os=windows"}, {}, true},
        {"matches no syntax", StringMatches{sw("os"), "w.*s"}, {"software.os=windows"}, {}, false},
        {"matches empty", StringMatches{sw("os"), ""}, {"software.os=linux"}, {}, true},
        {"matches empty needs value", StringMatches{sw("os"), ""}, {"software.os"}, {}, false},
        {"metadata exists", MetadataExists{"region"}, {}, {{"region", ""}}, true},
        {"metadata missing", MetadataExists{"region"}, {"hardware.region"}, {}, false},
        {"metadata equals", MetadataEquals{"region", "eu"}, {}, {{"region", "eu"}}, true},
        {"metadata equals differs", MetadataEquals{"region", "eu"}, {}, {{"region", "eu-west"}}, false},
        {"metadata matches", MetadataMatches{"region", "west"}, {}, {{"region", "eu-west"}}, true},
        {"metadata matches missing", MetadataMatches{"region", ""}, {}, {}, false},
        {"metadata numeric", MetadataNumericAtLeast{"prio", 2}, {}, {{"prio", "2.5"}}, true},
        {"metadata numeric word", MetadataNumericAtLeast{"prio", 0}, {}, {{"prio", "high"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = eval_record(c.tags, c.metadata);
        EXPECT_EQ(Predicate::evaluate_leaf(c.p, r), c.expected);
        EXPECT_EQ(c.p.evaluate(r), c.expected);
        EXPECT_EQ(c.p.evaluate_unplanned(r), c.expected);
    }
}

TEST(PredicateEvaluate, Composites) {
    const auto r = eval_record({"hardware.gpu", "software.os=linux"}, {{"region", "eu"}});
    const Predicate yes = Exists{hw("gpu")};
    const Predicate no = MetadataExists{"zone"};
    struct Case {
        const char* name;
        Predicate p;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"empty and", eval_and({}), true},
        {"empty or", eval_or({}), false},
        {"not empty and", eval_not(eval_and({})), false},
        {"and all true", eval_and({yes, yes}), true},
        {"and one false", eval_and({yes, no, yes}), false},
        {"or one true", eval_or({no, no, yes}), true},
        {"not not", eval_not(eval_not(yes)), true},
        {"three nots", eval_not(eval_not(eval_not(yes))), false},
        {"not inside and", eval_and({eval_not(no), eval_or({no, eval_not(eval_not(yes))})}), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.p.evaluate(r), c.expected);
        EXPECT_EQ(c.p.evaluate_unplanned(r), c.expected);
    }
    // More clauses than the inline slots and than the insertion-sort range.
    for (size_t n : {8u, 9u, 20u, 21u, 300u}) {
        std::vector<Predicate> clauses(n, yes);
        clauses.back() = no;
        EXPECT_FALSE(eval_and(clauses).evaluate(r)) << n;
        EXPECT_TRUE(eval_or(clauses).evaluate(r)) << n;
        clauses.back() = yes;
        EXPECT_TRUE(eval_and(clauses).evaluate(r)) << n;
    }
}

TEST(PredicateEvaluate, LeafEvaluatorRefusesComposites) {
    const auto r = eval_record({"hardware.gpu"});
    EXPECT_DEATH((void)Predicate::evaluate_leaf(eval_and({}), r),
                 "internal error: entered unreachable code: evaluate_leaf called with a composite Predicate; "
                 "routing bug in evaluate / evaluate_unplanned");
    EXPECT_DEATH((void)Predicate::evaluate_leaf(eval_not(Exists{hw("gpu")}), r),
                 "evaluate_leaf called with a composite");
}

TEST(PredicateEvaluate, Costs) {
    const Predicate leaves[] = {
        Exists{hw("a")},
        Equals{hw("a"), "v"},
        NumericAtLeast{hw("a"), 1},
        NumericAtMost{hw("a"), 1},
        NumericInRange{hw("a"), 0, 1},
        SemverAtLeast{hw("a"), "1"},
        SemverAtMost{hw("a"), "1"},
        SemverCompatible{hw("a"), "1"},
        StringPrefix{hw("a"), "p"},
        StringMatches{hw("a"), "p"},
        MetadataExists{"m"},
        MetadataEquals{"m", "v"},
        MetadataMatches{"m", "p"},
        MetadataNumericAtLeast{"m", 1},
    };
    const uint32_t expected[] = {20, 21, 30, 30, 30, 60, 60, 60, 40, 50, 10, 11, 45, 25};
    for (size_t i = 0; i < std::size(leaves); ++i) {
        EXPECT_EQ(static_cast<size_t>(leaves[i].kind()), i);
        EXPECT_EQ(predicate_cost(leaves[i]), expected[i]) << kind_name(leaves[i].kind());
    }
    EXPECT_EQ(predicate_cost(eval_and({})), 0u);
    EXPECT_EQ(predicate_cost(eval_or({leaves[0], leaves[5]})), 80u);
    EXPECT_EQ(predicate_cost(eval_not(eval_and({leaves[10], eval_not(leaves[13])}))), 35u);
}

TEST(PredicateBounds, CheckedBuildersKeepDepthAndSize) {
    Predicate p = Exists{hw("gpu")};
    for (int i = 1; i < 256; ++i) p = *Predicate::make_not(std::move(p));
    EXPECT_EQ(p.depth(), 256u);
    EXPECT_EQ(p.node_count(), 256u);
    const auto deeper = Predicate::make_not(p);
    ASSERT_FALSE(deeper.has_value());
    EXPECT_EQ(deeper.error().to_string(), "TooDeep { depth: 257, limit: 256 }");
    const auto in_and = Predicate::make_and({Exists{hw("x")}, p});
    ASSERT_FALSE(in_and.has_value());
    EXPECT_EQ(in_and.error().kind, PredicateBoundError::Kind::TooDeep);

    std::vector<Predicate> many(65535, Predicate(MetadataExists{"m"}));
    const auto full = Predicate::make_or(many);
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->node_count(), 65536u);
    EXPECT_EQ(full->depth(), 2u);
    many.push_back(MetadataExists{"m"});
    const auto over = Predicate::make_and(std::move(many));
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().to_string(), "TooLarge { nodes: 65537, limit: 65536 }");
    // Sizes add up across levels: two full halves do not fit under one more node.
    std::vector<Predicate> half(32766, Predicate(MetadataExists{"m"}));
    const auto h = *Predicate::make_and(std::move(half));
    EXPECT_EQ(h.node_count(), 32767u);
    EXPECT_EQ(Predicate::make_or({h, h, Exists{hw("x")}})->node_count(), 65536u);
    EXPECT_FALSE(Predicate::make_or({h, h, Exists{hw("x")}, Exists{hw("y")}}).has_value());
}

TEST(PredicateEvaluate, EqualityIsStructural) {
    EXPECT_EQ(Predicate(Equals{hw("a"), "1"}), Predicate(Equals{hw("a"), "1"}));
    EXPECT_NE(Predicate(Equals{hw("a"), "1"}), Predicate(Equals{sw("a"), "1"}));
    EXPECT_NE(Predicate(MetadataExists{"a"}), Predicate(MetadataEquals{"a", ""}));
    EXPECT_EQ(eval_and({Exists{hw("a")}}), eval_and({Exists{hw("a")}}));
    EXPECT_NE(eval_and({Exists{hw("a")}}), eval_or({Exists{hw("a")}}));
    EXPECT_NE(eval_and({Exists{hw("a")}, Exists{hw("b")}}), eval_and({Exists{hw("b")}, Exists{hw("a")}}));
}

}  // namespace
}  // namespace qel::zere::predicate
