#include "compute/groups/placement.hpp"

namespace qel::compute::groups {

bool StaticPlacementView::local_matches(const zere::capability::CapabilityFilter& filter) const {
    for (const auto& n : nodes_)
        if (n.id == local_) return filter.matches_tags(n.tags);
    return false;  // a view that does not list the local node offers it to no one
}

std::optional<std::vector<uint64_t>> StaticPlacementView::query(
    const zere::capability::CapabilityFilter& filter) const {
    if (!index_available_) return std::nullopt;
    std::vector<uint64_t> out;
    for (const auto& n : nodes_)
        if (filter.matches_tags(n.tags)) out.push_back(n.id);
    return out;
}

Result<uint64_t, std::string> place_with_spread(const zere::capability::CapabilityFilter& filter,
                                                const PlacementView& view,
                                                const std::unordered_set<uint64_t>& excluded) {
    uint64_t candidate = 0;
    if (view.local_matches(filter)) {
        candidate = view.local_node();
    } else {
        auto nodes = view.query(filter);
        if (!nodes) return std::unexpected(std::string("capability index unavailable"));
        if (nodes->empty()) return std::unexpected(std::string("no nodes match capability requirements"));
        candidate = nodes->front();
    }
    if (excluded.empty() || !excluded.contains(candidate)) return candidate;
    auto nodes = view.query(filter);
    if (!nodes) return std::unexpected(std::string("capability index unavailable"));
    for (uint64_t n : *nodes)
        if (!excluded.contains(n)) return n;
    return std::unexpected(std::string("all candidate nodes are excluded by spread constraint"));
}

}  // namespace qel::compute::groups
