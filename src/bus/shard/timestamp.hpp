#pragma once
// Per-shard timestamps: nanoseconds since the shard was created, strictly increasing, at least 1.

#include <atomic>
#include <cstdint>

namespace qel::bus {

class TimestampGenerator {
public:
    TimestampGenerator() noexcept;
    // The next timestamp: the larger of the elapsed time and the last one handed out plus 1.
    uint64_t next() noexcept;
    uint64_t last() const noexcept { return last_.load(std::memory_order_relaxed); }

    // For tests of the exhaustion guard: pretend `v` was the last timestamp handed out.
    void force_last_for_test(uint64_t v) noexcept { last_.store(v, std::memory_order_relaxed); }

private:
    uint64_t start_ns_;
    std::atomic<uint64_t> last_{0};
};

}  // namespace qel::bus
