#pragma once
// Routing: an event's bytes with their XXH3-64 hash, the per-thread in-flight stripe, and the choice
// of a shard id from a hash.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/bytes.hpp"
#include "bus/shard/snapshot.hpp"

namespace qel::bus {

inline constexpr uint16_t kNoShard = 0xFFFF;
inline constexpr unsigned kInFlightStripes = 32;

// An event ready for routing: its bytes and their XXH3-64 hash (seed 0).
struct RawEvent {
    Bytes bytes;
    uint64_t hash = 0;

    static RawEvent make(Bytes bytes);
};

// The calling thread's in-flight stripe (0..31), hashed once per thread from its id. Inline: every
// ingest takes it, for its in-flight count and its statistics.
extern thread_local unsigned t_stripe_plus_one;  // 0 until the thread's first ingest
unsigned fill_thread_stripe_index() noexcept;
inline unsigned thread_stripe_index() noexcept {
    const unsigned s = t_stripe_plus_one;
    return s != 0 ? s - 1 : fill_thread_stripe_index();
}

// The high 64 bits of hash * n: a range reduction into [0, n) without a division.
inline uint64_t mul_high(uint64_t hash, uint64_t n) noexcept {
    return static_cast<uint64_t>((static_cast<unsigned __int128>(hash) * n) >> 64);
}

using ActiveShards = std::vector<uint16_t>;

// Maps a hash to a shard id. Without scaling the shard count decides; with scaling the current
// active-shard table does (an empty table routes nowhere: kNoShard).
class ShardMapper {
public:
    explicit ShardMapper(uint16_t num_shards) : num_shards_(num_shards) {}
    ShardMapper(uint16_t num_shards, std::shared_ptr<Snapshot<ActiveShards>> active)
        : num_shards_(num_shards), active_(std::move(active)) {}

    uint16_t select(uint64_t hash) const noexcept {
        if (!active_) {
            if (num_shards_ == 0) return 0;
            return static_cast<uint16_t>(mul_high(hash, num_shards_));
        }
        const ActiveShards* table = active_->load();
        if (!table || table->empty()) return kNoShard;
        return (*table)[mul_high(hash, table->size())];
    }
    bool scaling() const noexcept { return active_ != nullptr; }

private:
    uint16_t num_shards_;
    std::shared_ptr<Snapshot<ActiveShards>> active_;
};

}  // namespace qel::bus
