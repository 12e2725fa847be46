#pragma once
// The consumer side of the bus: one poll asks the adapter for a page of every selected shard, merges
// the pages, keeps the events that match the filter, orders and cuts them, and forms the composite
// cursor from which the next poll continues. It keeps no state between polls.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "bus/adapter/adapter.hpp"
#include "bus/consumer/filter.hpp"
#include "bus/consumer/position.hpp"
#include "runtime/runtime.hpp"

namespace qel::bus {

enum class EventOrdering { None, InsertionTs };

struct ConsumeRequest {
    std::optional<Filter> filter;
    std::optional<std::string> cursor;
    std::optional<std::vector<uint16_t>> shards;
    uint64_t limit = 0;
    EventOrdering ordering = EventOrdering::None;
};

struct ConsumeResponse {
    std::vector<StoredEvent> events;
    std::optional<std::string> next_id;
    bool has_more = false;
    // Stored entries the shards stepped over because they could not be read back as events.
    uint64_t undecodable = 0;
};

struct ConsumerError {
    enum class Kind { AdapterFailure, InvalidCursor, InvalidFilter };
    Kind kind = Kind::InvalidCursor;
    std::string message;   // InvalidCursor, InvalidFilter
    AdapterError adapter;  // AdapterFailure

    static ConsumerError invalid_cursor(std::string m) { return {Kind::InvalidCursor, std::move(m), {}}; }
    static ConsumerError invalid_filter(std::string m) { return {Kind::InvalidFilter, std::move(m), {}}; }
    static ConsumerError adapter_failure(AdapterError e) { return {Kind::AdapterFailure, {}, std::move(e)}; }
    std::string to_string() const;
};

// The most events one shard is asked for in a poll of `limit` events over `shards` shards.
uint64_t per_shard_limit(uint64_t limit, size_t shards, bool filtered) noexcept;

class ConsumerMerge {
public:
    ConsumerMerge(std::vector<uint16_t> shard_ids, std::shared_ptr<Adapter> adapter)
        : shard_ids_(std::move(shard_ids)), adapter_(std::move(adapter)) {}

    rt::Task<Result<ConsumeResponse, ConsumerError>> poll(ConsumeRequest request) const;

    const std::vector<uint16_t>& shard_ids() const noexcept { return shard_ids_; }
    const std::shared_ptr<Adapter>& adapter() const noexcept { return adapter_; }

    // The merge of pages already fetched (one entry per selected shard, ascending), without any I/O.
    // When every shard's page failed, the poll fails with the first shard's error; when some failed,
    // the response says so with has_more.
    static Result<ConsumeResponse, ConsumerError> merge_pages(
        const ConsumeRequest& request, const PositionsMap& request_positions,
        std::vector<std::pair<uint16_t, Result<ShardPollResult, AdapterError>>> pages);

private:
    using Pages = std::vector<std::pair<uint16_t, Result<ShardPollResult, AdapterError>>>;
    // `prefiltered`: the pages hold only events that match the request's filter already.
    static Result<ConsumeResponse, ConsumerError> merge(const ConsumeRequest& request,
                                                        const PositionsMap& request_positions, Pages pages,
                                                        bool prefiltered);
    rt::Task<Pages> fetch_concurrently(const std::vector<uint16_t>& selected, const PositionsMap& positions,
                                       uint64_t per_shard) const;
    rt::Task<Pages> fetch_within_page(const ConsumeRequest& request, const std::vector<uint16_t>& selected,
                                      const PositionsMap& positions, uint64_t per_shard, bool& page_full) const;

    std::vector<uint16_t> shard_ids_;
    std::shared_ptr<Adapter> adapter_;
};

}  // namespace qel::bus
