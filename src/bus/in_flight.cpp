#include "bus/in_flight.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

namespace qel::bus::in_flight {

namespace {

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

void shutdown_fence() noexcept { process_barrier(); }

uint64_t count(const void* owner) noexcept {
    Registry& reg = registry();
    std::lock_guard lock(reg.mu);
    uint64_t n = 0;
    for (const Record* r : reg.records)
        if (r->owner.load(std::memory_order_acquire) == owner) ++n;
    return n;
}

}  // namespace qel::bus::in_flight
