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

Result<IngestResult, IngestError> Shard::refused(BackpressureMode mode, uint16_t shard_id, Bytes raw,
                                                 uint64_t* evicted) {
    using K = BackpressureMode::Kind;
    switch (mode.kind) {
        case K::DropNewest:
        case K::FailProducer: return std::unexpected(IngestError::ring_full());
        case K::Sample: return std::unexpected(IngestError::sampled());
        case K::DropOldest: {
            // The oldest event still in the ring makes room; the refused attempt's drop stands for the
            // eviction (one drop in all), and the evicted event's fate is settled. When the ring itself is
            // empty, what fills the capacity is on its way to the adapter and cannot be evicted: the event
            // goes in all the same (the slots have room), so a DropOldest push never fails.
            if (!ring_.empty()) {
                (void)ring_.pop();
                counters_->events_settled.fetch_add(1, std::memory_order_relaxed);
                if (evicted != nullptr) ++*evicted;
            } else {
                counters_->events_dropped.store(counters_->events_dropped.load(std::memory_order_relaxed) - 1,
                                                std::memory_order_relaxed);
            }
            const uint64_t ts = timestamps_.next_serialised();
            store(raw, ts);
            return IngestResult{shard_id, ts};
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
    t->ids_are_positions = true;
    return t;
}

}  // namespace qel::bus
