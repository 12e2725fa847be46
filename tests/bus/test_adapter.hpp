#pragma once
// An adapter for tests: records every batch it receives, serves them back through poll_shard with
// numeric positions (the event's sequence number), and fails or hangs on demand.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "bus/adapter/adapter.hpp"
#include "bus/consumer/position.hpp"
#include "runtime/time.hpp"

namespace qel::bus::testing {

class RecordingAdapter : public Adapter {
public:
    struct Call {
        std::shared_ptr<const EventBatch> batch;
        std::chrono::steady_clock::time_point at;
    };

    // Scripted outcomes of the next on_batch calls (success once the script is used up).
    void script_on_batch(std::vector<std::optional<AdapterError>> outcomes) {
        std::lock_guard lock(mu_);
        for (auto& o : outcomes) script_.push_back(std::move(o));
    }
    void fail_every_batch(AdapterError e) {
        std::lock_guard lock(mu_);
        always_fail_ = std::move(e);
    }
    bool hang_init = false;
    bool hang_on_batch = false;
    bool hang_flush = false;
    bool hang_shutdown = false;
    std::optional<AdapterError> flush_error;
    std::optional<AdapterError> shutdown_error;
    std::optional<AdapterError> init_error;
    std::set<uint16_t> failing_poll_shards;

    rt::Task<AdapterResult> init() override {
        ++init_calls;
        if (hang_init) co_await rt::sleep(std::chrono::hours(1));  // a stuck adapter: never answers
        if (init_error) co_return std::unexpected(*init_error);
        co_return AdapterResult{};
    }

    rt::Task<BatchResult> on_batch(std::shared_ptr<const EventBatch> batch) override {
        std::optional<AdapterError> outcome;
        {
            std::lock_guard lock(mu_);
            calls_.push_back({batch, std::chrono::steady_clock::now()});
            if (!script_.empty()) {
                outcome = script_.front();
                script_.pop_front();
            } else if (always_fail_) {
                outcome = always_fail_;
            }
            if (!outcome && !hang_on_batch) {
                for (size_t i = 0; i < batch->events.size(); ++i) {
                    const auto& e = batch->events[i];
                    stored_[batch->shard_id].push_back(StoredEvent{std::to_string(batch->sequence_start + i),
                                                                   std::nullopt, e.raw, e.insertion_ts, e.shard_id});
                }
                accepted_events_ += batch->events.size();
            }
        }
        cv_.notify_all();
        if (hang_on_batch) co_await rt::sleep(std::chrono::hours(1));  // a stuck adapter: never answers
        if (outcome) co_return std::unexpected(*outcome);
        co_return BatchReceipt{};
    }

    rt::Task<AdapterResult> flush() override {
        ++flush_calls;
        if (hang_flush) co_await rt::sleep(std::chrono::hours(1));  // a stuck adapter: never answers
        if (flush_error) co_return std::unexpected(*flush_error);
        co_return AdapterResult{};
    }

    rt::Task<AdapterResult> shutdown() override {
        ++shutdown_calls;
        if (hang_shutdown) co_await rt::sleep(std::chrono::hours(1));  // a stuck adapter: never answers
        if (shutdown_error) co_return std::unexpected(*shutdown_error);
        co_return AdapterResult{};
    }

    rt::Task<Result<ShardPollResult, AdapterError>> poll_shard(uint16_t shard, std::optional<std::string> from,
                                                               uint64_t limit) override {
        if (failing_poll_shards.contains(shard)) co_return std::unexpected(AdapterError::transient("poll failed"));
        std::lock_guard lock(mu_);
        ShardPollResult page;
        const auto& events = stored_[shard];
        size_t i = 0;
        if (from) {
            const auto after = parse_unsigned_u64(*from);
            while (i < events.size() && after && *parse_unsigned_u64(events[i].id) <= *after) ++i;
        }
        for (; i < events.size() && page.events.size() < limit; ++i) page.events.push_back(events[i]);
        page.has_more = i < events.size();
        if (!page.events.empty()) page.next_id = page.events.back().id;
        co_return page;
    }

    std::string_view name() const override { return "recording"; }
    rt::Task<bool> is_healthy() override { co_return true; }

    // Waits (bounded) until at least n events were accepted; false when the bound ran out.
    bool wait_for_events(uint64_t n, std::chrono::seconds bound = std::chrono::seconds(20)) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, bound, [&] { return accepted_events_ >= n; });
    }
    bool wait_for_calls(size_t n, std::chrono::seconds bound = std::chrono::seconds(20)) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, bound, [&] { return calls_.size() >= n; });
    }
    std::vector<Call> calls() const {
        std::lock_guard lock(mu_);
        return calls_;
    }
    uint64_t accepted_events() const {
        std::lock_guard lock(mu_);
        return accepted_events_;
    }

    std::atomic<int> init_calls{0}, flush_calls{0}, shutdown_calls{0};

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Call> calls_;
    std::deque<std::optional<AdapterError>> script_;
    std::optional<AdapterError> always_fail_;
    std::map<uint16_t, std::vector<StoredEvent>> stored_;
    uint64_t accepted_events_ = 0;
};

}  // namespace qel::bus::testing
