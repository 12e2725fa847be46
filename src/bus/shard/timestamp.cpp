#include "bus/shard/timestamp.hpp"

#include <fmt/format.h>

#include <mutex>
#include <string>

#include "base/invariant.hpp"

namespace qel::bus {

namespace detail {

std::atomic<uint8_t> g_clock_choice{0};

namespace {

// The coarse clock serves where its tick is at most this long (a kernel's tick is 1 to 10 ms).
constexpr uint64_t kCoarseEnoughNs = 10'000'000;

}  // namespace

uint64_t fast_clock_slow() noexcept {
    static std::once_flag once;
    std::call_once(once, [] {
        timespec res{};
        const bool fine = clock_getres(CLOCK_MONOTONIC_COARSE, &res) == 0 && res.tv_sec == 0 &&
                          static_cast<uint64_t>(res.tv_nsec) <= kCoarseEnoughNs;
        g_clock_choice.store(fine ? 1 : 2, std::memory_order_relaxed);
    });
    return g_clock_choice.load(std::memory_order_relaxed) == 1 ? coarse_monotonic_ns() : monotonic_ns();
}

}  // namespace detail

TimestampGenerator::TimestampGenerator() noexcept : start_ns_(fast_monotonic_ns()) {}

void TimestampGenerator::exhausted() noexcept { QEL_BUG("TimestampGenerator: timestamp space exhausted (u64::MAX)"); }

void TimestampGenerator::would_exhaust(uint64_t last, uint64_t elapsed) noexcept {
    const std::string text = fmt::format(
        "TimestampGenerator: timestamp space exhausted (would return u64::MAX); last={}, now={}", last, elapsed);
    QEL_BUG(text.c_str());
}

}  // namespace qel::bus
