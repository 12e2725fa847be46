#pragma once
// The bus's counters, each alone on its own cache line since producers on every thread advance them.

#include <atomic>
#include <cstdint>

namespace qel::bus {

struct alignas(128) PaddedCounter {
    std::atomic<uint64_t> value{0};
    uint64_t load() const noexcept { return value.load(std::memory_order_seq_cst); }
    void add(uint64_t n) noexcept { value.fetch_add(n, std::memory_order_seq_cst); }
};

struct BusStats {
    PaddedCounter events_ingested;
    PaddedCounter events_dropped;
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
