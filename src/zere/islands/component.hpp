#pragma once
// The islands component as construction makes it: the installed island-topology map (swapped whole
// by the topology record handler, read by island matching) and the per-(kind, node) sequence counter
// of the fold records this node writes. The reservation and topology folds themselves belong to the
// folds component.

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include <boost/unordered/unordered_flat_map.hpp>

#include "zere/folds/generations.hpp"
#include "zere/node/tables.hpp"

namespace qel::zere::islands {

class ExcludedHosts;

struct IslandTopologyRecord {
    uint64_t node_id = 0;
    uint64_t island_id = 0;
};
using IslandTopologyMap = boost::unordered_flat_map<uint64_t, IslandTopologyRecord, KeyedHash<uint64_t>>;

struct IslandsComponent {
    std::shared_ptr<std::atomic<std::shared_ptr<const IslandTopologyMap>>> island_topology;
    // (record kind, node id) -> sequence; kind 3 reservations, kind 4 topology.
    std::shared_ptr<folds::FoldGenerationTable> fold_record_sequences;
    // Node ids whose islands matching never returns; empty unless a component stores a set.
    std::shared_ptr<ExcludedHosts> excluded_hosts;
};

}  // namespace qel::zere::islands
