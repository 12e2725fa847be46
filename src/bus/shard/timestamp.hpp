#pragma once
// Per-shard timestamps: nanoseconds since the shard was created, strictly increasing, at least 1.
//
// Every stored event takes one, so the clock behind them is the cheapest monotonic one: the coarse
// monotonic clock, the monotonic clock as the kernel last set it at its tick (1 to 10 ms), read from
// memory the kernel shares with the process in a few loads. A full reading needs the processor's
// counter, whose read alone costs 10-30 ns on a virtual machine (measured here: a third of a push),
// and that precision buys nothing the bus promises: the events of one tick are numbered on by 1 from
// the tick's time, so they still come strictly in push order. Where the coarse clock's tick is longer
// than 10 ms, the monotonic clock itself.

#include <time.h>

#include <atomic>
#include <cstdint>
#include <limits>

#include "base/clock.hpp"

namespace qel::bus {

namespace detail {
// 1 once the coarse clock is known to be fine enough, 2 once it is known not to be (0: not decided).
extern std::atomic<uint8_t> g_clock_choice;
[[gnu::always_inline]] inline uint64_t coarse_monotonic_ns() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}
// The choice made (on the first call) and the monotonic clock read.
uint64_t fast_clock_slow() noexcept;
}  // namespace detail

// Monotonic nanoseconds, from the coarse clock where its tick is short enough.
[[gnu::always_inline]] inline uint64_t fast_monotonic_ns() noexcept {
    if (detail::g_clock_choice.load(std::memory_order_relaxed) == 1) [[likely]]
        return detail::coarse_monotonic_ns();
    return detail::fast_clock_slow();
}

class TimestampGenerator {
public:
    TimestampGenerator() noexcept;
    // The next timestamp: the larger of the elapsed time and the last one handed out plus 1. Safe from
    // any number of threads at once.
    uint64_t next() noexcept {
        for (;;) {
            const uint64_t elapsed = elapsed_ns();
            uint64_t last = last_.load(std::memory_order_acquire);
            const uint64_t candidate = checked_candidate(last, elapsed);
            if (last_.compare_exchange_weak(last, candidate, std::memory_order_acq_rel, std::memory_order_acquire))
                return candidate;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
    }
    [[gnu::always_inline]] uint64_t elapsed_now() const noexcept { return elapsed_ns(); }
    uint64_t last() const noexcept { return last_.load(std::memory_order_relaxed); }

    // The timestamp that follows `last` at the clock reading `elapsed` (the larger of the two, above
    // last), with the exhaustion guard of next(). For a caller that keeps the last value itself (a
    // shard keeps it beside its ring's tail, so that a push takes its slot and its timestamp in one
    // step) and reads the clock through elapsed_now().
    [[gnu::always_inline]] static uint64_t next_after(uint64_t last, uint64_t elapsed) noexcept {
        return checked_candidate(last, elapsed);
    }

    // For tests of the exhaustion guard: pretend `v` was the last timestamp handed out.
    void force_last_for_test(uint64_t v) noexcept { last_.store(v, std::memory_order_relaxed); }

private:
    [[gnu::always_inline]] uint64_t elapsed_ns() const noexcept {
        const uint64_t now = fast_monotonic_ns();
        return now > start_ns_ ? now - start_ns_ : 0;
    }
    [[gnu::always_inline]] static uint64_t checked_candidate(uint64_t last, uint64_t elapsed) noexcept {
        constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
        if (last == kMax) [[unlikely]]
            exhausted();
        const uint64_t candidate = elapsed > last + 1 ? elapsed : last + 1;
        if (candidate == kMax) [[unlikely]]
            would_exhaust(last, elapsed);
        return candidate;
    }
    [[noreturn]] static void exhausted() noexcept;
    [[noreturn]] static void would_exhaust(uint64_t last, uint64_t elapsed) noexcept;

    uint64_t start_ns_;
    std::atomic<uint64_t> last_{0};
};

}  // namespace qel::bus
