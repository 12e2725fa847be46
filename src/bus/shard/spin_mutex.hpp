#pragma once
// The lock of one shard. It is held for a few instructions (one push or one pop), so it spins briefly
// before it parks the thread on the futex behind std::atomic::wait.

#include <atomic>
#include <cstdint>

namespace qel::bus {

class SpinMutex {
public:
    void lock() noexcept {
        for (int i = 0; i < 64; ++i) {
            uint32_t expected = 0;
            if (state_.compare_exchange_weak(expected, 1, std::memory_order_acquire, std::memory_order_relaxed)) return;
            pause();
        }
        // 2 marks "locked, with possible waiters" so that unlock knows to wake one.
        while (state_.exchange(2, std::memory_order_acquire) != 0) state_.wait(2, std::memory_order_relaxed);
    }
    bool try_lock() noexcept {
        uint32_t expected = 0;
        return state_.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed);
    }
    void unlock() noexcept {
        if (state_.exchange(0, std::memory_order_release) == 2) state_.notify_one();
    }

private:
    static void pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    std::atomic<uint32_t> state_{0};
};

}  // namespace qel::bus
