#pragma once
// Clocks in nanoseconds and the deadline rule shared by every bounded wait.

#include <chrono>
#include <cstdint>

namespace qel {

// Nanoseconds on the monotonic clock (arbitrary origin, never goes back).
uint64_t monotonic_ns() noexcept;

// Nanoseconds since the Unix epoch on the wall clock; 0 for instants before 1970.
uint64_t wall_ns() noexcept;

// How far a deadline is pushed when now + bound cannot be represented: 30 years.
inline constexpr std::chrono::seconds kFarDeadline{946080000};

// The absolute instant `bound` after `now`. A bound so large that the instant cannot be represented
// gives now + 30 years instead of overflowing; a negative bound counts as zero.
std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point now,
                                                     std::chrono::nanoseconds bound) noexcept;

// deadline_after(steady_clock::now(), bound).
std::chrono::steady_clock::time_point deadline_after(std::chrono::nanoseconds bound) noexcept;

}  // namespace qel
