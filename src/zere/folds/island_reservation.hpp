#pragma once
// The island reservation table: each node's own view of which node holds which island. There is no
// agreement between nodes: every node applies the same rule, in its own arrival order.
//
// Rule for a record R (publisher P, generation G, state S) over the stored entry E:
//   no entry                                   insert
//   E written by P:
//     G not above E's generation               reject
//     S Released                               reject when E is Released, else replace
//     S Pinned                                 replace when S's holder is P, else reject
//     S Reserved                               replace when S's holder is P and E is not Pinned, else reject
//   E written by another node:
//     E Released                               replace, whatever R says
//     E Pinned                                 reject
//     E Reserved                               replace when S is Reserved with holder P and the wall clock
//                                              (µs since 1970, 0 before) has reached E's until_unix_us;
//                                              else reject
// until_unix_us neither lengthens nor shortens an entry's life: expiry is the sweep's alone.

#include <cstdint>
#include <optional>

#include "base/result.hpp"
#include "zere/folds/island_folds.hpp"
#include "zere/folds/island_table.hpp"

namespace qel::zere::islands {

TableDecision decide_reservation(const folds::IslandReservationEntry* stored,
                                 const folds::FoldRecord<folds::IslandReservation>& record,
                                 uint64_t now_unix_us) noexcept;

// Applies a verified kind-3 record (see table.hpp); the signature is dropped. The wall clock is the
// fold's clock.
Result<folds::FoldApplyOutcome, folds::FoldError> apply_reservation_record(
    const folds::ReservationFold& fold, folds::FoldRecord<folds::IslandReservation> record);

// The holder of the island's entry when its state is Reserved or Pinned. Counts one query and reads
// under the state lock; looks at neither until_unix_us nor the entry's expiry.
std::optional<uint64_t> holder_of(const folds::ReservationFold& fold, uint64_t island);

}  // namespace qel::zere::islands
