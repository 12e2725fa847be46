#include "bus/shard/process_barrier.hpp"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qel::bus {
namespace {

long membarrier(int cmd) noexcept { return ::syscall(SYS_membarrier, cmd, 0, 0); }

}  // namespace

constinit std::atomic<uint8_t> g_process_barrier{0};

bool decide_process_barrier() noexcept {
    // Registered once; from then on the process may ask for the barrier at any time (a child made by
    // fork keeps the registration).
    static const bool available = [] {
        const long supported = membarrier(MEMBARRIER_CMD_QUERY);
        const bool ok = supported >= 0 && (supported & MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0 &&
                        membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0;
        g_process_barrier.store(ok ? 1 : 2, std::memory_order_relaxed);
        return ok;
    }();
    return available;
}

void process_barrier() noexcept {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // Registered, so the call cannot fail.
    if (process_barrier_available()) (void)membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED);
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

}  // namespace qel::bus
