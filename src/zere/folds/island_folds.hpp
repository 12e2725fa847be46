#pragma once
// The island reservation fold and the island topology fold: keyed by island id, grouped by
// publisher (the by-publisher sets), no tag postings. Their aux lock guards no data: it is the apply
// gate, which apply and the expiry sweep take after the state lock. Their change watch is the
// capability index's (inserts and replacements wake its watchers). The per-key rules live in
// zere/islands (topology.hpp, reservation.hpp).

#include <cstdint>
#include <memory>
#include <optional>

#include "base/result.hpp"
#include "runtime/node_clock.hpp"
#include "zere/folds/fold.hpp"
#include "zere/folds/records.hpp"
#include "zere/folds/sweeper.hpp"

namespace qel::zere::folds {

inline constexpr uint32_t kIslandDefaultTtlSecs = 30;

struct IslandAux {
    std::shared_ptr<const void> slot;  // empty: the island tables post nothing under this lock
    template <class K, class E>
    void on_remove(const K&, const E&) noexcept {}
};

struct IslandReservationEntry {
    IslandReservation reservation;
    uint64_t inserted_at_ns = 0;
    uint64_t expires_at_ns = 0;
    uint64_t publisher = 0;
    uint64_t generation = 0;

    uint64_t group() const noexcept { return publisher; }
    // Stamped with `now_ns`, living ttl_secs (30 s when absent; applied_at when the sum overflows).
    static IslandReservationEntry make(FoldRecord<IslandReservation>&& record, uint64_t now_ns);
};

// One applied island topology record: the record's fields except its lifetime and signature, and
// the monotonic instants at which it was applied and at which it expires.
struct IslandTopologyEntry {
    uint16_t kind = 0;
    uint64_t reserved = 0;
    uint64_t publisher = 0;   // the record's node_id
    uint64_t generation = 0;  // the record's seq
    uint64_t timestamp_us = 0;
    uint8_t flags = 0;
    IslandTopology topology;
    uint64_t applied_at_ns = 0;
    uint64_t expires_at_ns = 0;

    uint64_t group() const noexcept { return publisher; }
    // applied_at = the clock's monotonic now; expires_at = applied_at + ttl_secs (30 s when absent),
    // or applied_at when that sum overflows. Cannot fail.
    static IslandTopologyEntry make(FoldRecord<IslandTopology>&& record, const rt::NodeClock& clock);
};

using ReservationState64 = FoldState<uint64_t, IslandReservationEntry, KeyedHash<uint64_t>>;
using TopologyState64 = FoldState<uint64_t, IslandTopologyEntry, KeyedHash<uint64_t>>;
using ReservationFold = FoldHandle<ReservationState64, IslandAux>;
using TopologyFold = FoldHandle<TopologyState64, IslandAux>;

// The apply operations of the island tables (the records' handlers and the node's own publishers).
Result<FoldApplyOutcome, FoldError> apply_reservation(const ReservationFold& fold,
                                                      FoldRecord<IslandReservation> record);
Result<FoldApplyOutcome, FoldError> apply_topology(const TopologyFold& fold, FoldRecord<IslandTopology> record);

// Builds an island fold whose change watch is `watch` (the capability index's) and, when a runtime
// is given, spawns its expiry task at once.
template <class State>
std::shared_ptr<FoldHandle<State, IslandAux>> make_island_fold(const rt::RuntimeHandle* runtime,
                                                               std::shared_ptr<rt::NodeClock> clock,
                                                               std::shared_ptr<FoldWatch> watch) {
    FoldParts<State, IslandAux> parts;
    if (watch) parts.watch = std::move(watch);
    rt::JoinHandle<void> task;
    if (runtime && *runtime) task = spawn_expiry_sweeper(*runtime, parts, clock);
    return std::make_shared<FoldHandle<State, IslandAux>>(std::move(parts), std::move(clock), std::move(task));
}

}  // namespace qel::zere::folds
