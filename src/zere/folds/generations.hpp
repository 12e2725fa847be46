#pragma once
// The node's fold generation registry: the generation counter of every (record kind, record key) pair
// the node publishes fold records for, with the wall-clock time of each counter's last use. The node's
// expiry sweep forgets pairs idle for more than an hour, so the next record of such a pair starts
// again at generation 1.
//
// The registry is a view over the islands component's sequence table (the one table the node keeps);
// copies share it. Publishers draw with `next(kind, key, now_wall_us)`.

#include <cstdint>
#include <memory>
#include <utility>

#include "zere/node/config.hpp"
#include "zere/node/tables.hpp"

namespace qel::zere::folds {

// Pairs idle longer than this (wall clock, microseconds) are forgotten by the sweep.
inline constexpr uint64_t kFoldGenerationIdleUs = 3'600'000'000ULL;

// A pair's counter: its last generation and the wall-clock time of its last use.
struct FoldRecordSequence {
    uint64_t sequence = 0;
    uint64_t last_use_us = 0;  // microseconds since the Unix epoch
};

using FoldGenerationTable = node::NodeMap<std::pair<uint16_t, uint64_t>, FoldRecordSequence>;

// The node's sweep runs every five minutes and forgets the pairs idle longer than
// kFoldGenerationIdleUs; the number removed.
inline constexpr node::Duration kFoldGenerationSweepPeriod = node::Duration::from_secs(300);
size_t sweep_fold_generations(FoldGenerationTable& sequences, uint64_t now_wall_us);

// Forgets every pair of `table` whose last use lies more than kFoldGenerationIdleUs before
// `now_wall_us` (a last use in the future is kept); the number forgotten.
size_t forget_idle_generations(FoldGenerationTable& table, uint64_t now_wall_us);

class FoldGenerationRegistry {
public:
    using Table = FoldGenerationTable;

    explicit FoldGenerationRegistry(std::shared_ptr<Table> table) : table_(std::move(table)) {}

    // The next generation of (kind, key): 1 on first use (or after the pair was forgotten), then one
    // more per call, distinct under concurrent calls (the pair's shard is locked exclusively). Stores
    // `now_wall_us` as the pair's last use.
    uint64_t next(uint16_t kind, uint64_t key, uint64_t now_wall_us) const;

    size_t forget_idle(uint64_t now_wall_us) const { return forget_idle_generations(*table_, now_wall_us); }

    size_t size() const { return table_->size(); }
    const std::shared_ptr<Table>& table() const noexcept { return table_; }

private:
    std::shared_ptr<Table> table_;
};

}  // namespace qel::zere::folds
