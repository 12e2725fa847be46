#pragma once
// The wire form of a predicate: a flat list of nodes in which composites name their children by index,
// plus the index of the root. It has no nesting, so it is written without recursion and its shape is
// checked before any tree is built. As JSON (compact, members in this order):
//
//   {"nodes":[{"kind":"metadata_exists","key":"region"},
//             {"kind":"exists","key":{"axis":"hardware","key":"gpu"}},
//             {"kind":"not","child":1},
//             {"kind":"and","children":[0,2]}],
//    "root_idx":3}
//
// Kinds, in variant order, with their members after "kind": exists (key), equals (key, value),
// numeric_at_least / numeric_at_most (key, threshold), numeric_in_range (key, min, max),
// semver_at_least / semver_at_most / semver_compatible (key, version), string_prefix (key, prefix),
// string_matches (key, pattern), metadata_exists (key), metadata_equals (key, value), metadata_matches
// (key, pattern), metadata_numeric_at_least (key, threshold), and / or (children), not (child). The ten
// tag kinds write "key" as {"axis": <lower-case axis word>, "key": <text>}, the metadata kinds as text.
// Numbers are JSON numbers in the canonical float form: the shortest digits that read back as the same
// value, plain decimal (".0" after an integral value) for magnitudes from 1e-5 up to below 1e16 and
// exponent form outside ("16.0", "0.5", "1e16", "1e-6"). The infinities and NaN, which JSON cannot
// hold, are written as null (which the reader refuses). Indexes are unsigned 32-bit.
//
// The writer emits post-order (every child before its parent, clauses in list order, the root last).
// The reader (`deserialize`, wire_json.cpp) is stricter than a generic JSON reader: see there.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "zere/predicate/predicate.hpp"

namespace qel::zere::predicate {

namespace wire_node {
struct And {
    std::vector<uint32_t> children;
    friend bool operator==(const And&, const And&) = default;
};
struct Or {
    std::vector<uint32_t> children;
    friend bool operator==(const Or&, const Or&) = default;
};
struct Not {
    uint32_t child = 0;
    friend bool operator==(const Not&, const Not&) = default;
};
}  // namespace wire_node

// Alternative i is the kind numbered i (as `PredicateKind`); leaves carry the same structs as the tree.
using PredicateNodeWire =
    std::variant<leaf::Exists, leaf::Equals, leaf::NumericAtLeast, leaf::NumericAtMost, leaf::NumericInRange,
                 leaf::SemverAtLeast, leaf::SemverAtMost, leaf::SemverCompatible, leaf::StringPrefix,
                 leaf::StringMatches, leaf::MetadataExists, leaf::MetadataEquals, leaf::MetadataMatches,
                 leaf::MetadataNumericAtLeast, wire_node::And, wire_node::Or, wire_node::Not>;

// The kind's name on the wire ("numeric_in_range").
std::string_view wire_kind_name(PredicateKind kind) noexcept;

// The largest text `deserialize` reads; longer texts are refused before any byte is parsed.
inline constexpr size_t kMaxPredicateWireBytes = size_t{16} << 20;

// A read failure: what went wrong, and the 1-based line and column (in bytes) where reading stopped.
// Line and column are 0 for a text refused unread (over the size limit).
struct WireReadError {
    std::string message;
    uint64_t line = 0;
    uint64_t column = 0;

    // "<message> at line L column C", or the message alone when nothing was read.
    std::string to_string() const;
};

struct PredicateWire {
    std::vector<PredicateNodeWire> nodes;
    uint32_t root_idx = 0;

    // The post-order flattening, without recursion.
    static PredicateWire from_predicate(const Predicate& p);

    // Reads one document (wire_json.cpp).
    static Result<PredicateWire, WireReadError> deserialize(std::string_view text);
    // The compact JSON document.
    std::string to_json() const;

    friend bool operator==(const PredicateWire&, const PredicateWire&) = default;
};

// Why a read document builds no predicate. Text form: the variant name, then for variants with fields
// " { ", "name: value" pairs separated by ", ", and " }":
//   Empty
//   RootOutOfBounds { root_idx: 4, len: 3 }
//   ChildOutOfBounds { child: 9, len: 3 }
//   CycleDetected { parent: 2, child: 5 }
//   TooDeep { depth: 100000, limit: 256 }
//   TooLarge { nodes: 18446744073709551615, limit: 65536 }
struct PredicateWireError {
    enum class Kind : uint8_t { Empty, RootOutOfBounds, ChildOutOfBounds, CycleDetected, TooDeep, TooLarge };
    Kind kind = Kind::Empty;
    // In text order: (root_idx, len), (child, len), (parent, child), (depth, limit), (nodes, limit).
    uint64_t first = 0;
    uint64_t second = 0;

    std::string to_string() const;
    friend bool operator==(const PredicateWireError&, const PredicateWireError&) = default;
};

// Builds the tree rooted at `root_idx`. Checks, in order: nodes present, root in range, then every
// node the root reaches, depth first from the root, each composite comparing all its child indexes
// with its own (each must be strictly lower) before any child is entered; then the tree's depth (at
// most 256 levels) and its size once shared children are expanded (at most 65,536 nodes, counted
// with saturation before anything is built). Nodes the root does not reach are not checked. Each
// reachable node is checked once and nothing recurses, so neither deep chains nor documents whose
// sharing would expand to astronomic sizes cost more than their own length.
Result<Predicate, PredicateWireError> from_wire(PredicateWire wire);

}  // namespace qel::zere::predicate
