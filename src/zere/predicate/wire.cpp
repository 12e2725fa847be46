#include "zere/predicate/wire.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "base/invariant.hpp"
#include "base/saturating.hpp"

namespace qel::zere::predicate {

std::string_view wire_kind_name(PredicateKind kind) noexcept {
    static constexpr std::array<std::string_view, 17> kNames = {"exists",
                                                                "equals",
                                                                "numeric_at_least",
                                                                "numeric_at_most",
                                                                "numeric_in_range",
                                                                "semver_at_least",
                                                                "semver_at_most",
                                                                "semver_compatible",
                                                                "string_prefix",
                                                                "string_matches",
                                                                "metadata_exists",
                                                                "metadata_equals",
                                                                "metadata_matches",
                                                                "metadata_numeric_at_least",
                                                                "and",
                                                                "or",
                                                                "not"};
    const auto i = static_cast<size_t>(kind);
    return i < kNames.size() ? kNames[i] : std::string_view();
}

std::string WireReadError::to_string() const {
    if (line == 0) return message;
    return fmt::format("{} at line {} column {}", message, line, column);
}

std::string PredicateWireError::to_string() const {
    switch (kind) {
        case Kind::Empty: return "Empty";
        case Kind::RootOutOfBounds: return fmt::format("RootOutOfBounds {{ root_idx: {}, len: {} }}", first, second);
        case Kind::ChildOutOfBounds: return fmt::format("ChildOutOfBounds {{ child: {}, len: {} }}", first, second);
        case Kind::CycleDetected: return fmt::format("CycleDetected {{ parent: {}, child: {} }}", first, second);
        case Kind::TooDeep: return fmt::format("TooDeep {{ depth: {}, limit: {} }}", first, second);
        case Kind::TooLarge: return fmt::format("TooLarge {{ nodes: {}, limit: {} }}", first, second);
    }
    return "Unknown";
}

PredicateWire PredicateWire::from_predicate(const Predicate& root) {
    struct Step {
        enum class Op : uint8_t { Visit, FinishAnd, FinishOr, FinishNot };
        Op op;
        const Predicate* node;
        size_t count;
    };
    PredicateWire wire;
    wire.nodes.reserve(root.node_count());
    std::vector<Step> work;
    std::vector<uint32_t> indexes;
    work.push_back({Step::Op::Visit, &root, 0});
    const auto emit = [&](PredicateNodeWire node) {
        indexes.push_back(static_cast<uint32_t>(wire.nodes.size()));
        wire.nodes.push_back(std::move(node));
    };
    while (!work.empty()) {
        const Step step = work.back();
        work.pop_back();
        switch (step.op) {
            case Step::Op::Visit: {
                const Predicate& p = *step.node;
                if (p.kind() == PredicateKind::And || p.kind() == PredicateKind::Or) {
                    const auto clauses = p.clauses();
                    work.push_back({p.kind() == PredicateKind::And ? Step::Op::FinishAnd : Step::Op::FinishOr, nullptr,
                                    clauses.size()});
                    // Last clause pushed first, so that the first is visited first.
                    for (size_t i = clauses.size(); i-- > 0;) work.push_back({Step::Op::Visit, &clauses[i], 0});
                } else if (p.kind() == PredicateKind::Not) {
                    work.push_back({Step::Op::FinishNot, nullptr, 0});
                    work.push_back({Step::Op::Visit, &p.inner(), 0});
                } else {
                    std::visit(
                        [&](const auto& l) {
                        using T = std::decay_t<decltype(l)>;
                        if constexpr (PredicateLeaf<T>) emit(PredicateNodeWire(std::in_place_type<T>, l));
                        },
                        p.node());
                }
                break;
            }
            case Step::Op::FinishAnd:
            case Step::Op::FinishOr: {
                QEL_INVARIANT(indexes.size() >= step.count, "BUG: a composite's clauses emitted too few nodes");
                std::vector<uint32_t> children(indexes.end() - static_cast<ptrdiff_t>(step.count), indexes.end());
                indexes.resize(indexes.size() - step.count);
                if (step.op == Step::Op::FinishAnd)
                    emit(wire_node::And{std::move(children)});
                else
                    emit(wire_node::Or{std::move(children)});
                break;
            }
            case Step::Op::FinishNot: {
                QEL_INVARIANT(!indexes.empty(), "Not body must emit one child before FinishNot");
                const uint32_t child = indexes.back();
                indexes.pop_back();
                emit(wire_node::Not{child});
                break;
            }
        }
    }
    QEL_INVARIANT(!indexes.empty(), "predicate must produce at least one node");
    wire.root_idx = indexes.back();
    return wire;
}

namespace {

// Child indexes of a wire node: the list of And and Or, the one child of Not, nothing for a leaf.
std::span<const uint32_t> wire_children(const PredicateNodeWire& node) noexcept {
    if (const auto* a = std::get_if<wire_node::And>(&node)) return a->children;
    if (const auto* o = std::get_if<wire_node::Or>(&node)) return o->children;
    if (const auto* n = std::get_if<wire_node::Not>(&node)) return {&n->child, 1};
    return {};
}

std::unexpected<PredicateWireError> wire_error(PredicateWireError::Kind kind, uint64_t first = 0, uint64_t second = 0) {
    return std::unexpected(PredicateWireError{kind, first, second});
}

std::unexpected<PredicateWireError> bound_error(const PredicateBoundError& e) {
    return wire_error(e.kind == PredicateBoundError::Kind::TooDeep ? PredicateWireError::Kind::TooDeep
                                                                   : PredicateWireError::Kind::TooLarge,
                      e.value, e.limit);
}

}  // namespace

Result<Predicate, PredicateWireError> from_wire(PredicateWire wire) {
    using Kind = PredicateWireError::Kind;
    auto& nodes = wire.nodes;
    const size_t len = nodes.size();
    if (len == 0) return wire_error(Kind::Empty);
    const uint32_t root = wire.root_idx;
    if (root >= len) return wire_error(Kind::RootOutOfBounds, root, len);

    // Structure: the depth-first visit of a recursive build, each node entered once. A node met again
    // through another reference was fully checked already (or the first fault would have ended the
    // walk), so skipping it reports the same first fault.
    std::vector<uint8_t> reached(len, 0);
    std::vector<uint32_t> stack{root};
    while (!stack.empty()) {
        const uint32_t i = stack.back();
        stack.pop_back();
        if (i >= len) return wire_error(Kind::ChildOutOfBounds, i, len);
        if (reached[i] != 0) continue;
        reached[i] = 1;
        const auto children = wire_children(nodes[i]);
        for (const uint32_t c : children) {
            if (c >= i) return wire_error(Kind::CycleDetected, i, c);
        }
        for (size_t k = children.size(); k-- > 0;) stack.push_back(children[k]);
    }

    // Shape: children sit below their parents, so one pass upwards sees every child before its
    // parents. Sizes count shared children once per reference, with saturation.
    std::vector<uint32_t> depth(len, 0);
    std::vector<uint64_t> size(len, 0);
    for (size_t i = 0; i < len; ++i) {
        if (reached[i] == 0) continue;
        uint32_t d = 0;
        uint64_t s = 1;
        for (const uint32_t c : wire_children(nodes[i])) {
            d = std::max(d, depth[c]);
            s = saturating_add(s, size[c]);
        }
        depth[i] = d + 1;
        size[i] = s;
    }
    if (depth[root] > kMaxPredicateDepth) return wire_error(Kind::TooDeep, depth[root], kMaxPredicateDepth);
    if (size[root] > kMaxPredicateNodes) return wire_error(Kind::TooLarge, size[root], kMaxPredicateNodes);
    depth = {};
    size = {};

    // Build upwards, once per reachable node (at most 65,536 of them now). A child's tree moves into
    // its last referring parent and is copied for the others, so what is held at any time stays within
    // the size of the final tree.
    std::vector<uint32_t> order;
    for (size_t i = 0; i < len; ++i) {
        if (reached[i] != 0) order.push_back(static_cast<uint32_t>(i));
    }
    reached = {};
    const auto slot_of = [&](uint32_t index) {
        return static_cast<size_t>(std::lower_bound(order.begin(), order.end(), index) - order.begin());
    };
    std::vector<uint32_t> refs(order.size(), 0);
    for (const uint32_t i : order) {
        for (const uint32_t c : wire_children(nodes[i])) ++refs[slot_of(c)];
    }
    std::vector<std::optional<Predicate>> built(order.size());
    const auto take = [&](uint32_t index) -> Predicate {
        const size_t s = slot_of(index);
        if (--refs[s] == 0) {
            Predicate p = std::move(*built[s]);
            built[s].reset();
            return p;
        }
        return *built[s];
    };
    for (size_t s = 0; s < order.size(); ++s) {
        auto& node = nodes[order[s]];
        std::optional<Result<Predicate, PredicateBoundError>> made;
        std::visit(
            [&](auto& n) {
            using T = std::decay_t<decltype(n)>;
            if constexpr (PredicateLeaf<T>) {
                made.emplace(Predicate(std::move(n)));
            } else if constexpr (std::is_same_v<T, wire_node::Not>) {
                made.emplace(Predicate::make_not(take(n.child)));
            } else {
                std::vector<Predicate> clauses;
                clauses.reserve(n.children.size());
                for (const uint32_t c : n.children) clauses.push_back(take(c));
                if constexpr (std::is_same_v<T, wire_node::And>)
                    made.emplace(Predicate::make_and(std::move(clauses)));
                else
                    made.emplace(Predicate::make_or(std::move(clauses)));
            }
            },
            node);
        // The bounds were checked on the whole tree above; a builder refusing here would be a fault
        // of that check, reported rather than hidden.
        if (!made->has_value()) return bound_error(made->error());
        built[s].emplace(std::move(**made));
    }
    return std::move(*built[slot_of(root)]);
}

}  // namespace qel::zere::predicate
