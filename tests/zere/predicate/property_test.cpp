// Properties over random predicates and records: the planned and unplanned evaluators and the trace
// agree; the trace lists exactly the leaves a cost-ordered evaluation runs, in that order; and the
// wire form round-trips (flatten, write, read, rebuild gives an equal predicate).

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "zere/predicate/trace.hpp"
#include "zere/predicate/wire.hpp"

namespace qel::zere::predicate {
namespace {

using namespace leaf;

class RandomPredicates {
public:
    explicit RandomPredicates(uint64_t seed) : rng_(seed) {}

    size_t pick(size_t n) { return static_cast<size_t>(rng_() % n); }

    TagKey key() {
        static const char* kKeys[] = {"gpu", "os", "m", "v", ""};
        return TagKey{static_cast<TagAxis>(pick(4)), kKeys[pick(std::size(kKeys))]};
    }
    std::string value() {
        static const char* kValues[] = {"1",
                                        "2.5",
                                        "-3",
                                        "nan",
                                        "inf",
                                        "1.2.3",
                                        "0.2.9",
                                        "linux",
                                        "windows",
                                        "",
                                        "1e400",
                                        "+7",
                                        "x\"\\\n\xc3\xa9\x01",
                                        "0.0.3"};
        return kValues[pick(std::size(kValues))];
    }
    std::string meta_key() {
        static const char* kMeta[] = {"region", "prio", "zone"};
        return kMeta[pick(std::size(kMeta))];
    }
    double number() {
        static const double kNumbers[] = {0, 1, 2.5, -3, 1e21, 5e-324, -0.0, 32, 0.1};
        return kNumbers[pick(std::size(kNumbers))];
    }

    Predicate leaf() {
        switch (pick(14)) {
            case 0: return Exists{key()};
            case 1: return Equals{key(), value()};
            case 2: return NumericAtLeast{key(), number()};
            case 3: return NumericAtMost{key(), number()};
            case 4: return NumericInRange{key(), number(), number()};
            case 5: return SemverAtLeast{key(), value()};
            case 6: return SemverAtMost{key(), value()};
            case 7: return SemverCompatible{key(), value()};
            case 8: return StringPrefix{key(), value()};
            case 9: return StringMatches{key(), value()};
            case 10: return MetadataExists{meta_key()};
            case 11: return MetadataEquals{meta_key(), value()};
            case 12: return MetadataMatches{meta_key(), value()};
            default: return MetadataNumericAtLeast{meta_key(), number()};
        }
    }

    Predicate tree(int depth) {
        if (depth == 0 || pick(3) == 0) return leaf();
        const size_t shape = pick(5);
        if (shape == 0) return *Predicate::make_not(tree(depth - 1));
        // Mostly short lists; now and then past the inline slots and the insertion-sort range.
        const size_t n = pick(10) == 0 ? 9 + pick(20) : pick(5);
        std::vector<Predicate> clauses;
        for (size_t i = 0; i < n; ++i) clauses.push_back(tree(depth - 1));
        return shape % 2 == 0 ? *Predicate::make_and(std::move(clauses)) : *Predicate::make_or(std::move(clauses));
    }

    CapabilityRecord record() {
        CapabilityRecord r;
        const size_t n = pick(8);
        for (size_t i = 0; i < n; ++i) {
            const auto k = key();
            std::string text = std::string(capability::axis_word(k.axis)) + "." + k.key;
            switch (pick(4)) {
                case 0: break;  // key only
                case 1: text += ":" + value(); break;
                default: text += "=" + value(); break;
            }
            if (pick(10) == 0) text = pick(2) ? "scope:" + text : "plain";
            r.tags.push_back(*Tag::parse(text));
        }
        for (size_t i = pick(3); i > 0; --i) r.metadata[meta_key()] = value();
        return r;
    }

private:
    std::mt19937_64 rng_;
};

// The leaves a cost-ordered evaluation runs, by an independent route: clause positions ordered with
// the standard library's stable sort.
bool planned_leaves(const Predicate& p, const CapabilityRecord& r, std::vector<std::string>& ran) {
    switch (p.kind()) {
        case PredicateKind::Not: return !planned_leaves(p.inner(), r, ran);
        case PredicateKind::And:
        case PredicateKind::Or: {
            const bool is_and = p.kind() == PredicateKind::And;
            const auto clauses = p.clauses();
            std::vector<size_t> order(clauses.size());
            std::iota(order.begin(), order.end(), size_t{0});
            std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
                return predicate_cost(clauses[a]) < predicate_cost(clauses[b]);
            });
            for (const size_t i : order) {
                if (planned_leaves(clauses[i], r, ran) != is_and) return !is_and;
            }
            return is_and;
        }
        default: ran.push_back(trace_label(p)); return Predicate::evaluate_leaf(p, r);
    }
}

void traced_leaves(const PredicateTraceNode& n, std::vector<std::string>& out) {
    const bool composite = n.label == "Not" || n.label.starts_with("And(") || n.label.starts_with("Or(");
    if (!composite) out.push_back(n.label);
    for (const auto& c : n.children) traced_leaves(c, out);
}

TEST(PredicateProperties, EvaluatorsAndTraceAgree) {
    RandomPredicates gen(0x5eed);
    size_t true_results = 0;
    for (int i = 0; i < 3000; ++i) {
        const auto p = gen.tree(5);
        for (int k = 0; k < 4; ++k) {
            const auto r = gen.record();
            const bool planned = p.evaluate(r);
            EXPECT_EQ(p.evaluate_unplanned(r), planned);
            const auto t = evaluate_with_trace(p, r);
            EXPECT_EQ(t.result, planned);
            EXPECT_EQ(t.root.result, planned);
            std::vector<std::string> ran;
            EXPECT_EQ(planned_leaves(p, r, ran), planned);
            std::vector<std::string> traced;
            traced_leaves(t.root, traced);
            ASSERT_EQ(traced, ran) << PredicateWire::from_predicate(p).to_json();
            true_results += planned ? 1 : 0;
        }
    }
    // Both outcomes are well represented, so the agreement above means something.
    EXPECT_GT(true_results, 2000u);
    EXPECT_LT(true_results, 10000u);
}

TEST(PredicateProperties, WireRoundTrip) {
    RandomPredicates gen(0xfeed);
    for (int i = 0; i < 3000; ++i) {
        const auto p = gen.tree(6);
        const auto wire = PredicateWire::from_predicate(p);
        ASSERT_EQ(wire.nodes.size(), p.node_count());
        ASSERT_EQ(wire.root_idx + 1, wire.nodes.size());
        const auto text = wire.to_json();
        auto read = PredicateWire::deserialize(text);
        ASSERT_TRUE(read.has_value()) << read.error().to_string() << "\n" << text;
        EXPECT_EQ(*read, wire);
        auto back = from_wire(std::move(*read));
        ASSERT_TRUE(back.has_value()) << back.error().to_string();
        EXPECT_EQ(*back, p) << text;
        EXPECT_EQ(PredicateWire::from_predicate(*back).to_json(), text);
    }
}

}  // namespace
}  // namespace qel::zere::predicate
