#include "zere/folds/island_folds.hpp"

#include <atomic>

#include <fmt/format.h>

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

namespace {
std::atomic<ReservationApplyFn> g_reservation_apply{nullptr};
std::atomic<TopologyApplyFn> g_topology_apply{nullptr};
}  // namespace

void install_reservation_apply(ReservationApplyFn fn) noexcept { g_reservation_apply.store(fn); }
void install_topology_apply(TopologyApplyFn fn) noexcept { g_topology_apply.store(fn); }

Result<FoldApplyOutcome, FoldError> apply_reservation(const ReservationFold& fold,
                                                      FoldRecord<IslandReservation> record) {
    if (auto fn = g_reservation_apply.load()) return fn(fold, std::move(record));
    return std::unexpected(FoldError{FoldError::Kind::NoApply, kReservationRecordKind});
}

Result<FoldApplyOutcome, FoldError> apply_topology(const TopologyFold& fold, FoldRecord<IslandTopology> record) {
    if (auto fn = g_topology_apply.load()) return fn(fold, std::move(record));
    return std::unexpected(FoldError{FoldError::Kind::NoApply, kTopologyRecordKind});
}

}  // namespace qel::zere::folds
