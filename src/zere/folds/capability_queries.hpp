#pragma once
// Capability queries over the node's capability index, answered locally without network traffic.
//
// One rule decides every query: an indexed entry matches a filter exactly when
// `CapabilityFilter::matches_tags` accepts its tags. The postings only narrow the entries to test
// (every filter key is one the postings carry exactly or as a superset), so `query`, the scoped query
// and best-node selection all equal a scan that tests every entry.
//
// Query: `query(fold, filter)` (find_nodes); `find_nodes_scoped`, `find_best_node`,
// `find_best_node_scoped`, each with the fold and, for the scoped forms, the node's subnet context.
// The node-level forms at the end read the fold and the context from a node.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zere/capability/filter.hpp"
#include "zere/capability/scope.hpp"
#include "zere/folds/capability_index.hpp"

namespace qel::zere::node {
class ZereNode;
}

namespace qel::zere::capability {

// A filter with four preference weights, each brought into [0, 1] (NaN counts as 0).
struct CapabilityRequirement {
    CapabilityFilter filter;
    float prefer_more_memory = 0;
    float prefer_more_vram = 0;
    float prefer_faster_inference = 0;
    float prefer_loaded_models = 0;

    static float clamp_weight(float w) noexcept;
    static CapabilityRequirement make(CapabilityFilter filter, float memory, float vram, float inference, float loaded);
};

// 0 when the filter rejects the node; otherwise 1.0 plus, per weight above 0, the weight times a
// fraction capped at 1: memory / 256 GB, total VRAM / 80 GB, best model tokens_per_sec / 1000, loaded
// models / models. So 1.0 to 5.0 for a matching node.
float score_capability_match(const CapabilityRequirement& requirement, const CapabilitySet& node);

// The candidate clauses of a filter: the required tag texts (plus 'hardware.gpu' and
// 'hardware.gpu.vendor=<name>' for the GPU clauses, which the filter tests on those tags), one group of
// "model:<id>" and one of "tool:<id>" keys.
folds::IndexClauses index_clauses(const CapabilityFilter& filter);

// What the scoped forms know of the node: its id, its subnet, and its subnet policy's assignment of a
// node's tag texts to a subnet (empty without a policy: SameSubnet then admits only the node itself).
struct SubnetScope {
    uint64_t own_node_id = 0;
    uint32_t own_subnet = 0;
    std::function<std::optional<uint32_t>(std::span<const std::string>)> assign;
};

// The publishers of the entries that match, ascending, once each. The empty filter returns every
// indexed publisher without counting a query.
std::vector<uint64_t> query(const folds::CapabilityFold& fold, const CapabilityFilter& filter);
inline std::vector<uint64_t> find_nodes(const folds::CapabilityFold& fold, const CapabilityFilter& filter) {
    return query(fold, filter);
}

// As `query`, keeping only entries inside `scope`; under Any this drops "scope:subnet-local" nodes.
std::vector<uint64_t> find_nodes_scoped(const folds::CapabilityFold& fold, const CapabilityFilter& filter,
                                        const ScopeFilter& scope, const SubnetScope& subnet);

// A node a query leaves out (empty: none).
using SkipNode = std::function<bool(uint64_t node_id)>;

// The matching node with the highest score; ties, and all-zero weights, go to the lowest node id.
// Nodes `skip` names are not candidates.
std::optional<uint64_t> find_best_node(const folds::CapabilityFold& fold, const CapabilityRequirement& requirement,
                                       const SkipNode& skip = {});
// The same among the entries inside `scope`, judged before scoring.
std::optional<uint64_t> find_best_node_scoped(const folds::CapabilityFold& fold,
                                              const CapabilityRequirement& requirement, const ScopeFilter& scope,
                                              const SubnetScope& subnet, const SkipNode& skip = {});

// The announced tags of `node_id` (its record-key-0 entry), or an empty set when the index holds none;
// what channel admission tests a subscriber's `subscribe_caps` against.
std::shared_ptr<const CapabilitySet> announced_tags(const folds::CapabilityFold& fold, uint64_t node_id);

// ---- on a node -----------------------------------------------------------------------------------
// These leave out the peers the node holds for failed (their entries stay in the index until the
// peer is heard again or its session times out): a caller that picks from the answer would otherwise
// pick a node it already knows dead.

SubnetScope subnet_scope_of(const node::ZereNode& node);
std::vector<uint64_t> find_nodes(const node::ZereNode& node, const CapabilityFilter& filter);
std::vector<uint64_t> find_nodes_scoped(const node::ZereNode& node, const CapabilityFilter& filter,
                                        const ScopeFilter& scope);
std::optional<uint64_t> find_best_node(const node::ZereNode& node, const CapabilityRequirement& requirement);
std::optional<uint64_t> find_best_node_scoped(const node::ZereNode& node, const CapabilityRequirement& requirement,
                                              const ScopeFilter& scope);

}  // namespace qel::zere::capability
