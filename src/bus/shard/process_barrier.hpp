#pragma once
// A full barrier forced on every running thread of the process (membarrier, private expedited), for
// the asymmetric store-then-load pairs of the ingest path: the rare side (shutdown, taking a shard's
// lease back) pays for both, and the hot side needs only the compiler to keep its order. Where the
// system lacks the call, the hot side fences itself (process_barrier_available() says which).

#include <atomic>
#include <cstdint>

namespace qel::bus {

// 0 until decided (once per process), 1 when the barrier can be forced, 2 when it cannot.
extern constinit std::atomic<uint8_t> g_process_barrier;
bool decide_process_barrier() noexcept;
inline bool process_barrier_available() noexcept {
    const uint8_t b = g_process_barrier.load(std::memory_order_relaxed);
    if (b != 0) [[likely]]
        return b == 1;
    return decide_process_barrier();
}

// A full barrier on this thread and, when available, on every running thread of the process.
void process_barrier() noexcept;

}  // namespace qel::bus
