#pragma once
// The batching state of one shard's batch task: the adaptive batch size, the pending events with
// their batch start and sequence numbers, and the fixed retry back-off schedule of a delivery.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "bus/config.hpp"
#include "bus/event.hpp"

namespace qel::bus {

using Clock = std::chrono::steady_clock;

// Sizes batches to the measured arrival rate: about what arrives in 5 ms, between min_size and
// max_size, moved a quarter of the way towards that target at most once per 10 ms.
class AdaptiveBatcher {
public:
    AdaptiveBatcher(const BatchConfig& config, Clock::time_point start);

    // Accounts a hand-off of n events at `now` and, when adaptive batching is on, runs the sizing.
    // Returns the threshold at which pending events form a batch.
    uint64_t on_handoff(uint64_t n, Clock::time_point now);

    uint64_t current_batch_size() const noexcept { return current_batch_size_; }
    uint64_t received_total() const noexcept { return received_total_; }
    uint64_t last_target() const noexcept { return last_target_; }

private:
    void adjust(Clock::time_point now);

    // The (time, received_total) samples, oldest first: a ring that allocates on the first sample
    // (a std::deque allocates when constructed, and a bus may have tens of thousands of idle shards).
    class Samples {
    public:
        using Sample = std::pair<Clock::time_point, uint64_t>;
        bool empty() const noexcept { return count_ == 0; }
        size_t size() const noexcept { return count_; }
        const Sample& front() const noexcept { return buf_[head_]; }
        const Sample& back() const noexcept { return buf_[(head_ + count_ - 1) % buf_.size()]; }
        void pop_front() noexcept {
            head_ = (head_ + 1) % buf_.size();
            --count_;
        }
        void emplace_back(Clock::time_point t, uint64_t v) {
            if (count_ == buf_.size()) grow();
            buf_[(head_ + count_) % buf_.size()] = Sample{t, v};
            ++count_;
        }

    private:
        void grow() {
            std::vector<Sample> next(buf_.empty() ? 16 : 2 * buf_.size());
            for (size_t i = 0; i < count_; ++i) next[i] = buf_[(head_ + i) % buf_.size()];
            buf_ = std::move(next);
            head_ = 0;
        }
        std::vector<Sample> buf_;
        size_t head_ = 0;
        size_t count_ = 0;
    };

    BatchConfig config_;
    Samples samples_;
    Clock::time_point last_adjustment_;
    uint64_t current_batch_size_;
    uint64_t received_total_ = 0;
    uint64_t last_target_ = 0;
};

// The pending events of a shard and the forming of EventBatch records from them.
class BatchBuilder {
public:
    BatchBuilder(const BatchConfig& config, uint64_t producer_nonce, uint16_t shard_id,
                 std::shared_ptr<std::atomic<uint64_t>> sequence_counter);

    // Appends a hand-off; the first events of a new batch set the batch start. A new batch takes room
    // for `expected` events (the size the shard aims for now, at most the configured maximum), so a
    // batch of a few events does not carry room for the largest batch to the adapter.
    void append(std::vector<Event>&& events, Clock::time_point now, uint64_t expected);
    // The pending events as a batch, whatever their count and age (nullptr when none are pending).
    std::shared_ptr<EventBatch> take();
    // A batch only when events are pending and the oldest has waited max_delay.
    std::shared_ptr<EventBatch> take_if_due(Clock::time_point now);
    // Storage of a batch that nobody holds any more, kept for the next batch when none is forming
    // (its events are released here): a shard in steady flow reuses one allocation instead of faulting
    // in fresh memory for every batch.
    void recycle(std::vector<Event>&& storage);

    size_t pending() const noexcept { return pending_.size(); }
    std::optional<Clock::time_point> batch_start() const noexcept { return batch_start_; }
    uint64_t next_sequence() const noexcept { return next_sequence_; }
    // How long the batch task may wait for the next hand-off.
    std::chrono::nanoseconds wait_budget(Clock::time_point now) const noexcept;

private:
    std::vector<Event> pending_;
    std::optional<Clock::time_point> batch_start_;
    uint64_t next_sequence_ = 0;
    uint64_t max_size_;
    std::chrono::nanoseconds max_delay_;
    uint64_t producer_nonce_;
    uint16_t shard_id_;
    std::shared_ptr<std::atomic<uint64_t>> sequence_counter_;
};

// The pause after failed delivery attempt k (from 0) of a batch of shard `shard_id`: a fixed function
// of both, 75..124 ms after attempt 0 and 2400..3999 ms from attempt 5 on.
std::chrono::milliseconds retry_backoff(uint16_t shard_id, uint32_t attempt) noexcept;

}  // namespace qel::bus
