#pragma once
// Per-shard timestamps: nanoseconds since the shard was created, strictly increasing, at least 1.

#include <atomic>
#include <cstdint>
#include <limits>

#include "base/clock.hpp"

namespace qel::bus {

class TimestampGenerator {
public:
    TimestampGenerator() noexcept;
    // The next timestamp: the larger of the elapsed time and the last one handed out plus 1. Inline:
    // every push takes one.
    uint64_t next() noexcept {
        constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
        for (;;) {
            const uint64_t now = monotonic_ns();
            const uint64_t elapsed = now > start_ns_ ? now - start_ns_ : 0;
            uint64_t last = last_.load(std::memory_order_acquire);
            if (last == kMax) [[unlikely]]
                exhausted();
            const uint64_t candidate = elapsed > last + 1 ? elapsed : last + 1;
            if (candidate == kMax) [[unlikely]]
                would_exhaust(last, elapsed);
            if (last_.compare_exchange_weak(last, candidate, std::memory_order_acq_rel, std::memory_order_acquire))
                return candidate;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
    }
    uint64_t last() const noexcept { return last_.load(std::memory_order_relaxed); }

    // For tests of the exhaustion guard: pretend `v` was the last timestamp handed out.
    void force_last_for_test(uint64_t v) noexcept { last_.store(v, std::memory_order_relaxed); }

private:
    [[noreturn]] static void exhausted() noexcept;
    [[noreturn]] static void would_exhaust(uint64_t last, uint64_t elapsed) noexcept;

    uint64_t start_ns_;
    std::atomic<uint64_t> last_{0};
};

}  // namespace qel::bus
