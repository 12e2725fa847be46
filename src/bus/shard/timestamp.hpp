#pragma once
// Per-shard timestamps: nanoseconds since the shard was created, strictly increasing, at least 1.
//
// Every stored event takes one, so the clock behind them is the cheapest monotonic one the machine
// offers: the processor's time-stamp counter when the kernel itself keeps time with it (an invariant
// counter, checked by the kernel), converted to nanoseconds of the monotonic clock with a rate that
// is measured against that clock and refined as the process runs. Elsewhere (a virtual machine whose
// kernel keeps time with a paravirtual clock, whose full reading costs more than the rest of a push),
// the coarse monotonic clock: the same clock at the kernel's tick (a few milliseconds), so events of
// one tick are numbered on by 1 from the tick's time. Until the choice is made, the monotonic clock.

#include <time.h>

#include <atomic>
#include <cstdint>
#include <limits>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

#include "base/clock.hpp"

namespace qel::bus {

namespace detail {
// Counter ticks to monotonic nanoseconds: ns = base_ns + ((ticks - base_ticks) * mult >> 32).
struct TickRate {
    uint64_t base_ticks;
    uint64_t base_ns;
    uint64_t mult;
    uint64_t refine_at_ticks;  // when a longer measurement is due
};
extern std::atomic<const TickRate*> g_tick_rate;
// Set once the counter is known not to be usable and the coarse clock is fine enough.
extern std::atomic<bool> g_coarse;
inline uint64_t coarse_monotonic_ns() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}
// The slow path: the monotonic clock, and the rate measured (or refined) when it is due.
uint64_t fast_clock_slow(uint64_t ticks) noexcept;
}  // namespace detail

// Monotonic nanoseconds, from the time-stamp counter where that is sound, else from the coarse clock.
[[gnu::always_inline]] inline uint64_t fast_monotonic_ns() noexcept {
#if defined(__x86_64__)
    const detail::TickRate* r = detail::g_tick_rate.load(std::memory_order_acquire);
    if (r != nullptr) [[likely]] {
        const uint64_t ticks = __rdtsc();
        if (ticks >= r->base_ticks && ticks < r->refine_at_ticks) [[likely]]
            return r->base_ns +
                   static_cast<uint64_t>((static_cast<unsigned __int128>(ticks - r->base_ticks) * r->mult) >> 32);
        return detail::fast_clock_slow(ticks);
    }
#endif
    if (detail::g_coarse.load(std::memory_order_relaxed)) [[likely]]
        return detail::coarse_monotonic_ns();
    return detail::fast_clock_slow(0);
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
