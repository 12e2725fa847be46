#include "bus/shard/timestamp.hpp"

#include <fmt/format.h>

#include <limits>

#include "base/clock.hpp"
#include "base/invariant.hpp"

namespace qel::bus {

TimestampGenerator::TimestampGenerator() noexcept : start_ns_(monotonic_ns()) {}

uint64_t TimestampGenerator::next() noexcept {
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    for (;;) {
        const uint64_t now = monotonic_ns();
        const uint64_t elapsed = now > start_ns_ ? now - start_ns_ : 0;
        uint64_t last = last_.load(std::memory_order_acquire);
        if (last == kMax) QEL_BUG("TimestampGenerator: timestamp space exhausted (u64::MAX)");
        const uint64_t candidate = elapsed > last + 1 ? elapsed : last + 1;
        if (candidate == kMax) {
            const std::string text = fmt::format(
                "TimestampGenerator: timestamp space exhausted (would return u64::MAX); last={}, now={}", last,
                elapsed);
            QEL_BUG(text.c_str());
        }
        if (last_.compare_exchange_weak(last, candidate, std::memory_order_acq_rel, std::memory_order_acquire))
            return candidate;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
}

}  // namespace qel::bus
