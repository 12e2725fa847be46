#include "zere/folds/island_topology.hpp"

#include <cmath>

namespace qel::zere::islands {

TableDecision decide_topology(const folds::IslandTopologyEntry* stored,
                              const folds::FoldRecord<folds::IslandTopology>& record) noexcept {
    const uint64_t publisher = record.envelope.node_id;
    if (record.payload.host != publisher || !std::isfinite(record.payload.load)) return TableDecision::Reject;
    if (!stored) return TableDecision::Insert;
    if (stored->publisher == publisher && stored->generation < record.envelope.seq) return TableDecision::Replace;
    return TableDecision::Reject;
}

Result<folds::FoldApplyOutcome, folds::FoldError> apply_topology_record(
    const folds::TopologyFold& fold, folds::FoldRecord<folds::IslandTopology> record) {
    const uint64_t key = record.payload.id;
    const rt::NodeClock& clock = fold.clock();
    return apply_to_table(fold, key, std::move(record), decide_topology,
                          [&clock](folds::FoldRecord<folds::IslandTopology>&& r) {
        return folds::IslandTopologyEntry::make(std::move(r), clock);
    });
}

}  // namespace qel::zere::islands
