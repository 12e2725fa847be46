#pragma once
// The island-topology table: one entry per island id, written only by the island's host.
//
// Rule for a record R of publisher P over the stored entry E:
//   R's host is not P, or R's load is NaN or infinite   reject (also for a new island)
//   no entry                                            insert
//   E written by P and R's generation above E's         replace (lifetime restarts)
//   otherwise                                           reject
// So an island id held by one node cannot be taken over by another until its entry expires.

#include <cstdint>

#include "base/result.hpp"
#include "zere/folds/island_folds.hpp"
#include "zere/folds/island_table.hpp"

namespace qel::zere::islands {

TableDecision decide_topology(const folds::IslandTopologyEntry* stored,
                              const folds::FoldRecord<folds::IslandTopology>& record) noexcept;

// Applies a verified kind-4 record (see table.hpp); the signature is dropped.
Result<folds::FoldApplyOutcome, folds::FoldError> apply_topology_record(
    const folds::TopologyFold& fold, folds::FoldRecord<folds::IslandTopology> record);

}  // namespace qel::zere::islands
