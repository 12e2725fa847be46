#pragma once
// Where a new group member runs: the placement view of a node (does the local node satisfy a filter,
// which nodes does the capability index offer) and the choice under the spread constraint.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/result.hpp"
#include "zere/capability/filter.hpp"
#include "zere/capability/tags.hpp"

namespace qel::compute::groups {

// The placement view of a node: whether the local node satisfies a filter, and the capability index's
// candidates for it (best first). A missing index gives nothing.
class PlacementView {
public:
    virtual ~PlacementView() = default;
    virtual uint64_t local_node() const = 0;
    virtual bool local_matches(const zere::capability::CapabilityFilter& filter) const = 0;
    virtual std::optional<std::vector<uint64_t>> query(const zere::capability::CapabilityFilter& filter) const = 0;
};

// A fixed set of nodes with their tags (a node without a mesh, and tests).
class StaticPlacementView : public PlacementView {
public:
    struct Node {
        uint64_t id = 0;
        zere::capability::TagSet tags;
    };
    StaticPlacementView(uint64_t local, std::vector<Node> nodes, bool index_available = true)
        : local_(local), nodes_(std::move(nodes)), index_available_(index_available) {}
    uint64_t local_node() const override { return local_; }
    bool local_matches(const zere::capability::CapabilityFilter& filter) const override;
    std::optional<std::vector<uint64_t>> query(const zere::capability::CapabilityFilter& filter) const override;

private:
    uint64_t local_;
    std::vector<Node> nodes_;  // in preference order; may include the local node
    bool index_available_;
};

// A view over two callables, for a mesh node: whether its own capability set satisfies a filter, and
// its capability index's candidates (for example capability::find_nodes of the node), nothing when the
// index is unavailable.
class CallbackPlacementView : public PlacementView {
public:
    using LocalMatch = std::function<bool(const zere::capability::CapabilityFilter&)>;
    using Query = std::function<std::optional<std::vector<uint64_t>>(const zere::capability::CapabilityFilter&)>;
    CallbackPlacementView(uint64_t local, LocalMatch local_match, Query query)
        : local_(local), local_match_(std::move(local_match)), query_(std::move(query)) {}
    uint64_t local_node() const override { return local_; }
    bool local_matches(const zere::capability::CapabilityFilter& filter) const override {
        return local_match_ && local_match_(filter);
    }
    std::optional<std::vector<uint64_t>> query(const zere::capability::CapabilityFilter& filter) const override {
        if (!query_) return std::nullopt;
        return query_(filter);
    }

private:
    uint64_t local_;
    LocalMatch local_match_;
    Query query_;
};

// The node for a new member: the local node when it satisfies the filter, else the index's first
// candidate; when that one is excluded, the index's first candidate not excluded. Texts: "no nodes match
// capability requirements", "capability index unavailable", "all candidate nodes are excluded by spread
// constraint".
Result<uint64_t, std::string> place_with_spread(const zere::capability::CapabilityFilter& filter,
                                                const PlacementView& view,
                                                const std::unordered_set<uint64_t>& excluded);

}  // namespace qel::compute::groups
