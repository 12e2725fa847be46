#pragma once
// The adapter of a bus without a back end: accepts every batch and stores nothing, so polls read
// nothing back.

#include <atomic>

#include "bus/adapter/adapter.hpp"

namespace qel::bus {

class NoopAdapter final : public Adapter {
public:
    rt::Task<AdapterResult> init() override;
    rt::Task<BatchResult> on_batch(std::shared_ptr<const EventBatch> batch) override;
    rt::Task<AdapterResult> flush() override;
    rt::Task<AdapterResult> shutdown() override;
    rt::Task<Result<ShardPollResult, AdapterError>> poll_shard(uint16_t shard_id, std::optional<std::string> from_id,
                                                               uint64_t limit) override;
    std::string_view name() const override { return "noop"; }
    rt::Task<bool> is_healthy() override;

private:
    std::atomic<bool> initialized_{false};
};

}  // namespace qel::bus
