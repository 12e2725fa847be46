#include "zere/folds/island_reservation.hpp"

#include <mutex>
#include <shared_mutex>

namespace qel::zere::islands {

using Kind = folds::ReservationState::Kind;

TableDecision decide_reservation(const folds::IslandReservationEntry* stored,
                                 const folds::FoldRecord<folds::IslandReservation>& record,
                                 uint64_t now_unix_us) noexcept {
    if (!stored) return TableDecision::Insert;
    const uint64_t publisher = record.envelope.node_id;
    const auto& s = record.payload.state;
    const auto& e = stored->reservation.state;
    if (stored->publisher == publisher) {
        if (record.envelope.seq <= stored->generation) return TableDecision::Reject;
        switch (s.kind) {
            case Kind::Released: return e.kind == Kind::Released ? TableDecision::Reject : TableDecision::Replace;
            case Kind::Pinned: return s.holder == publisher ? TableDecision::Replace : TableDecision::Reject;
            case Kind::Reserved:
                return s.holder == publisher && e.kind != Kind::Pinned ? TableDecision::Replace : TableDecision::Reject;
        }
        return TableDecision::Reject;
    }
    switch (e.kind) {
        case Kind::Released: return TableDecision::Replace;
        case Kind::Pinned: return TableDecision::Reject;
        case Kind::Reserved:
            if (s.kind != Kind::Reserved || s.holder != publisher) return TableDecision::Reject;
            return now_unix_us < e.value ? TableDecision::Reject : TableDecision::Replace;
    }
    return TableDecision::Reject;
}

Result<folds::FoldApplyOutcome, folds::FoldError> apply_reservation_record(
    const folds::ReservationFold& fold, folds::FoldRecord<folds::IslandReservation> record) {
    const uint64_t key = record.payload.island;
    const rt::NodeClock& clock = fold.clock();
    // The wall clock is read only when the rule needs it (a competing Reserved record).
    auto decide =
        [&clock](const folds::IslandReservationEntry* stored, const folds::FoldRecord<folds::IslandReservation>& r) {
        const bool needs_clock =
            stored && stored->publisher != r.envelope.node_id && stored->reservation.state.kind == Kind::Reserved;
        return decide_reservation(stored, r, needs_clock ? clock.wall_ns() / 1000 : 0);
    };
    return apply_to_table(fold, key, std::move(record), decide,
                          [&clock](folds::FoldRecord<folds::IslandReservation>&& r) {
        return folds::IslandReservationEntry::make(std::move(r), clock.monotonic_ns());
    });
}

std::optional<uint64_t> holder_of(const folds::ReservationFold& fold, uint64_t island) {
    fold.counters().queries.fetch_add(1, std::memory_order_relaxed);
    auto& state = fold.state();
    std::shared_lock lock(state.mu);
    auto it = state.entries.find(island);
    if (it == state.entries.end()) return std::nullopt;
    return it->second.reservation.state.holder_of();
}

}  // namespace qel::zere::islands
