#include "bus/shard/mapper.hpp"

#include <pthread.h>

#include <cstring>

#include "base/le_bytes.hpp"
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
}  // namespace

thread_local unsigned t_stripe_plus_one = 0;

unsigned fill_thread_stripe_index() noexcept {
    const uint64_t id = this_thread_id();
    uint8_t le[8];
    le::put64(le, id);
    const auto index = static_cast<unsigned>(siphash13(std::span<const uint8_t>(le, 8)) % kInFlightStripes);
    t_stripe_plus_one = index + 1;
    return index;
}

}  // namespace qel::bus
