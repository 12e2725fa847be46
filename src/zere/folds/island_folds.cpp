#include "zere/folds/island_folds.hpp"

#include "zere/folds/island_reservation.hpp"
#include "zere/folds/island_topology.hpp"

namespace qel::zere::folds {

IslandReservationEntry IslandReservationEntry::make(FoldRecord<IslandReservation>&& record, uint64_t now_ns) {
    IslandReservationEntry e;
    e.reservation = std::move(record.payload);
    e.inserted_at_ns = now_ns;
    e.expires_at_ns = expiry_after(now_ns, record.envelope.ttl_secs.value_or(kIslandDefaultTtlSecs));
    e.publisher = record.envelope.node_id;
    e.generation = record.envelope.seq;
    return e;
}

IslandTopologyEntry IslandTopologyEntry::make(FoldRecord<IslandTopology>&& record, const rt::NodeClock& clock) {
    IslandTopologyEntry e;
    e.applied_at_ns = clock.monotonic_ns();
    e.expires_at_ns = expiry_after(e.applied_at_ns, record.envelope.ttl_secs.value_or(kIslandDefaultTtlSecs));
    e.kind = record.envelope.kind;
    e.reserved = record.envelope.reserved;
    e.publisher = record.envelope.node_id;
    e.generation = record.envelope.seq;
    e.timestamp_us = record.envelope.timestamp_us;
    e.flags = record.envelope.flags;
    e.topology = std::move(record.payload);
    return e;
}

Result<FoldApplyOutcome, FoldError> apply_reservation(const ReservationFold& fold,
                                                      FoldRecord<IslandReservation> record) {
    return islands::apply_reservation_record(fold, std::move(record));
}

Result<FoldApplyOutcome, FoldError> apply_topology(const TopologyFold& fold, FoldRecord<IslandTopology> record) {
    return islands::apply_topology_record(fold, std::move(record));
}

}  // namespace qel::zere::folds
