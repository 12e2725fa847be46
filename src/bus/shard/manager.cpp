#include "bus/shard/manager.hpp"

#include <cmath>
#include <limits>
#include <mutex>

namespace qel::bus {

std::shared_ptr<const ActiveShards> ScalingState::compute_active() const {
    std::shared_lock lock(records_mu);
    auto result = std::make_shared<ActiveShards>();
    double least = std::numeric_limits<double>::max();
    bool any = false;
    for (const auto& r : records) {
        if (!r.active) continue;
        any = true;
        if (r.load < least) least = r.load;  // a NaN load never compares smaller
    }
    if (!any) return result;
    for (const auto& r : records)
        if (r.active && std::fabs(r.load - least) < 0.1) result->push_back(r.shard_id);
    if (result->empty())
        for (const auto& r : records)
            if (r.active) result->push_back(r.shard_id);
    return result;
}

ShardManager::ShardManager(uint16_t num_shards, uint64_t capacity, BackpressureMode mode,
                           std::shared_ptr<ScalingState> scaling)
    : mode_(mode),
      table_(ShardTable::build(num_shards, capacity)),
      capacity_(capacity),
      scaling_(std::move(scaling)),
      num_shards_(num_shards),
      mapper_(scaling_ ? ShardMapper(num_shards, scaling_->active_shards) : ShardMapper(num_shards)) {}

std::shared_ptr<ShardManager> ShardManager::create(uint16_t num_shards, uint64_t capacity, BackpressureMode mode) {
    return std::make_shared<ShardManager>(num_shards, capacity, mode, nullptr);
}

Result<std::shared_ptr<ShardManager>, ScalingError> ShardManager::with_scaling(uint16_t num_shards, uint64_t capacity,
                                                                               BackpressureMode mode,
                                                                               ScalingPolicy policy) {
    if (auto v = policy.validate(); !v) return std::unexpected(ScalingError{"invalid configuration: " + v.error()});
    auto state = std::make_shared<ScalingState>();
    state->policy = policy;
    state->records.reserve(num_shards);
    for (uint32_t i = 0; i < num_shards; ++i) state->records.push_back({static_cast<uint16_t>(i), true, 0.0});
    state->active_shards->publish(state->compute_active());
    return std::make_shared<ShardManager>(num_shards, capacity, mode, std::move(state));
}

std::optional<size_t> ShardManager::lookup_in_index(const ShardTable& table, uint16_t shard_id) const noexcept {
    auto it = table.index.find(shard_id);
    if (it == table.index.end() || it->second >= table.shards.size()) return std::nullopt;
    return it->second;
}

void ShardManager::record_batch_dispatched(uint16_t shard_id) const noexcept {
    const ShardTable& t = table();
    auto pos = lookup(t, shard_id);
    if (pos && *pos < t.counters.size()) t.counters[*pos]->batches_dispatched.fetch_add(1, std::memory_order_relaxed);
}

bool ShardManager::all_empty() const noexcept {
    for (const auto& s : table().shards) {
        std::lock_guard lock(s->mutex);
        if (!s->shard.is_empty()) return false;
    }
    return true;
}

std::vector<uint16_t> ShardManager::shard_ids() const {
    std::vector<uint16_t> ids;
    for (const auto& s : table().shards) ids.push_back(s->shard.id());
    return ids;
}

}  // namespace qel::bus
