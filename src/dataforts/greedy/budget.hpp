#pragma once
// The greedy runtime's I/O budget: a token bucket of bytes, refilled continuously at `refill_per_sec`
// up to `capacity`, taken by each admitted event's payload length. The owner guards it with a mutex.
//
// An empty payload passes without touching the bucket. An event larger than the whole bucket passes
// only when the bucket is full (within one unit in the last place), and empties it.

#include <cstdint>

namespace qel::dataforts::greedy {

struct IoBudget {
    double tokens = 0;
    double refill_per_sec = 0;
    double capacity = 0;
    uint64_t last_refill_ns = 0;  // monotonic
    // Bytes taken since the last refill (the metrics gauge).
    uint64_t used_since_refill = 0;

    // Rate, capacity and tokens `rate`, last refill `now_ns`.
    static IoBudget full(double rate, uint64_t now_ns) { return IoBudget{rate, rate, rate, now_ns, 0}; }

    // Refills for the time since the last refill, then takes `len` bytes when the bucket allows; true
    // when the event passes.
    bool take(uint64_t len, uint64_t now_ns);
};

}  // namespace qel::dataforts::greedy
