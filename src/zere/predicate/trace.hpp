#pragma once
// Traced evaluation: the same visit as `Predicate::evaluate`, recorded node by node, for operators
// who ask why a node was or was not selected. The labels are a stable text format that debug
// reports parse (per-clause statistics, redacted copies):
//
//   Exists(k)   Equals(k=v)   NumericAtLeast(k >= n)   NumericAtMost(k <= n)   NumericInRange(k in [a, b])
//   SemverAtLeast(k >= v)   SemverAtMost(k <= v)   SemverCompatible(k ~= v)
//   StringPrefix(k starts with "p")   StringMatches(k contains "p")
//   MetadataExists(m)   MetadataEquals(m=v)   MetadataMatches(m contains "p")   MetadataNumericAtLeast(m >= n)
//   And(N clauses)   Or(N clauses)   Not
//
// A tag key prints as "axis.key". Numbers print in the shortest fixed form that reads back as the same
// value ("8", "0.5", "-0", "inf", "NaN"). Only the three pattern-like texts (prefix and both patterns)
// are quoted: '"' and '\' take a backslash, tab, line feed, carriage return and NUL print as \t \n \r
// \0, and every other character that does not print (controls, format characters, separators but the
// space, surrogates, private-use and unassigned code points, by ICU's general category) and every
// grapheme-extending character (combining marks) as \u{hex}, lower-case without leading zeros. Every
// other text prints as it is.
//
// And and Or list only the clauses that were evaluated, in evaluation order (ascending cost, stable);
// each Not of a chain has its own node.

#include <string>
#include <vector>

#include "zere/predicate/predicate.hpp"

namespace qel::zere::predicate {

struct PredicateTraceNode {
    std::string label;
    bool result = false;
    std::vector<PredicateTraceNode> children;

    friend bool operator==(const PredicateTraceNode&, const PredicateTraceNode&) = default;
};

struct TracedEvaluation {
    bool result = false;  // equal to root.result
    PredicateTraceNode root;
};

TracedEvaluation evaluate_with_trace(const Predicate& p, const CapabilityRecord& record);

// The label of one node, as the trace writes it.
std::string trace_label(const Predicate& p);

}  // namespace qel::zere::predicate
