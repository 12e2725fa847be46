#pragma once
// Predicates: boolean expressions over one node's capabilities (its parsed tags and its metadata map).
// They select nodes for placement, filter query rows and drive debug reports.
//
// Seventeen kinds, numbered as `PredicateKind` (the numbering is shared with the wire form): fourteen
// leaf tests and the composites And, Or and Not. A `Predicate` owns its whole tree and is immutable.
// Leaves are built directly from their field structs; composites only through the checked builders
// `make_and`, `make_or` and `make_not`, which refuse a tree deeper than 256 levels or larger than
// 65,536 nodes. Every predicate the library holds therefore stays within those bounds, so evaluating,
// tracing, flattening, copying and destroying one recurse at most 256 deep whatever a peer sent.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "zere/capability/tags.hpp"

namespace qel::zere::predicate {

using capability::Tag;
using capability::TagAxis;
using capability::TagKey;

// What a predicate is evaluated against: tags in any order (duplicates allowed) and a metadata map
// ordered by key bytes.
struct CapabilityRecord {
    std::vector<Tag> tags;
    std::map<std::string, std::string, std::less<>> metadata;
};

enum class PredicateKind : uint8_t {
    Exists = 0,
    Equals = 1,
    NumericAtLeast = 2,
    NumericAtMost = 3,
    NumericInRange = 4,
    SemverAtLeast = 5,
    SemverAtMost = 6,
    SemverCompatible = 7,
    StringPrefix = 8,
    StringMatches = 9,
    MetadataExists = 10,
    MetadataEquals = 11,
    MetadataMatches = 12,
    MetadataNumericAtLeast = 13,
    And = 14,
    Or = 15,
    Not = 16,
};

// The variant's name as the trace and the error texts print it ("NumericAtLeast").
std::string_view kind_name(PredicateKind kind) noexcept;

// The deepest tree (a leaf is one level) and the most nodes a predicate may have.
inline constexpr uint64_t kMaxPredicateDepth = 256;
inline constexpr uint64_t kMaxPredicateNodes = 65536;

// A composite that would leave the bounds. Prints as "TooDeep { depth: 257, limit: 256 }" or
// "TooLarge { nodes: 70000, limit: 65536 }".
struct PredicateBoundError {
    enum class Kind : uint8_t { TooDeep, TooLarge };
    Kind kind = Kind::TooDeep;
    uint64_t value = 0;  // depth or node count
    uint64_t limit = 0;

    std::string to_string() const;
    friend bool operator==(const PredicateBoundError&, const PredicateBoundError&) = default;
};

// The fourteen leaves. Numbers are IEEE doubles; texts are kept exactly as given (versions and
// patterns are only interpreted when evaluated).
namespace leaf {
struct Exists {
    TagKey key;
    friend bool operator==(const Exists&, const Exists&) = default;
};
struct Equals {
    TagKey key;
    std::string value;
    friend bool operator==(const Equals&, const Equals&) = default;
};
struct NumericAtLeast {
    TagKey key;
    double threshold = 0;
    friend bool operator==(const NumericAtLeast&, const NumericAtLeast&) = default;
};
struct NumericAtMost {
    TagKey key;
    double threshold = 0;
    friend bool operator==(const NumericAtMost&, const NumericAtMost&) = default;
};
struct NumericInRange {
    TagKey key;
    double min = 0;
    double max = 0;
    friend bool operator==(const NumericInRange&, const NumericInRange&) = default;
};
struct SemverAtLeast {
    TagKey key;
    std::string version;
    friend bool operator==(const SemverAtLeast&, const SemverAtLeast&) = default;
};
struct SemverAtMost {
    TagKey key;
    std::string version;
    friend bool operator==(const SemverAtMost&, const SemverAtMost&) = default;
};
struct SemverCompatible {
    TagKey key;
    std::string version;
    friend bool operator==(const SemverCompatible&, const SemverCompatible&) = default;
};
struct StringPrefix {
    TagKey key;
    std::string prefix;
    friend bool operator==(const StringPrefix&, const StringPrefix&) = default;
};
struct StringMatches {
    TagKey key;
    std::string pattern;
    friend bool operator==(const StringMatches&, const StringMatches&) = default;
};
struct MetadataExists {
    std::string key;
    friend bool operator==(const MetadataExists&, const MetadataExists&) = default;
};
struct MetadataEquals {
    std::string key;
    std::string value;
    friend bool operator==(const MetadataEquals&, const MetadataEquals&) = default;
};
struct MetadataMatches {
    std::string key;
    std::string pattern;
    friend bool operator==(const MetadataMatches&, const MetadataMatches&) = default;
};
struct MetadataNumericAtLeast {
    std::string key;
    double threshold = 0;
    friend bool operator==(const MetadataNumericAtLeast&, const MetadataNumericAtLeast&) = default;
};
}  // namespace leaf

class Predicate;

namespace detail {
// Composite payloads; only the checked builders make them. Not keeps its one inner predicate in a
// vector of one so that the tree needs no separate box type. And and Or also keep the order in which
// the evaluators visit their clauses (positions by ascending cost, equal costs in list order): it
// depends on the clauses alone, so it is fixed when the composite is built, not found again for
// every record. Equality looks at the clauses only.
struct AndNode {
    std::vector<Predicate> clauses;
    std::vector<uint32_t> order;
};
struct OrNode {
    std::vector<Predicate> clauses;
    std::vector<uint32_t> order;
};
struct NotNode {
    std::vector<Predicate> inner;
};
bool operator==(const AndNode&, const AndNode&);
bool operator==(const OrNode&, const OrNode&);
bool operator==(const NotNode&, const NotNode&);

// The work estimate of each leaf, by variant number (metadata tests cheapest, version tests dearest).
inline constexpr std::array<uint32_t, 14> kLeafCost = {20, 21, 30, 30, 30, 60, 60, 60, 40, 50, 10, 11, 45, 25};
}  // namespace detail

// Alternative i is the variant numbered i.
using PredicateNode =
    std::variant<leaf::Exists, leaf::Equals, leaf::NumericAtLeast, leaf::NumericAtMost, leaf::NumericInRange,
                 leaf::SemverAtLeast, leaf::SemverAtMost, leaf::SemverCompatible, leaf::StringPrefix,
                 leaf::StringMatches, leaf::MetadataExists, leaf::MetadataEquals, leaf::MetadataMatches,
                 leaf::MetadataNumericAtLeast, detail::AndNode, detail::OrNode, detail::NotNode>;

// One of the fourteen leaf structs.
template <class T>
concept PredicateLeaf = std::is_same_v<T, leaf::Exists> || std::is_same_v<T, leaf::Equals> ||
    std::is_same_v<T, leaf::NumericAtLeast> || std::is_same_v<T, leaf::NumericAtMost> ||
    std::is_same_v<T, leaf::NumericInRange> || std::is_same_v<T, leaf::SemverAtLeast> ||
    std::is_same_v<T, leaf::SemverAtMost> || std::is_same_v<T, leaf::SemverCompatible> ||
    std::is_same_v<T, leaf::StringPrefix> || std::is_same_v<T, leaf::StringMatches> ||
    std::is_same_v<T, leaf::MetadataExists> || std::is_same_v<T, leaf::MetadataEquals> ||
    std::is_same_v<T, leaf::MetadataMatches> || std::is_same_v<T, leaf::MetadataNumericAtLeast>;

class Predicate {
public:
    template <PredicateLeaf T>
    Predicate(T leaf)
        : node_(std::move(leaf)), cost_(detail::kLeafCost[node_.index()]) {}  // NOLINT: a leaf is a predicate

