#include "bus/shard/batch.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/le_bytes.hpp"
#include "base/siphash.hpp"

namespace qel::bus {

namespace {
constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

uint64_t sat_add(uint64_t a, uint64_t b) noexcept {
    uint64_t r;
    return __builtin_add_overflow(a, b, &r) ? kMaxU64 : r;
}
uint64_t sat_mul(uint64_t a, uint64_t b) noexcept {
    uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? kMaxU64 : r;
}
}  // namespace

AdaptiveBatcher::AdaptiveBatcher(const BatchConfig& config, Clock::time_point start)
    : config_(config), last_adjustment_(start), current_batch_size_(config.min_size) {}

uint64_t AdaptiveBatcher::on_handoff(uint64_t n, Clock::time_point now) {
    received_total_ = sat_add(received_total_, n);
    if (!config_.adaptive) return config_.max_size;
    samples_.emplace_back(now, received_total_);
    // Forget samples older than the window, when now - window is a representable instant.
    const int64_t window = config_.velocity_window.to_chrono().count();
    int64_t cutoff;
    if (!__builtin_sub_overflow(now.time_since_epoch().count(), window, &cutoff)) {
        const Clock::time_point cut{Clock::duration(cutoff)};
        while (!samples_.empty() && samples_.front().first < cut) samples_.pop_front();
    }
    while (samples_.size() > 1024) samples_.pop_front();
    const auto since = last_adjustment_ > now ? Clock::duration::zero() : now - last_adjustment_;
    if (since > std::chrono::milliseconds(10)) adjust(now);
    return current_batch_size_;
}

void AdaptiveBatcher::adjust(Clock::time_point now) {
    uint64_t target = config_.min_size;
    if (samples_.size() >= 2) {
        const auto& oldest = samples_.front();
        const auto& newest = samples_.back();
        const auto span = newest.first - oldest.first;
        if (span > Clock::duration::zero()) {
            const uint64_t grown = newest.second >= oldest.second ? newest.second - oldest.second : 0;
            const double secs = std::chrono::duration<double>(span).count();
            const double rate = static_cast<double>(grown) / secs;
            if (rate > 0) {
                const double per5ms = rate / 200.0;
                uint64_t t = per5ms >= 18446744073709551616.0 ? kMaxU64 : static_cast<uint64_t>(per5ms);
                target = std::clamp(t, config_.min_size, config_.max_size);
            }
        }
    }
    last_target_ = target;
    const uint64_t mixed = sat_add(sat_mul(current_batch_size_, 3), target) / 4;
    current_batch_size_ = std::clamp(mixed, config_.min_size, config_.max_size);
    last_adjustment_ = now;
}

BatchBuilder::BatchBuilder(const BatchConfig& config, uint64_t producer_nonce, uint16_t shard_id,
                           std::shared_ptr<std::atomic<uint64_t>> sequence_counter)
    : max_size_(config.max_size),
      max_delay_(config.max_delay.to_chrono()),
      producer_nonce_(producer_nonce == 0 ? 1 : producer_nonce),
      shard_id_(shard_id),
      sequence_counter_(std::move(sequence_counter)) {
    // A shard's batches are numbered on from where its previous batch task left off.
    if (sequence_counter_) next_sequence_ = sequence_counter_->load(std::memory_order_relaxed);
}

void BatchBuilder::append(std::vector<Event>&& events, Clock::time_point now, uint64_t expected) {
    if (pending_.empty()) batch_start_ = now;
    // Room for the batch is taken when one begins, not held by an idle shard, and only for the size
    // aimed at: with tens of thousands of shards, room for the largest batch in each came to gigabytes.
    if (pending_.capacity() == 0) pending_.reserve(std::min(max_size_, expected));
    if (pending_.empty() && pending_.capacity() < events.size()) {
        pending_ = std::move(events);
        return;
    }
    pending_.insert(pending_.end(), std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()));
}

std::shared_ptr<EventBatch> BatchBuilder::take() {
    if (pending_.empty()) return nullptr;
    auto batch = std::make_shared<EventBatch>();
    batch->events = std::move(pending_);
    pending_ = {};
    batch->sequence_start = next_sequence_;
    next_sequence_ = sat_add(next_sequence_, batch->events.size());
    if (sequence_counter_) sequence_counter_->store(next_sequence_, std::memory_order_relaxed);
    batch_start_.reset();
    batch->producer_nonce = producer_nonce_;
    batch->shard_id = shard_id_;
    return batch;
}

void BatchBuilder::recycle(std::vector<Event>&& storage) {
    storage.clear();
    if (pending_.empty() && pending_.capacity() < storage.capacity()) pending_ = std::move(storage);
}

std::shared_ptr<EventBatch> BatchBuilder::take_if_due(Clock::time_point now) {
    if (pending_.empty() || !batch_start_ || now - *batch_start_ < max_delay_) return nullptr;
    return take();
}

std::chrono::nanoseconds BatchBuilder::wait_budget(Clock::time_point now) const noexcept {
    if (pending_.empty() || !batch_start_) return max_delay_;
    const auto age = now - *batch_start_;
    if (age >= max_delay_) return std::chrono::nanoseconds::zero();
    return max_delay_ - std::chrono::duration_cast<std::chrono::nanoseconds>(age);
}

std::chrono::milliseconds retry_backoff(uint16_t shard_id, uint32_t attempt) noexcept {
    const uint64_t base = 100ull << std::min<uint32_t>(attempt, 5);
    uint8_t input[6];
    le::put16(input, shard_id);
    le::put32(input + 2, attempt);
    const uint64_t h = siphash13(std::span<const uint8_t>(input, 6));
    const uint64_t delay = base - base / 4 + h % (base / 2);
    return std::chrono::milliseconds(std::max<uint64_t>(delay, 1));
}

}  // namespace qel::bus
