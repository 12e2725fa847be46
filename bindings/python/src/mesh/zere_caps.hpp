#pragma once
// The capability dictionaries of the mesh classes: the readers that turn a capability set, a filter,
// a placement requirement and a scope given as Python dicts into the node's query records, and the
// capability queries that QelZere and AsyncQelZere share.
//
// Readers look keys up by exact text (a missing key and a None value are both absent), ignore keys
// they do not name, and stop at the first bad value with a Python exception (TypeError, ValueError or
// OverflowError) that the calling method raises unchanged. They run with the interpreter lock held.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "boundary/common.hpp"
#include "boundary/registry.hpp"
#include "runtime/runtime.hpp"
#include "zere/capability/scope.hpp"
#include "zere/capability/sets.hpp"
#include "zere/folds/capability_queries.hpp"

namespace qel::zere::node {
class ZereNode;
}

namespace qel::py {

zere::capability::CapabilitySet parse_capability_set(const pyb::dict& caps);
zere::capability::CapabilityFilter parse_capability_filter(const pyb::dict& filter);
zere::capability::CapabilityRequirement capability_requirement_from_py(const pyb::dict& requirement);
zere::capability::ScopeFilter scope_filter_from_py(const pyb::dict& scope);

// A text as a double-quoted literal: quotes and backslashes escaped, control characters written as
// \t, \r, \n, \0 or \u{..}; the form the option-word errors quote a refused word in.
std::string quoted_literal(std::string_view text);

// The queries over the node's capability index, in memory, as both mesh classes run them: the dicts
// (already checked to be dicts) are read in argument order, then the index is queried.
pyb::list find_nodes_py(const zere::node::ZereNode& node, const pyb::dict& filter);
pyb::list find_nodes_scoped_py(const zere::node::ZereNode& node, const pyb::dict& filter, const pyb::dict& scope);
// The winning node id, or None (0 is a node id).
pyb::object find_best_node_py(const zere::node::ZereNode& node, const pyb::dict& requirement);
pyb::object find_best_node_scoped_py(const zere::node::ZereNode& node, const pyb::dict& requirement,
                                     const pyb::dict& scope);

// Signs and sends the node's announcement to its direct peers and indexes it locally; the error is
// the node's text, which the callers prefix with "capability: ".
rt::Task<Result<void, std::string>> announce_task(std::shared_ptr<zere::node::ZereNode> node,
                                                  zere::capability::CapabilitySet caps);

// AsyncToolWatchIter, registered in the module where the watch iterators stand.
void register_tool_watch_iter(Registrar& r);

}  // namespace qel::py
