#pragma once
// Duration and instant arithmetic of the sensing plane. Instants are monotonic clock readings held in
// the same (seconds, nanoseconds) form as durations; sums and products saturate at the largest value,
// so a deadline never wraps.

#include <cstdint>

#include "zere/node/config.hpp"

namespace qel::zere::sensing {

using Duration = node::Duration;
using Instant = node::Duration;

inline constexpr uint32_t kNanosPerSec = 1'000'000'000u;

constexpr Duration add_saturating(const Duration& a, const Duration& b) noexcept {
    uint64_t secs = a.secs + b.secs;
    if (secs < a.secs) return Duration::max();
    uint32_t nanos = a.nanos + b.nanos;
    if (nanos >= kNanosPerSec) {
        nanos -= kNanosPerSec;
        if (secs == UINT64_MAX) return Duration::max();
        ++secs;
    }
    return Duration{secs, nanos};
}

// a - b, or zero when b is later.
constexpr Duration sub_or_zero(const Duration& a, const Duration& b) noexcept {
    if (a <= b) return Duration{};
    if (a.nanos >= b.nanos) return Duration{a.secs - b.secs, a.nanos - b.nanos};
    return Duration{a.secs - b.secs - 1, a.nanos + kNanosPerSec - b.nanos};
}

constexpr Duration mul_saturating(const Duration& d, uint32_t k) noexcept {
    const unsigned __int128 ns = (static_cast<unsigned __int128>(d.secs) * kNanosPerSec + d.nanos) * k;
    const unsigned __int128 secs = ns / kNanosPerSec;
    if (secs > UINT64_MAX) return Duration::max();
    return Duration{static_cast<uint64_t>(secs), static_cast<uint32_t>(ns % kNanosPerSec)};
}

constexpr Instant instant_from_nanos(uint64_t ns) noexcept { return Duration::from_nanos(ns); }

}  // namespace qel::zere::sensing
