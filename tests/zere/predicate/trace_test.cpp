// Traced evaluation: the seventeen label formats (numbers in shortest fixed form, the three quoted
// texts and their escapes) and the shape of the trace: cost order, short circuits, Not chains.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "zere/predicate/trace.hpp"

namespace qel::zere::predicate {
namespace {

using namespace leaf;

TagKey trace_key(TagAxis axis, std::string key) { return TagKey{axis, std::move(key)}; }

Predicate trace_and(std::vector<Predicate> c) { return *Predicate::make_and(std::move(c)); }
Predicate trace_or(std::vector<Predicate> c) { return *Predicate::make_or(std::move(c)); }
Predicate trace_not(Predicate p) { return *Predicate::make_not(std::move(p)); }

TEST(PredicateTrace, Labels) {
    const auto H = TagAxis::Hardware;
    const auto S = TagAxis::Software;
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        Predicate p;
        const char* label;
    };
    const std::vector<Case> cases = {
        {Exists{trace_key(H, "gpu")}, "Exists(hardware.gpu)"},
        {Equals{trace_key(S, "os"), "windows"}, "Equals(software.os=windows)"},
        {Equals{trace_key(S, "os"), "a\"b"}, "Equals(software.os=a\"b)"},
        {NumericAtLeast{trace_key(H, "memory_gb"), 8}, "NumericAtLeast(hardware.memory_gb >= 8)"},
        {NumericAtMost{trace_key(H, "m"), 2.5}, "NumericAtMost(hardware.m <= 2.5)"},
        {NumericInRange{trace_key(H, "memory_gb"), 16, 64}, "NumericInRange(hardware.memory_gb in [16, 64])"},
        {NumericInRange{trace_key(H, "m"), -inf, inf}, "NumericInRange(hardware.m in [-inf, inf])"},
        {NumericAtLeast{trace_key(H, "m"), std::nan("")}, "NumericAtLeast(hardware.m >= NaN)"},
        {NumericAtLeast{trace_key(H, "m"), -0.0}, "NumericAtLeast(hardware.m >= -0)"},
        {NumericAtLeast{trace_key(H, "m"), 1e21}, "NumericAtLeast(hardware.m >= 1000000000000000000000)"},
        {NumericAtLeast{trace_key(H, "m"), 0.1}, "NumericAtLeast(hardware.m >= 0.1)"},
        {NumericAtLeast{trace_key(H, "m"), 1.5e-7}, "NumericAtLeast(hardware.m >= 0.00000015)"},
        {SemverAtLeast{trace_key(S, "cuda"), "12.1"}, "SemverAtLeast(software.cuda >= 12.1)"},
        {SemverAtMost{trace_key(S, "cuda"), "x y"}, "SemverAtMost(software.cuda <= x y)"},
        {SemverCompatible{trace_key(S, "torch"), "2.1.0"}, "SemverCompatible(software.torch ~= 2.1.0)"},
        {StringPrefix{trace_key(S, "os"), "windows"}, "StringPrefix(software.os starts with \"windows\")"},
        {StringMatches{trace_key(TagAxis::Devices, "cam"), "a\"b\\c"},
         "StringMatches(devices.cam contains \"a\\\"b\\\\c\")"},
        {StringMatches{trace_key(TagAxis::Dataforts, ""), std::string("\t\n\r\0\x01\x1f\x7f", 7)},
         "StringMatches(dataforts. contains \"\\t\\n\\r\\0\\u{1}\\u{1f}\\u{7f}\")"},
        {StringMatches{trace_key(H, "k"), "\xc2\x85 \xc3\xa9"},
         "StringMatches(hardware.k contains \"\\u{85} \xc3\xa9\")"},
        // Combining marks, separators other than the space, format, private-use and unassigned code
        // points are escaped; printable non-ASCII characters and the single quote are not.
        {StringPrefix{trace_key(H, "k"), "e\xcc\x81\xc2\xa0\xe2\x80\x8b\xe2\x80\xa8\xee\x80\x80\xcd\xb8"},
         "StringPrefix(hardware.k starts with \"e\\u{301}\\u{a0}\\u{200b}\\u{2028}\\u{e000}\\u{378}\")"},
        {MetadataMatches{"m", "'\xe2\x82\xac\xf0\x9f\x99\x82\xe4\xb8\xad"},
         "MetadataMatches(m contains \"'\xe2\x82\xac\xf0\x9f\x99\x82\xe4\xb8\xad\")"},
        {MetadataExists{"region"}, "MetadataExists(region)"},
        {MetadataEquals{"region", "eu west"}, "MetadataEquals(region=eu west)"},
        {MetadataMatches{"region", "eu\n"}, "MetadataMatches(region contains \"eu\\n\")"},
        {MetadataNumericAtLeast{"prio", 3}, "MetadataNumericAtLeast(prio >= 3)"},
        {trace_and({Exists{trace_key(H, "a")}, Exists{trace_key(H, "b")}}), "And(2 clauses)"},
        {trace_or({}), "Or(0 clauses)"},
        {trace_not(MetadataExists{"m"}), "Not"},
    };
    for (const auto& c : cases) EXPECT_EQ(trace_label(c.p), c.label);
}

TEST(PredicateTrace, ShapeFollowsThePlannedEvaluation) {
    const auto absent = CapabilityRecord{};
    // The cheap metadata test runs first; being false, the version test never runs.
    {
        const auto p = trace_and({SemverAtLeast{trace_key(TagAxis::Software, "cuda"), "12"}, MetadataExists{"region"}});
        const auto t = evaluate_with_trace(p, absent);
        EXPECT_FALSE(t.result);
        EXPECT_EQ(t.root, (PredicateTraceNode{"And(2 clauses)", false, {{"MetadataExists(region)", false, {}}}}));
    }
    CapabilityRecord r;
    r.metadata = {{"region", "eu"}};
    r.tags = {*Tag::parse("hardware.gpu")};
    // Or stops at its first true clause, the cheapest.
    {
        const auto p = trace_or({Exists{trace_key(TagAxis::Hardware, "gpu")}, MetadataExists{"region"},
                                 SemverAtLeast{trace_key(TagAxis::Software, "x"), "1"}});
        const auto t = evaluate_with_trace(p, r);
        EXPECT_TRUE(t.result);
        EXPECT_EQ(t.root, (PredicateTraceNode{"Or(3 clauses)", true, {{"MetadataExists(region)", true, {}}}}));
    }
    // Equal costs keep list order; every clause shows when none decides early.
    {
        const auto p = trace_and(
            {MetadataExists{"b"}, MetadataExists{"a"}, MetadataEquals{"region", "eu"}, MetadataExists{"region"}});
        r.metadata["a"] = "";
        r.metadata["b"] = "";
        const auto t = evaluate_with_trace(p, r);
        EXPECT_TRUE(t.result);
        ASSERT_EQ(t.root.children.size(), 4u);
        EXPECT_EQ(t.root.children[0].label, "MetadataExists(b)");
        EXPECT_EQ(t.root.children[1].label, "MetadataExists(a)");
        EXPECT_EQ(t.root.children[2].label, "MetadataExists(region)");
        EXPECT_EQ(t.root.children[3].label, "MetadataEquals(region=eu)");
    }
    // Empty composites, and Not chains kept node by node.
    EXPECT_EQ(evaluate_with_trace(trace_and({}), r).root, (PredicateTraceNode{"And(0 clauses)", true, {}}));
    EXPECT_EQ(evaluate_with_trace(trace_or({}), r).root, (PredicateTraceNode{"Or(0 clauses)", false, {}}));
    {
        const auto t = evaluate_with_trace(trace_not(trace_not(Exists{trace_key(TagAxis::Hardware, "gpu")})), r);
        EXPECT_TRUE(t.result);
        EXPECT_EQ(t.root, (PredicateTraceNode{"Not", true, {{"Not", false, {{"Exists(hardware.gpu)", true, {}}}}}}));
    }
    // A nested composite is ordered by its summed cost: the Or (10 + 11) before the StringPrefix (40).
    {
        const auto p = trace_and({StringPrefix{trace_key(TagAxis::Hardware, "gpu"), ""},
                                  trace_or({MetadataExists{"none"}, MetadataEquals{"region", "eu"}})});
        const auto t = evaluate_with_trace(p, r);
        EXPECT_FALSE(t.result);  // the key-only tag has no value to start with ""
        ASSERT_EQ(t.root.children.size(), 2u);
        EXPECT_EQ(t.root.children[0].label, "Or(2 clauses)");
        EXPECT_EQ(t.root.children[0].children.size(), 2u);
        EXPECT_TRUE(t.root.children[0].result);
        EXPECT_EQ(t.root.children[1].label, "StringPrefix(hardware.gpu starts with \"\")");
    }
}

}  // namespace
}  // namespace qel::zere::predicate
