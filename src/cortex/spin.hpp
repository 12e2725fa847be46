#pragma once
// The short spin of the adapter's two sides: a wait whose counterpart is at work on another thread
// (a fold of a few entries) looks again for a few microseconds before it sleeps, since a sleep and its
// wake-up cost more than such a fold.

#include <chrono>

namespace qel::cortex::spin {

inline void cpu_pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// How long a wait looks again before it sleeps: a fold of a few entries ends well within it.
inline constexpr auto kSpinFor = std::chrono::microseconds(20);

// Polls `done` until it holds or `d` has passed; the clock is read every 64 polls.
template <class Done>
bool spin_until(Done&& done, std::chrono::steady_clock::duration d = kSpinFor) {
    const auto until = std::chrono::steady_clock::now() + d;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (done()) return true;
            cpu_pause();
        }
        if (std::chrono::steady_clock::now() >= until) return done();
    }
}

}  // namespace qel::cortex::spin
