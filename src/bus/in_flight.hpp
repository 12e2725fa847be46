#pragma once
// Which ingest calls are under way, so that shutdown can wait for them, without a locked instruction
// on the producer's path (two of them per push cost more than the rest of the push).
//
// Every thread that ingests owns one record, alone on its cache lines, naming the bus it is ingesting
// into (or nothing). The handshake with shutdown is the classic store-then-load pair: an ingest writes
// its record and then reads the bus's shutdown flag; shutdown sets the flag and then reads the records.
// Each side needs a full barrier between its write and its read. Shutdown is rare and ingest is hot, so
// shutdown pays for both: it makes every running thread of the process execute a barrier (membarrier)
// and the producer's side needs only the compiler to keep its order. Where the system lacks that call,
// producers execute a fence of their own.

#include <atomic>
#include <cstdint>

#include "bus/shard/process_barrier.hpp"

namespace qel::bus::in_flight {

struct alignas(128) Record {
    // The bus this thread is ingesting into; written only by the owning thread.
    std::atomic<const void*> owner{nullptr};
};

// The calling thread's record, made and registered on its first ingest and released when it exits.
extern constinit thread_local Record* t_record;
Record& register_this_thread();
inline Record& this_thread() {
    Record* r = t_record;
    return r != nullptr ? *r : register_this_thread();
}

// Whether shutdown can force the barrier on the producers (else producers fence themselves).
inline bool heavy_barrier_available() noexcept { return process_barrier_available(); }

// The producer's half: between writing its record and reading the shutdown flag.
inline void producer_fence() noexcept {
    if (heavy_barrier_available()) [[likely]]
        std::atomic_signal_fence(std::memory_order_seq_cst);
    else
        std::atomic_thread_fence(std::memory_order_seq_cst);
}
// Shutdown's half: between setting the shutdown flag and reading the records.
void shutdown_fence() noexcept;

// Records that name `owner` now.
uint64_t count(const void* owner) noexcept;

// Marks the calling thread as ingesting into `owner` for the guard's life.
class Guard {
public:
    explicit Guard(const void* owner) : record_(this_thread()) {
        record_.owner.store(owner, std::memory_order_relaxed);
        producer_fence();
    }
    ~Guard() { record_.owner.store(nullptr, std::memory_order_release); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

private:
    Record& record_;
};

}  // namespace qel::bus::in_flight
