#pragma once
// The apply step shared by the two island tables (reservations by island, topology by island id).
//
// Generation 0 is refused before any lock (InvalidGeneration with the publisher, counted rejected).
// Otherwise the state lock and then the apply gate (the fold's second lock, which the expiry sweep
// also takes in that order) are held for writing while the table's rule decides and the table
// changes. An insert or a replacement builds a fresh entry (new apply instant and lifetime), keeps
// the by-publisher sets in step (a set is dropped when it empties) and wakes the change watch; a
// rejection only counts. Counter slots: 0 live, 1 inserted, 2 replaced, 3 rejected.
//
// Peer-fed tables are bounded: a publisher holds at most kMaxIslandsPerPublisher entries in a table
// and a table at most kMaxIslandEntries in all; a record that would add one more beyond either is
// rejected and counted (rejected, and refused). A record's lifetime is capped at kMaxIslandTtlSecs
// (24 h): a longer one lives that long, so an entry a peer leaves behind goes within a day.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "zere/folds/fold.hpp"
#include "zere/folds/records.hpp"

namespace qel::zere::islands {

inline constexpr size_t kMaxIslandsPerPublisher = 1024;
inline constexpr size_t kMaxIslandEntries = 65'536;
inline constexpr uint32_t kMaxIslandTtlSecs = 86'400;

enum class TableDecision : uint8_t { Insert, Replace, Reject };

// `decide(const Entry* stored, const Record&)` is the table's rule; `make(Record&&)` builds the entry.
template <class Fold, class Record, class Decide, class Make>
Result<folds::FoldApplyOutcome, folds::FoldError> apply_to_table(const Fold& fold, uint64_t key, Record&& record,
                                                                 Decide&& decide, Make&& make) {
    auto& counters = fold.counters();
    const uint64_t publisher = record.envelope.node_id;
    if (record.envelope.seq == 0) {
        counters.ignored.fetch_add(1, std::memory_order_relaxed);
        return std::unexpected(folds::FoldError{folds::FoldError::Kind::InvalidGeneration, publisher});
    }
    auto& state = fold.state();
    std::unique_lock state_lock(state.mu);
    std::unique_lock gate(fold.aux().mu);
    auto it = state.entries.find(key);
    const auto* stored = it == state.entries.end() ? nullptr : &it->second;
    TableDecision d = decide(stored, static_cast<const Record&>(record));
    if (d != TableDecision::Reject && (stored == nullptr || stored->publisher != publisher)) {
        auto set = state.groups.find(publisher);
        const bool publisher_full = set != state.groups.end() && set->second.size() >= kMaxIslandsPerPublisher;
        const bool table_full = stored == nullptr && state.entries.size() >= kMaxIslandEntries;
        if (publisher_full || table_full) {
            counters.refused.fetch_add(1, std::memory_order_relaxed);
            d = TableDecision::Reject;
        }
    }
    if (d == TableDecision::Reject) {
        counters.ignored.fetch_add(1, std::memory_order_relaxed);
        return folds::FoldApplyOutcome::Ignored;
    }
    if (stored) {
        state.remove_from_group(stored->publisher, key);
        state.entries.erase(it);
    }
    if (record.envelope.ttl_secs && *record.envelope.ttl_secs > kMaxIslandTtlSecs)
        record.envelope.ttl_secs = kMaxIslandTtlSecs;
    state.add_to_group(publisher, key);
    state.entries.insert_or_assign(key, make(std::move(record)));
    if (d == TableDecision::Insert) {
        counters.live.fetch_add(1, std::memory_order_relaxed);
        counters.inserted.fetch_add(1, std::memory_order_relaxed);
    } else {
        counters.updated.fetch_add(1, std::memory_order_relaxed);
    }
    fold.watch().bump();
    return d == TableDecision::Insert ? folds::FoldApplyOutcome::Inserted : folds::FoldApplyOutcome::Updated;
}

// A copy of the entry stored under `key`, if any (state lock shared; counts nothing).
template <class Fold>
auto entry_of(const Fold& fold, uint64_t key) -> std::optional<typename Fold::Parts::StateType::entry_type> {
    auto& state = fold.state();
    std::shared_lock lock(state.mu);
    auto it = state.entries.find(key);
    if (it == state.entries.end()) return std::nullopt;
    return it->second;
}

// The keys whose current entry `publisher` wrote, ascending (state lock shared; counts nothing).
template <class Fold>
std::vector<uint64_t> keys_of_publisher(const Fold& fold, uint64_t publisher) {
    auto& state = fold.state();
    std::vector<uint64_t> out;
    {
        std::shared_lock lock(state.mu);
        auto it = state.groups.find(publisher);
        if (it != state.groups.end()) out.assign(it->second.begin(), it->second.end());
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace qel::zere::islands
