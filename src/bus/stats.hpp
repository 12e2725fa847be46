#pragma once
// The bus's counters. No line is written by every producer: events_ingested is the sum of the
// shards' own counts (each shard's ring tail, which a push advances anyway), and
// events_dropped is striped: a thread adds to the cell of its in-flight stripe, each cell alone on its
// cache line, and a reading sums the cells.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "bus/shard/mapper.hpp"
#include "bus/shard/shard.hpp"

namespace qel::bus {

struct alignas(128) PaddedCounter {
    std::atomic<uint64_t> value{0};
    uint64_t load() const noexcept { return value.load(std::memory_order_seq_cst); }
    void add(uint64_t n) noexcept { value.fetch_add(n, std::memory_order_seq_cst); }
};

// A counter advanced from many threads: one cell per in-flight stripe, merged on read.
class StripedCounter {
public:
    void add(uint64_t n) noexcept { cells_[thread_stripe_index()].add(n); }
    uint64_t load() const noexcept {
        uint64_t sum = 0;
        for (const auto& c : cells_) sum += c.load();
        return sum;
    }

private:
    std::array<PaddedCounter, kInFlightStripes> cells_;
};

// The events the bus stored: the sum of its shards' events_ingested. Every stored event is counted
// in its shard when its push takes its slot, before the ingest call releases its in-flight stripe, so a
// reading after the stripes fell back includes it. Holds the shards' counters (not the shards), so
// it still reads after the bus has gone.
class ShardSumCounter {
public:
    void attach(std::vector<std::shared_ptr<ShardCounters>> shards) { shards_ = std::move(shards); }
    uint64_t load() const noexcept {
        uint64_t sum = 0;
        for (const auto& c : shards_) sum += c->events_ingested();
        return sum;
    }

private:
    std::vector<std::shared_ptr<ShardCounters>> shards_;
};

struct BusStats {
    ShardSumCounter events_ingested;
    StripedCounter events_dropped;
    PaddedCounter batches_dispatched;
    PaddedCounter events_delivered;
};

// A reading of the counters, taken one by one (not a consistent snapshot across them).
struct BusStatsSnapshot {
    uint64_t events_ingested = 0;
    uint64_t events_dropped = 0;
    uint64_t batches_dispatched = 0;
    uint64_t events_delivered = 0;
    // Sums of the per-shard counters over the current shard table.
    uint64_t shard_events_ingested = 0;
    uint64_t shard_events_dropped = 0;
    uint64_t shard_batches_dispatched = 0;
};

}  // namespace qel::bus
