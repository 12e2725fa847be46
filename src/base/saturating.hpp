#pragma once
// Unsigned addition that stops at the largest value instead of wrapping: deadlines, tick times and
// counters that must never come round to a small number.

#include <cstdint>

namespace qel {

constexpr uint64_t saturating_add(uint64_t a, uint64_t b) noexcept { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace qel
