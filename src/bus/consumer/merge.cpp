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

    if (!adapter_->hands_out_once())
        co_return merge(request, request_positions, co_await fetch_concurrently(selected, request_positions, per_shard),
                        false);

    // An adapter that hands each event out once must never have an event cut from the page: it would
    // be gone. It is asked shard by shard for no more than the page can still take.
    bool page_full = false;
    auto pages = co_await fetch_within_page(request, selected, request_positions, per_shard, page_full);
    auto response = merge(request, request_positions, std::move(pages), true);
    // Shards left unasked may hold more.
    if (response && page_full) response->has_more = true;
    co_return response;
}

rt::Task<ConsumerMerge::Pages> ConsumerMerge::fetch_concurrently(const std::vector<uint16_t>& selected,
                                                                 const PositionsMap& positions,
                                                                 uint64_t per_shard) const {
    // Every shard's call runs at once; the results are taken in ascending shard order.
    auto executor = co_await boost::asio::this_coro::executor;
    using PageResult = Result<ShardPollResult, AdapterError>;
    using Op = decltype(boost::asio::co_spawn(executor, std::declval<rt::Task<PageResult>>(), boost::asio::deferred));
    std::vector<Op> ops;
    ops.reserve(selected.size());
    for (uint16_t shard : selected) {
        std::optional<std::string> from;
        if (auto it = positions.find(shard); it != positions.end()) from = it->second;
        ops.push_back(boost::asio::co_spawn(executor, adapter_->poll_shard(shard, std::move(from), per_shard),
                                            boost::asio::deferred));
    }
    auto [order, failures, results] =
        co_await boost::asio::experimental::make_parallel_group(std::move(ops))
            .async_wait(boost::asio::experimental::wait_for_all(), boost::asio::use_awaitable);
    (void)order;
    Pages pages;
    pages.reserve(selected.size());
    for (size_t i = 0; i < selected.size(); ++i) {
        if (failures[i]) {
            // An adapter call that threw counts as a failed shard, as an error result would.
            pages.emplace_back(selected[i], std::unexpected(AdapterError::fatal("poll_shard failed")));
        } else {
            pages.emplace_back(selected[i], std::move(results[i]));
        }
    }
    co_return pages;
}

rt::Task<ConsumerMerge::Pages> ConsumerMerge::fetch_within_page(const ConsumeRequest& request,
                                                                const std::vector<uint16_t>& selected,
                                                                const PositionsMap& positions, uint64_t per_shard,
                                                                bool& page_full) const {
    std::optional<CompiledFilter> compiled;
    if (request.filter) compiled = CompiledFilter::compile(*request.filter);
    uint64_t room = request.limit;
    Pages pages;
    pages.reserve(selected.size());
    for (uint16_t shard : selected) {
        if (room == 0) {
            page_full = true;
            break;
        }
        std::optional<std::string> from;
        if (auto it = positions.find(shard); it != positions.end()) from = it->second;
        auto page = co_await adapter_->poll_shard(shard, std::move(from), std::min(per_shard, room));
        if (page) {
            // The filter is applied here, once, so that only matching events take room.
            if (compiled)
                std::erase_if(page->events,
                              [&](const StoredEvent& e) { return !compiled->matches_payload(e.raw.as_string_view()); });
            room -= std::min<uint64_t>(room, page->events.size());
        }
        pages.emplace_back(shard, std::move(page));
    }
    co_return pages;
}

Result<ConsumeResponse, ConsumerError> ConsumerMerge::merge_pages(
    const ConsumeRequest& request, const PositionsMap& request_positions,
    std::vector<std::pair<uint16_t, Result<ShardPollResult, AdapterError>>> pages) {
    return merge(request, request_positions, std::move(pages), false);
}

Result<ConsumeResponse, ConsumerError> ConsumerMerge::merge(const ConsumeRequest& request,
                                                            const PositionsMap& request_positions, Pages pages,
                                                            bool prefiltered) {
    const bool filtered = request.filter.has_value();
    const uint64_t limit = request.limit;

    // A poll whose every shard failed has nothing to say about the stream: an empty page would read as
    // "nothing more", so the failure is reported instead.
    size_t failed = 0;
    const AdapterError* first_error = nullptr;
    for (const auto& [shard, page] : pages) {
        if (page) continue;
        ++failed;
        if (first_error == nullptr) first_error = &page.error();
    }
    if (!pages.empty() && failed == pages.size()) return std::unexpected(ConsumerError::adapter_failure(*first_error));

    bool any_has_more = false;
    uint64_t undecodable = 0;
    std::vector<StoredEvent> list;
    std::set<uint16_t> refused;
    PositionsMap working;
    if (filtered) working = request_positions;

    // The pages' events are moved into one list, made once at its full size; a poll whose events all
    // come from one page takes that page's list whole.
    std::vector<ShardPollResult*> kept;
    kept.reserve(pages.size());
    size_t listed = 0;
    for (auto& [shard, page] : pages) {
        if (!page) continue;  // a failed shard adds nothing and keeps its position
        if (filtered && page->next_id && !advance_position(working, shard, *page->next_id)) {
            refused.insert(shard);
            continue;
        }
        if (page->has_more) any_has_more = true;
        undecodable += page->undecodable;
        if (!page->events.empty()) kept.push_back(&*page);
        listed += page->events.size();
    }
    if (kept.size() == 1) {
        list = std::move(kept.front()->events);
    } else {
        list.reserve(listed);
        for (ShardPollResult* page : kept)
            list.insert(list.end(), std::make_move_iterator(page->events.begin()),
                        std::make_move_iterator(page->events.end()));
    }

    if (filtered && !prefiltered) {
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

    // Each shard's last event in the page, looked for from the end.
    std::vector<bool> seen(size_t{UINT16_MAX} + 1);
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        if (seen[it->shard_id]) continue;
        seen[it->shard_id] = true;
        if (filtered && !cut.contains(it->shard_id)) continue;
        if (!advance_position(positions, it->shard_id, it->id)) refused.insert(it->shard_id);
    }

    if (!refused.empty()) std::erase_if(list, [&](const StoredEvent& e) { return refused.contains(e.shard_id); });

    const bool changed = positions != request_positions;
    const bool progress = changed || !list.empty();

    ConsumeResponse response;
    if (progress)
        response.next_id = CompositeCursor::encode(positions);
    else
        response.next_id = request.cursor;
    response.has_more = progress && (any_has_more || total > limit || (filtered && list.empty() && changed));
    // Shards that failed were not read: the caller must poll again to learn what they hold.
    if (failed != 0) response.has_more = true;
    response.undecodable = undecodable;
    response.events = std::move(list);
    return response;
}

}  // namespace qel::bus
