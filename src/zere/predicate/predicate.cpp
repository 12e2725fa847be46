#include "zere/predicate/predicate.hpp"

#include <algorithm>
#include <array>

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

// Depth and size of a composite over `children`, or the bound it would break. Sizes add in 64 bits
// with saturation, so no count of clauses wraps round to a small figure.
Result<std::pair<uint32_t, uint32_t>, PredicateBoundError> composite_shape(std::span<const Predicate> children) {
    uint64_t depth = 0;
    uint64_t nodes = 1;
    for (const auto& c : children) {
        depth = std::max<uint64_t>(depth, c.depth());
        nodes = saturating_add(nodes, c.node_count());
    }
    depth += 1;
    if (depth > kMaxPredicateDepth) {
        return std::unexpected(PredicateBoundError{PredicateBoundError::Kind::TooDeep, depth, kMaxPredicateDepth});
    }
    if (nodes > kMaxPredicateNodes) {
        return std::unexpected(PredicateBoundError{PredicateBoundError::Kind::TooLarge, nodes, kMaxPredicateNodes});
    }
    return std::pair{static_cast<uint32_t>(depth), static_cast<uint32_t>(nodes)};
}

}  // namespace

Result<Predicate, PredicateBoundError> Predicate::make_and(std::vector<Predicate> clauses) {
    auto shape = composite_shape(clauses);
    if (!shape) return std::unexpected(shape.error());
    return Predicate(Composite{}, detail::AndNode{std::move(clauses)}, shape->first, shape->second);
}

Result<Predicate, PredicateBoundError> Predicate::make_or(std::vector<Predicate> clauses) {
    auto shape = composite_shape(clauses);
    if (!shape) return std::unexpected(shape.error());
    return Predicate(Composite{}, detail::OrNode{std::move(clauses)}, shape->first, shape->second);
}

Result<Predicate, PredicateBoundError> Predicate::make_not(Predicate inner) {
    auto shape = composite_shape(std::span<const Predicate>(&inner, 1));
    if (!shape) return std::unexpected(shape.error());
    std::vector<Predicate> one;
    one.push_back(std::move(inner));
    return Predicate(Composite{}, detail::NotNode{std::move(one)}, shape->first, shape->second);
}

std::span<const Predicate> Predicate::clauses() const noexcept {
    if (const auto* a = std::get_if<detail::AndNode>(&node_)) return a->clauses;
    if (const auto* o = std::get_if<detail::OrNode>(&node_)) return o->clauses;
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

uint32_t predicate_cost(const Predicate& p) noexcept {
    static constexpr std::array<uint32_t, 14> kLeafCost = {20, 21, 30, 30, 30, 60, 60, 60, 40, 50, 10, 11, 45, 25};
    switch (p.kind()) {
        case PredicateKind::And:
        case PredicateKind::Or: {
            uint32_t sum = 0;
            for (const auto& c : p.clauses()) {
                const uint32_t cost = predicate_cost(c);
                sum = cost > UINT32_MAX - sum ? UINT32_MAX : sum + cost;
            }
            return sum;
        }
        case PredicateKind::Not: return predicate_cost(p.inner());
        default: return kLeafCost[static_cast<size_t>(p.kind())];
    }
}

}  // namespace qel::zere::predicate
