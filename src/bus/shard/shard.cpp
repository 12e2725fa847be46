#include "bus/shard/shard.hpp"

namespace qel::bus {

std::string IngestError::to_string() const {
    switch (kind) {
        case Kind::RingFull: return "backpressure: ring buffer full";
        case Kind::Sampled: return "event dropped due to sampling";
        case Kind::NoRoutableShard: return "event has no routable shard";
        case Kind::ShuttingDown: return "event bus is shutting down";
        case Kind::Serialization: return "serialization error: " + detail;
    }
    return {};
}

Shard::Shard(uint16_t id, uint64_t capacity)
    : ring_(capacity), capacity_(capacity), counters_(std::make_shared<ShardCounters>()), id_(id) {}

Result<uint64_t, IngestError> Shard::try_push(Bytes raw) {
    // The timestamp is taken even when the ring refuses, so accepted timestamps may have gaps.
    const uint64_t ts = timestamps_.next();
    if (ring_.full()) {
        counters_->events_dropped.fetch_add(1, std::memory_order_relaxed);
        return std::unexpected(IngestError::ring_full());
    }
    ring_.push(Event{std::move(raw), ts, id_});
    counters_->events_ingested.fetch_add(1, std::memory_order_relaxed);
    return ts;
}

Result<IngestResult, IngestError> Shard::push_with_backpressure(BackpressureMode mode, uint16_t shard_id,
                                                                Bytes raw, uint64_t* evicted) {
    using K = BackpressureMode::Kind;
    switch (mode.kind) {
        case K::DropNewest:
        case K::FailProducer: {
            auto r = try_push(std::move(raw));
            if (!r) return std::unexpected(r.error());
            return IngestResult{shard_id, *r};
        }
        case K::DropOldest: {
            auto r = try_push(raw);
            if (r) return IngestResult{shard_id, *r};
            // The refused attempt counted a drop; the eviction below is the one drop that happened.
            counters_->events_dropped.fetch_sub(1, std::memory_order_relaxed);
            if (!ring_.empty()) {
                (void)ring_.pop();
                if (evicted != nullptr) ++*evicted;
            }
            counters_->events_dropped.fetch_add(1, std::memory_order_relaxed);
            auto again = try_push(std::move(raw));
            if (!again) return std::unexpected(again.error());
            return IngestResult{shard_id, *again};
        }
        case K::Sample: {
            auto r = try_push(std::move(raw));
            if (!r) return std::unexpected(IngestError::sampled());
            return IngestResult{shard_id, *r};
        }
    }
    return std::unexpected(IngestError::ring_full());
}

std::shared_ptr<const ShardTable> ShardTable::build(uint16_t num_shards, uint64_t capacity) {
    auto t = std::make_shared<ShardTable>();
    t->shards.reserve(num_shards);
    t->counters.reserve(num_shards);
    t->index.reserve(num_shards);
    for (uint32_t i = 0; i < num_shards; ++i) {
        auto s = std::make_shared<LockedShard>(static_cast<uint16_t>(i), capacity);
        t->index.emplace(static_cast<uint16_t>(i), t->shards.size());
        t->counters.push_back(s->shard.counters());
        t->shards.push_back(std::move(s));
    }
    return t;
}

}  // namespace qel::bus
