#include "bus/in_flight.hpp"

#include "base/thread_records.hpp"

namespace qel::bus::in_flight {

constinit thread_local Record* t_record = nullptr;

Record& register_this_thread() { return ThreadRecords<Record>::acquire(t_record); }

void shutdown_fence() noexcept { process_barrier(); }

uint64_t count(const void* owner) noexcept {
    // A pooled record names nothing: its thread left no ingest under way.
    uint64_t n = 0;
    ThreadRecords<Record>::for_each([&](const Record& r) {
        if (r.owner.load(std::memory_order_acquire) == owner) ++n;
    });
    return n;
}

}  // namespace qel::bus::in_flight
