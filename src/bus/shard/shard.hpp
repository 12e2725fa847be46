#pragma once
// One shard: its ring, counters and timestamp generator; the push under a back-pressure mode; the
// locked shared object that holds a shard; and the immutable ShardTable snapshot of a bus's shards.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "bus/config.hpp"
#include "bus/event.hpp"
#include "bus/shard/ring_buffer.hpp"
#include "bus/shard/spin_mutex.hpp"
#include "bus/shard/timestamp.hpp"

namespace qel::bus {

struct ShardCounters {
    std::atomic<uint64_t> events_ingested{0};
    std::atomic<uint64_t> events_dropped{0};
    std::atomic<uint64_t> batches_dispatched{0};
};

struct IngestResult {
    uint16_t shard_id = 0;
    uint64_t timestamp = 0;
    friend bool operator==(const IngestResult&, const IngestResult&) = default;
};

struct IngestError {
    enum class Kind { RingFull, Sampled, NoRoutableShard, ShuttingDown, Serialization };
    Kind kind;
    std::string detail;  // the JSON writer's text, for Serialization

    static IngestError ring_full() { return {Kind::RingFull, {}}; }
    static IngestError sampled() { return {Kind::Sampled, {}}; }
    static IngestError no_routable_shard() { return {Kind::NoRoutableShard, {}}; }
    static IngestError shutting_down() { return {Kind::ShuttingDown, {}}; }
    static IngestError serialization(std::string text) { return {Kind::Serialization, std::move(text)}; }
    std::string to_string() const;
};

class Shard {
public:
    Shard(uint16_t id, uint64_t capacity);

    uint16_t id() const noexcept { return id_; }
    uint64_t capacity() const noexcept { return capacity_; }
    const std::shared_ptr<ShardCounters>& counters() const noexcept { return counters_; }
    const RingBuffer& ring() const noexcept { return ring_; }
    TimestampGenerator& timestamps() noexcept { return timestamps_; }

    // Stores the bytes and returns their timestamp, or RingFull (counted in events_dropped).
    Result<uint64_t, IngestError> try_push(Bytes raw);
    // try_push under a back-pressure mode; shard_id is the id reported in the result. Under DropOldest
    // an event evicted to make room is counted in the shard's events_dropped and, when `evicted` is
    // given, added to *evicted so that the bus can count it too.
    Result<IngestResult, IngestError> push_with_backpressure(BackpressureMode mode, uint16_t shard_id, Bytes raw,
                                                             uint64_t* evicted = nullptr);
    // Moves up to max of the oldest events to the end of out.
    uint64_t pop_batch(std::vector<Event>& out, uint64_t max) { return ring_.pop_into(out, max); }
    bool is_empty() const noexcept { return ring_.empty(); }

private:
    RingBuffer ring_;
    uint64_t capacity_;
    std::shared_ptr<ShardCounters> counters_;
    TimestampGenerator timestamps_;
    uint16_t id_;
};

// A shard with its mutex, each on its own cache lines. Touch the shard only with the mutex held.
struct alignas(128) LockedShard {
    LockedShard(uint16_t id, uint64_t capacity) : shard(id, capacity) {}
    alignas(128) SpinMutex mutex;
    alignas(128) Shard shard;
};

// Immutable snapshot of a bus's shards in table order.
struct ShardTable {
    std::vector<std::shared_ptr<LockedShard>> shards;
    std::vector<std::shared_ptr<ShardCounters>> counters;
    std::unordered_map<uint16_t, size_t> index;  // shard id -> position

    // Shards with ids 0..num_shards-1 in that order, each with the given capacity.
    static std::shared_ptr<const ShardTable> build(uint16_t num_shards, uint64_t capacity);
};

}  // namespace qel::bus