    // Checked composites: refused when the result would be deeper than kMaxPredicateDepth or hold
    // more than kMaxPredicateNodes nodes.
    static Result<Predicate, PredicateBoundError> make_and(std::vector<Predicate> clauses);
    static Result<Predicate, PredicateBoundError> make_or(std::vector<Predicate> clauses);
    static Result<Predicate, PredicateBoundError> make_not(Predicate inner);

    PredicateKind kind() const noexcept { return static_cast<PredicateKind>(node_.index()); }
    bool is_leaf() const noexcept { return node_.index() < 14; }
    const PredicateNode& node() const noexcept { return node_; }
    template <class T>
    const T* get_if() const noexcept {
        return std::get_if<T>(&node_);
    }
    // And, Or: the clauses in list order; empty for every other kind.
    std::span<const Predicate> clauses() const noexcept;
    // And, Or: the clause positions in the order the evaluators visit them (ascending cost, equal
    // costs in list order); empty for every other kind.
    std::span<const uint32_t> visit_order() const noexcept;
    // Not: the inner predicate. Calling it on another kind is a programming error.
    const Predicate& inner() const noexcept;

    // Levels (a leaf is 1) and nodes of the tree, kept from construction.
    uint32_t depth() const noexcept { return depth_; }
    uint32_t node_count() const noexcept { return nodes_; }

    // The leaf test alone; a composite here is an internal error that stops the process.
    static bool evaluate_leaf(const Predicate& leaf, const CapabilityRecord& record) noexcept;
    // Clauses of And and Or in `visit_order`, chains of Not stripped first.
    bool evaluate(const CapabilityRecord& record) const;
    // Clauses in list order; always the same result as evaluate.
    bool evaluate_unplanned(const CapabilityRecord& record) const noexcept;

    friend bool operator==(const Predicate& a, const Predicate& b);
    friend uint32_t predicate_cost(const Predicate& p) noexcept;

private:
    struct Composite {};
    Predicate(Composite, PredicateNode node, uint32_t depth, uint32_t nodes, uint32_t cost)
        : node_(std::move(node)), depth_(depth), nodes_(nodes), cost_(cost) {}

    PredicateNode node_;
    uint32_t depth_ = 1;
    uint32_t nodes_ = 1;
    uint32_t cost_ = 0;  // predicate_cost, kept from construction
};

// Work estimate that orders clauses: leaves by kind (detail::kLeafCost), And and Or the saturating sum
// of their clauses (0 when empty), Not its inner predicate's. Kept from construction, like the depth.
uint32_t predicate_cost(const Predicate& p) noexcept;

}  // namespace qel::zere::predicate
