#pragma once
// The bus adapter interface: where batches leave the bus and where polls read back from. Every
// operation but name() is a coroutine awaited on the bus's runtime; implementations must be safe to
// use from many tasks at once.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/adapter_error.hpp"
#include "base/bytes.hpp"
#include "base/event_batch.hpp"
#include "base/result.hpp"
#include "bus/event.hpp"
#include "runtime/runtime.hpp"

namespace qel::bus {

// The error and the poll records live below the bus and the mesh node, which both use them.
using qel::AdapterError;
using qel::ShardPollResult;
using qel::StoredEvent;

using AdapterResult = Result<void, AdapterError>;

// What an adapter reports for a batch it took. An event it cannot carry at all (too large for its
// link, say) is left out while the rest of the batch goes on; it is counted here, and the bus counts
// it dropped instead of delivered.
struct BatchReceipt {
    uint64_t events_dropped = 0;
};
using BatchResult = Result<BatchReceipt, AdapterError>;

class Adapter {
public:
    virtual ~Adapter() = default;

    // Prepares the back end; called once, before any other operation.
    virtual rt::Task<AdapterResult> init() = 0;
    // Stores or sends one batch. May run concurrently for different shards, and again with the same
    // batch after a failed or timed-out attempt.
    virtual rt::Task<BatchResult> on_batch(std::shared_ptr<const EventBatch> batch) = 0;
    // Pushes out whatever the adapter still buffers.
    virtual rt::Task<AdapterResult> flush() = 0;
    // Closes the back end.
    virtual rt::Task<AdapterResult> shutdown() = 0;
    // A page of one shard's stored events after `from_id` (from the oldest when absent).
    virtual rt::Task<Result<ShardPollResult, AdapterError>> poll_shard(uint16_t shard_id,
                                                                       std::optional<std::string> from_id,
                                                                       uint64_t limit) = 0;
    virtual std::string_view name() const = 0;
    virtual rt::Task<bool> is_healthy() = 0;
    // True when poll_shard removes what it returns (each event is handed out once). The bus then asks
    // such an adapter for no more than the page can still take, so that nothing it hands out is cut.
    virtual bool hands_out_once() const noexcept { return false; }
};

}  // namespace qel::bus
