#include "base/clock.hpp"

#include <time.h>

namespace qel {

uint64_t monotonic_ns() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t wall_ns() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    if (ts.tv_sec < 0) return 0;
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point now,
                                                     std::chrono::nanoseconds bound) noexcept {
    using std::chrono::steady_clock;
    if (bound.count() < 0) bound = std::chrono::nanoseconds::zero();
    // steady_clock's duration is nanoseconds on this platform; compare in its own representation so
    // the addition itself can never overflow.
    const auto headroom = steady_clock::time_point::max() - now;
    if (bound > headroom) {
        const auto far = std::chrono::duration_cast<steady_clock::duration>(kFarDeadline);
        return far > headroom ? steady_clock::time_point::max() : now + far;
    }
    return now + std::chrono::duration_cast<steady_clock::duration>(bound);
}

std::chrono::steady_clock::time_point deadline_after(std::chrono::nanoseconds bound) noexcept {
    return deadline_after(std::chrono::steady_clock::now(), bound);
}

}  // namespace qel
