#pragma once
// The shard manager owns a bus's shards: the current ShardTable, where an id sits in it, the routing
// of new events (through the active-shard table when a scaling policy is present), the shard count and
// the emptiness test. The shard set is fixed when the manager is built; a scaling policy is validated
// and kept, and routing reads the active-shard table computed from it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "bus/config.hpp"
#include "bus/shard/mapper.hpp"
#include "bus/shard/shard.hpp"
#include "bus/shard/snapshot.hpp"

namespace qel::bus {

struct ShardRecord {
    uint16_t shard_id = 0;
    bool active = true;
    double load = 0.0;
};

struct ScalingState {
    ScalingPolicy policy;
    mutable std::shared_mutex records_mu;
    std::vector<ShardRecord> records;
    std::shared_ptr<Snapshot<ActiveShards>> active_shards = std::make_shared<Snapshot<ActiveShards>>();

    // The active-shard table from the records: the active shards whose load is within 0.1 of the least
    // load, or every active shard when that leaves none.
    std::shared_ptr<const ActiveShards> compute_active() const;
};

struct ScalingError {
    std::string text;
    std::string to_string() const { return "invalid scaling policy: " + text; }
};

class ShardManager {
public:
    // A fixed manager: shards 0..num_shards-1 and their table. Cannot fail.
    static std::shared_ptr<ShardManager> create(uint16_t num_shards, uint64_t capacity, BackpressureMode mode);
    // A scaling manager; fails only on an invalid policy.
    static Result<std::shared_ptr<ShardManager>, ScalingError> with_scaling(uint16_t num_shards, uint64_t capacity,
                                                                            BackpressureMode mode,
                                                                            ScalingPolicy policy);

    // The current table snapshot; valid for as long as the caller holds this manager.
    const ShardTable& table() const noexcept { return *table_.load(); }
    // Position of a shard id in a table snapshot, or none.
    std::optional<size_t> lookup(const ShardTable& table, uint16_t shard_id) const noexcept {
        if (table.ids_are_positions || !scaling_) {
            if (shard_id < table.shards.size()) return shard_id;
            return std::nullopt;
        }
        return lookup_in_index(table, shard_id);
    }
    // lookup() for the ingest path: the position, or kNoPosition. (A plain integer: the optional's
    // flag byte, stored and then read back with the position, stalled every push on the store.)
    static constexpr size_t kNoPosition = SIZE_MAX;
    size_t position(const ShardTable& table, uint16_t shard_id) const noexcept {
        if (table.ids_are_positions || !scaling_) [[likely]]
            return shard_id < table.shards.size() ? shard_id : kNoPosition;
        const auto pos = lookup_in_index(table, shard_id);
        return pos ? *pos : kNoPosition;
    }
    void record_batch_dispatched(uint16_t shard_id) const noexcept;
    // True when every ring of the current table is empty; takes each shard's lock in turn.
    bool all_empty() const noexcept;

    uint16_t num_shards() const noexcept { return num_shards_; }
    uint64_t capacity() const noexcept { return capacity_; }
    BackpressureMode backpressure_mode() const noexcept { return mode_; }
    const ShardMapper& mapper() const noexcept { return mapper_; }
    const ScalingState* scaling() const noexcept { return scaling_.get(); }
    // The ids of the current table, in table order.
    std::vector<uint16_t> shard_ids() const;

    ShardManager(uint16_t num_shards, uint64_t capacity, BackpressureMode mode, std::shared_ptr<ScalingState> scaling);

private:
    std::optional<size_t> lookup_in_index(const ShardTable& table, uint16_t shard_id) const noexcept;

    BackpressureMode mode_;
    Snapshot<ShardTable> table_;
    uint64_t capacity_;
    std::shared_ptr<ScalingState> scaling_;
    uint16_t num_shards_;
    ShardMapper mapper_;
};

}  // namespace qel::bus
