#include "bus/adapter/noop.hpp"

namespace qel::bus {

rt::Task<AdapterResult> NoopAdapter::init() {
    initialized_.store(true, std::memory_order_release);
    co_return AdapterResult{};
}

rt::Task<BatchResult> NoopAdapter::on_batch(std::shared_ptr<const EventBatch> batch) {
    batch.reset();  // nothing is kept
    co_return BatchReceipt{};
}

rt::Task<AdapterResult> NoopAdapter::flush() { co_return AdapterResult{}; }

rt::Task<AdapterResult> NoopAdapter::shutdown() { co_return AdapterResult{}; }

rt::Task<Result<ShardPollResult, AdapterError>> NoopAdapter::poll_shard(uint16_t, std::optional<std::string>,
                                                                        uint64_t) {
    co_return ShardPollResult{};
}

rt::Task<bool> NoopAdapter::is_healthy() { co_return initialized_.load(std::memory_order_acquire); }

}  // namespace qel::bus
