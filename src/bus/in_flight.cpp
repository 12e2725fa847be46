#include "bus/in_flight.hpp"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace qel::bus::in_flight {

namespace {

long membarrier(int cmd) noexcept { return ::syscall(SYS_membarrier, cmd, 0, 0); }

// Every thread's record, for shutdown to read; a thread's record leaves with the thread.
struct Registry {
    std::mutex mu;
    std::vector<Record*> records;
};
Registry& registry() {
    static auto* r = new Registry();  // process lifetime: threads may exit during static destruction
    return *r;
}

// Releases the thread's record when the thread exits.
struct ThreadRecord {
    Record* record = nullptr;
    ~ThreadRecord() {
        if (record == nullptr) return;
        {
            Registry& reg = registry();
            std::lock_guard lock(reg.mu);
            reg.records.erase(std::find(reg.records.begin(), reg.records.end(), record));
        }
        t_record = nullptr;
        delete record;
    }
};
thread_local ThreadRecord t_holder;

}  // namespace

constinit thread_local Record* t_record = nullptr;

Record& register_this_thread() {
    auto* r = new Record();
    {
        Registry& reg = registry();
        std::lock_guard lock(reg.mu);
        reg.records.push_back(r);
    }
    t_holder.record = r;
    t_record = r;
    return *r;
}

constinit std::atomic<uint8_t> g_barrier{0};

bool decide_barrier() noexcept {
    // Registered once; from then on the process may ask for the barrier at any time (a child made by
    // fork keeps the registration).
    static const bool available = [] {
        const long supported = membarrier(MEMBARRIER_CMD_QUERY);
        const bool ok = supported >= 0 && (supported & MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0 &&
                        membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0;
        g_barrier.store(ok ? 1 : 2, std::memory_order_relaxed);
        return ok;
    }();
    return available;
}

void shutdown_fence() noexcept {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // Registered, so the call cannot fail.
    if (heavy_barrier_available()) (void)membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED);
}

uint64_t count(const void* owner) noexcept {
    Registry& reg = registry();
    std::lock_guard lock(reg.mu);
    uint64_t n = 0;
    for (const Record* r : reg.records)
        if (r->owner.load(std::memory_order_acquire) == owner) ++n;
    return n;
}

}  // namespace qel::bus::in_flight
