#pragma once
// The relay-hop replay window of one session: the highest accepted relay-hop counter and a 128-bit map
// of the 128 counters below it (bit i set: counter highest - 1 - i was accepted). `primed` stays false
// until the first counter is accepted, which may be any value, 0 included. The window changes only
// under its spin lock; a check that finds the lock held fails at once (Busy) instead of waiting.

#include <atomic>
#include <cstdint>

namespace qel::zere::relay {

enum class WindowVerdict : uint8_t { Accepted, Replayed, Busy };

class RelayHopWindow {
public:
    // Takes the lock without waiting, checks and records `counter`, releases the lock.
    WindowVerdict check_and_set(uint64_t counter) noexcept;

    // For tests: holds the lock as a concurrent verification would.
    bool try_lock() noexcept { return !lock_.test_and_set(std::memory_order_acquire); }
    void unlock() noexcept { lock_.clear(std::memory_order_release); }

    // Unlocked reads, for tests and diagnostics.
    uint64_t highest() const noexcept { return highest_; }
    unsigned __int128 bitmap() const noexcept { return bitmap_; }
    bool primed() const noexcept { return primed_; }

private:
    uint64_t highest_ = 0;
    unsigned __int128 bitmap_ = 0;
    bool primed_ = false;
    std::atomic_flag lock_ = ATOMIC_FLAG_INIT;
};

}  // namespace qel::zere::relay
