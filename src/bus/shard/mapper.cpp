#include "bus/shard/mapper.hpp"

#include <pthread.h>

#include <cstring>

#include "base/siphash.hpp"
#include "base/xxh3.hpp"

namespace qel::bus {

RawEvent RawEvent::make(Bytes bytes) {
    const uint64_t h = xxh3_64(bytes.span());
    return RawEvent{std::move(bytes), h};
}

namespace {
// A number unique to the thread within the process for the thread's life: pthread_self.
uint64_t this_thread_id() noexcept { return static_cast<uint64_t>(pthread_self()); }

struct StripeCache {
    bool filled = false;
    unsigned index = 0;
};
thread_local StripeCache t_stripe;
}  // namespace

unsigned thread_stripe_index() noexcept {
    if (t_stripe.filled) return t_stripe.index;
    const uint64_t id = this_thread_id();
    uint8_t le[8];
    for (int i = 0; i < 8; ++i) le[i] = static_cast<uint8_t>(id >> (8 * i));
    t_stripe.index = static_cast<unsigned>(siphash13(std::span<const uint8_t>(le, 8)) % kInFlightStripes);
    t_stripe.filled = true;
    return t_stripe.index;
}

uint16_t ShardMapper::select(uint64_t hash) const noexcept {
    if (!active_) {
        if (num_shards_ == 0) return 0;
        return static_cast<uint16_t>(mul_high(hash, num_shards_));
    }
    const ActiveShards* table = active_->load();
    if (!table || table->empty()) return kNoShard;
    return (*table)[mul_high(hash, table->size())];
}

}  // namespace qel::bus
