#include "zere/predicate/predicate.hpp"

#include <algorithm>
#include <array>
#include <numeric>

#include <fmt/format.h>

#include "base/invariant.hpp"
#include "base/saturating.hpp"

namespace qel::zere::predicate {

std::string_view kind_name(PredicateKind kind) noexcept {
    static constexpr std::array<std::string_view, 17> kNames = {"Exists",
                                                                "Equals",
                                                                "NumericAtLeast",
                                                                "NumericAtMost",
                                                                "NumericInRange",
                                                                "SemverAtLeast",
                                                                "SemverAtMost",
                                                                "SemverCompatible",
                                                                "StringPrefix",
                                                                "StringMatches",
                                                                "MetadataExists",
                                                                "MetadataEquals",
                                                                "MetadataMatches",
                                                                "MetadataNumericAtLeast",
                                                                "And",
                                                                "Or",
                                                                "Not"};
    const auto i = static_cast<size_t>(kind);
    return i < kNames.size() ? kNames[i] : std::string_view("Unknown");
}

std::string PredicateBoundError::to_string() const {
    if (kind == Kind::TooDeep) return fmt::format("TooDeep {{ depth: {}, limit: {} }}", value, limit);
    return fmt::format("TooLarge {{ nodes: {}, limit: {} }}", value, limit);
}

namespace detail {
bool operator==(const AndNode& a, const AndNode& b) { return a.clauses == b.clauses; }
bool operator==(const OrNode& a, const OrNode& b) { return a.clauses == b.clauses; }
bool operator==(const NotNode& a, const NotNode& b) { return a.inner == b.inner; }
}  // namespace detail

namespace {

struct Shape {
    uint32_t depth = 0;
    uint32_t nodes = 0;
    uint32_t cost = 0;
};

// Depth, size and cost of a composite over `children`, or the bound it would break. Sizes add in 64
// bits with saturation, so no count of clauses wraps round to a small figure; the cost is the sum
// held at the 32-bit maximum (what adding clause by clause with saturation gives).
Result<Shape, PredicateBoundError> composite_shape(std::span<const Predicate> children) {
    uint64_t depth = 0;
    uint64_t nodes = 1;
    uint64_t cost = 0;
    for (const auto& c : children) {
        depth = std::max<uint64_t>(depth, c.depth());
        nodes = saturating_add(nodes, c.node_count());
        cost = saturating_add(cost, predicate_cost(c));
    }
    depth += 1;
    if (depth > kMaxPredicateDepth) {
        return std::unexpected(PredicateBoundError{PredicateBoundError::Kind::TooDeep, depth, kMaxPredicateDepth});
    }
    if (nodes > kMaxPredicateNodes) {
        return std::unexpected(PredicateBoundError{PredicateBoundError::Kind::TooLarge, nodes, kMaxPredicateNodes});
    }
    return Shape{static_cast<uint32_t>(depth), static_cast<uint32_t>(nodes),
                 static_cast<uint32_t>(std::min<uint64_t>(cost, UINT32_MAX))};
}

// Clause positions sorted by (cost, position): a stable sort by cost keeps list order among equals.
std::vector<uint32_t> visit_order_of(std::span<const Predicate> clauses) {
    std::vector<uint32_t> order(clauses.size());
    std::iota(order.begin(), order.end(), uint32_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return predicate_cost(clauses[a]) < predicate_cost(clauses[b]); });
    return order;
}

}  // namespace

Result<Predicate, PredicateBoundError> Predicate::make_and(std::vector<Predicate> clauses) {
    auto shape = composite_shape(clauses);
    if (!shape) return std::unexpected(shape.error());
    auto order = visit_order_of(clauses);
    return Predicate(Composite{}, detail::AndNode{std::move(clauses), std::move(order)}, shape->depth, shape->nodes,
                     shape->cost);
}

Result<Predicate, PredicateBoundError> Predicate::make_or(std::vector<Predicate> clauses) {
    auto shape = composite_shape(clauses);
    if (!shape) return std::unexpected(shape.error());
    auto order = visit_order_of(clauses);
    return Predicate(Composite{}, detail::OrNode{std::move(clauses), std::move(order)}, shape->depth, shape->nodes,
                     shape->cost);
}

Result<Predicate, PredicateBoundError> Predicate::make_not(Predicate inner) {
    auto shape = composite_shape(std::span<const Predicate>(&inner, 1));
    if (!shape) return std::unexpected(shape.error());
    std::vector<Predicate> one;
    one.push_back(std::move(inner));
    return Predicate(Composite{}, detail::NotNode{std::move(one)}, shape->depth, shape->nodes, shape->cost);
}

std::span<const Predicate> Predicate::clauses() const noexcept {
    if (const auto* a = std::get_if<detail::AndNode>(&node_)) return a->clauses;
    if (const auto* o = std::get_if<detail::OrNode>(&node_)) return o->clauses;
    return {};
}

std::span<const uint32_t> Predicate::visit_order() const noexcept {
    if (const auto* a = std::get_if<detail::AndNode>(&node_)) return a->order;
    if (const auto* o = std::get_if<detail::OrNode>(&node_)) return o->order;
    return {};
}

const Predicate& Predicate::inner() const noexcept {
    const auto* n = std::get_if<detail::NotNode>(&node_);
    QEL_INVARIANT(n != nullptr && n->inner.size() == 1, "BUG: Predicate::inner called on a predicate that is not Not");
    return n->inner.front();
}

bool operator==(const Predicate& a, const Predicate& b) {
    return a.node_count() == b.node_count() && a.node_ == b.node_;
}

uint32_t predicate_cost(const Predicate& p) noexcept { return p.cost_; }

}  // namespace qel::zere::predicate
