#include "bus/consumer/merge.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <set>
#include <unordered_map>

#include "bus/consumer/cursor.hpp"

namespace qel::bus {

std::string ConsumerError::to_string() const {
    switch (kind) {
        case Kind::AdapterFailure: return "adapter error: " + adapter.to_string();
        case Kind::InvalidCursor: return "invalid cursor: " + message;
        case Kind::InvalidFilter: return "invalid filter: " + message;
    }
    return message;
}

uint64_t per_shard_limit(uint64_t limit, size_t shards, bool filtered) noexcept {
    if (shards == 0) return 0;
    uint64_t base = limit / shards + (limit % shards != 0 ? 1 : 0);
    if (base == 0) base = 1;
    uint64_t product;
    if (__builtin_mul_overflow(base, uint64_t{filtered ? 3u : 2u}, &product)) product = UINT64_MAX;
    return std::min<uint64_t>(product, 10000);
}

rt::Task<Result<ConsumeResponse, ConsumerError>> ConsumerMerge::poll(ConsumeRequest request) const {
    if (request.limit == 0) co_return ConsumeResponse{};
    PositionsMap request_positions;
    if (request.cursor) {
        auto decoded = CompositeCursor::decode(*request.cursor);
        if (!decoded) co_return std::unexpected(ConsumerError::invalid_cursor(std::move(decoded.error())));
        request_positions = std::move(*decoded);
    }
    std::vector<uint16_t> selected = request.shards ? *request.shards : shard_ids_;
    std::sort(selected.begin(), selected.end());
    selected.erase(std::unique(selected.begin(), selected.end()), selected.end());
    if (selected.empty()) co_return ConsumeResponse{};

    const uint64_t per_shard = per_shard_limit(request.limit, selected.size(), request.filter.has_value());

    // Every shard's call runs at once; the results are taken in ascending shard order.
    auto executor = co_await boost::asio::this_coro::executor;
    using PageResult = Result<ShardPollResult, AdapterError>;
    using Op = decltype(boost::asio::co_spawn(executor, std::declval<rt::Task<PageResult>>(), boost::asio::deferred));
    std::vector<Op> ops;
    ops.reserve(selected.size());
    for (uint16_t shard : selected) {
        std::optional<std::string> from;
        if (auto it = request_positions.find(shard); it != request_positions.end()) from = it->second;
        ops.push_back(boost::asio::co_spawn(executor, adapter_->poll_shard(shard, std::move(from), per_shard),
                                            boost::asio::deferred));
    }
    auto [order, failures, results] = co_await boost::asio::experimental::make_parallel_group(std::move(ops))
                                          .async_wait(boost::asio::experimental::wait_for_all(),
                                                      boost::asio::use_awaitable);
    (void)order;
    std::vector<std::pair<uint16_t, PageResult>> pages;
    pages.reserve(selected.size());
    for (size_t i = 0; i < selected.size(); ++i) {
        if (failures[i]) {
            // An adapter call that threw counts as a failed shard, as an error result would.
            pages.emplace_back(selected[i], std::unexpected(AdapterError::fatal("poll_shard failed")));
        } else {
            pages.emplace_back(selected[i], std::move(results[i]));
        }
    }
    co_return merge_pages(request, request_positions, std::move(pages));
}

Result<ConsumeResponse, ConsumerError> ConsumerMerge::merge_pages(
    const ConsumeRequest& request, const PositionsMap& request_positions,
    std::vector<std::pair<uint16_t, Result<ShardPollResult, AdapterError>>> pages) {
    const bool filtered = request.filter.has_value();
    const uint64_t limit = request.limit;

    bool any_has_more = false;
    std::vector<StoredEvent> list;
    std::set<uint16_t> refused;
    PositionsMap working;
    if (filtered) working = request_positions;

    for (auto& [shard, page] : pages) {
        if (!page) continue;  // a failed shard adds nothing and keeps its position
        if (filtered && page->next_id && !advance_position(working, shard, *page->next_id)) {
            refused.insert(shard);
            continue;
        }
        if (page->has_more) any_has_more = true;
        for (auto& e : page->events) list.push_back(std::move(e));
    }

    if (filtered) {
        const CompiledFilter compiled = CompiledFilter::compile(*request.filter);
        std::erase_if(list, [&](const StoredEvent& e) { return !compiled.matches_payload(e.raw.as_string_view()); });
    }

    if (request.ordering == EventOrdering::InsertionTs && list.size() >= 2) {
        std::stable_sort(list.begin(), list.end(), [](const StoredEvent& a, const StoredEvent& b) {
            if (a.insertion_ts != b.insertion_ts) return a.insertion_ts < b.insertion_ts;
            if (a.shard_id != b.shard_id) return a.shard_id < b.shard_id;
            return compare_positions(a.id, b.id) < 0;
        });
    }

    const uint64_t total = list.size();
    std::unordered_map<uint16_t, uint64_t> shard_totals;
    if (filtered)
        for (const auto& e : list) ++shard_totals[e.shard_id];

    if (total >= limit) list.resize(limit);

    PositionsMap positions = filtered ? std::move(working) : request_positions;

    std::set<uint16_t> cut;
    if (filtered && total > limit) {
        std::unordered_map<uint16_t, uint64_t> kept;
        for (const auto& e : list) ++kept[e.shard_id];
        for (const auto& [shard, count] : shard_totals) {
            if (kept[shard] >= count) continue;
            cut.insert(shard);
            if (auto it = request_positions.find(shard); it != request_positions.end())
                positions[shard] = it->second;
            else
                positions.erase(shard);
        }
    }

    std::set<uint16_t> seen;
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        if (!seen.insert(it->shard_id).second) continue;
        if (filtered && !cut.contains(it->shard_id)) continue;
        if (!advance_position(positions, it->shard_id, it->id)) refused.insert(it->shard_id);
    }

    if (!refused.empty()) std::erase_if(list, [&](const StoredEvent& e) { return refused.contains(e.shard_id); });

    const bool changed = positions != request_positions;
    const bool progress = changed || !list.empty();

    ConsumeResponse response;
    if (progress) response.next_id = CompositeCursor::encode(positions);
    else response.next_id = request.cursor;
    response.has_more = progress && (any_has_more || total > limit || (filtered && list.empty() && changed));
    response.events = std::move(list);
    return response;
}

}  // namespace qel::bus
