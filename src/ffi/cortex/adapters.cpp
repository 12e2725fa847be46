// The tasks and memories adapter handles: open, close and free, and the read-your-writes waits.
#include <chrono>
#include <cstdint>
#include <utility>

#include "ffi/cortex/handles.hpp"
#include "ffi/redex/handles.hpp"
#include "qel.h"
#include "runtime/time.hpp"

using qel::ffi::admit_tagged;
using qel::ffi::guarded;
using qel::ffi::has_kind;
using qel::ffi::kHandleClosed;
using qel::ffi::kNullPointer;
using qel::ffi::kOk;
namespace fc = qel::ffi::cortex;

namespace {

template <class Handle, class Adapter>
int32_t open_adapter(RedexHandle* redex, uint64_t origin_hash, int persistent, Handle** out) {
    if (redex == nullptr || out == nullptr) return kNullPointer;
    if (!has_kind(redex, RedexHandle::kKind)) return kNullPointer;
    auto call = admit_tagged(redex);
    if (!call) return kHandleClosed;
    std::shared_ptr<qel::redex::Redex> manager = *redex->state;
    auto opened = fc::block_on(Adapter::open(std::move(manager), origin_hash, persistent != 0));
    if (!opened || !*opened) return fc::kAdapter;
    *out = qel::ffi::new_tagged<Handle>(
        qel::ffi::cortex::AdapterSlot<Adapter>{std::move(**opened), std::make_shared<fc::RywCounters>()});
    return kOk;
}

// Close takes either kind of adapter handle.
int32_t close_any(void* handle) {
    if (has_kind(handle, TasksAdapterHandle::kKind)) {
        auto* h = static_cast<TasksAdapterHandle*>(handle);
        auto call = admit_tagged(h);
        if (!call) return kHandleClosed;
        h->state->adapter.close();
        return kOk;
    }
    if (has_kind(handle, MemoriesAdapterHandle::kKind)) {
        auto* h = static_cast<MemoriesAdapterHandle*>(handle);
        auto call = admit_tagged(h);
        if (!call) return kHandleClosed;
        h->state->adapter.close();
        return kOk;
    }
    return kNullPointer;
}

void free_any(void* handle) {
    if (has_kind(handle, TasksAdapterHandle::kKind)) qel::ffi::release_tagged(static_cast<TasksAdapterHandle*>(handle));
    if (has_kind(handle, MemoriesAdapterHandle::kKind))
        qel::ffi::release_tagged(static_cast<MemoriesAdapterHandle*>(handle));
}

qel::rt::Task<int32_t> timed_seq_wait(std::shared_ptr<qel::cortex::AdapterCore> core, uint64_t seq,
                                      uint32_t timeout_ms) {
    auto waited = co_await qel::rt::timeout(std::chrono::milliseconds(timeout_ms), core->wait_for_seq(seq));
    if (!waited) co_return fc::kTimedOut;
    co_return waited->reached ? kOk : fc::kFoldStopped;
}

template <class Handle>
int32_t wait_for_seq(Handle* handle, uint64_t seq, uint32_t timeout_ms) {
    if (!has_kind(handle, Handle::kKind)) return kNullPointer;
    auto call = admit_tagged(handle);
    if (!call) return kHandleClosed;
    std::shared_ptr<qel::cortex::AdapterCore> core = handle->state->adapter.adapter();
    if (timeout_ms == 0) {
        // Without a limit the wait parks on the fold's progress directly; the guard comes first.
        qel::ffi::require_outside_runtime(qel::ffi::Family::Cortex);
        return core->wait_for_seq_blocking(seq).reached ? kOk : fc::kFoldStopped;
    }
    auto r = fc::block_on(timed_seq_wait(std::move(core), seq, timeout_ms));
    return r ? *r : qel::ffi::kInternal;
}

// The timeout-0 token check: no lock, no permit, no runtime.
int32_t token_check(const qel::cortex::AdapterCore& core, fc::RywCounters& counters, uint64_t origin, uint64_t seq) {
    if (origin != core.origin_hash()) {
        counters.other_origin.fetch_add(1, std::memory_order_relaxed);
        return fc::kOriginMismatch;
    }
    if (seq < core.start_seq()) return kOk;
    auto applied = [&] {
        auto a = core.applied_through();
        return a && *a >= seq;
    };
    if (!applied()) {
        if (core.is_running()) return fc::kTimedOut;
        // The fold's last batch may have reached the sequence before it ended.
        if (!applied()) return fc::kFoldStopped;
    }
    // The fold passed over this very record: the write never reached the state.
    if (core.skipped_records() != 0 && core.skip_reason(seq)) return fc::kTimedOut;
    return kOk;
}

int32_t timed_token_wait(const qel::cortex::AdapterCore& core, fc::RywCounters& counters, uint64_t origin, uint64_t seq,
                         uint32_t timeout_ms) {
    using K = qel::cortex::TokenWaitError::Kind;
    qel::ffi::require_outside_runtime(qel::ffi::Family::Cortex);
    const auto start = std::chrono::steady_clock::now();
    auto r = core.wait_for_token_blocking(qel::cortex::WriteToken{origin, seq}, timeout_ms);
    if (!r && r.error().kind == K::OriginMismatch) {
        counters.other_origin.fetch_add(1, std::memory_order_relaxed);
        return fc::kOriginMismatch;
    }
    if (!r && r.error().kind == K::QueueSaturated) {
        counters.refused.fetch_add(1, std::memory_order_relaxed);
        return fc::kQueueFull;
    }
    counters.started.fetch_add(1, std::memory_order_relaxed);
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    counters.wait_ns.fetch_add(elapsed.count() > 0 ? static_cast<uint64_t>(elapsed.count()) : 0,
                               std::memory_order_relaxed);
    if (r) return kOk;
    switch (r.error().kind) {
        case K::TimedOut: counters.timed_out.fetch_add(1, std::memory_order_relaxed); return fc::kTimedOut;
        case K::Stopped: return fc::kFoldStopped;
        case K::NotApplied: return fc::kTimedOut;
        default: return fc::kWaitFailed;
    }
}

template <class Handle>
int32_t wait_for_token(Handle* handle, uint64_t origin, uint64_t seq, uint32_t timeout_ms) {
    if (!has_kind(handle, Handle::kKind)) return kNullPointer;
    auto call = admit_tagged(handle);
    if (!call) return kHandleClosed;
    const auto& slot = *handle->state;
    if (timeout_ms == 0) return token_check(*slot.adapter.adapter(), *slot.counters, origin, seq);
    try {
        return timed_token_wait(*slot.adapter.adapter(), *slot.counters, origin, seq, timeout_ms);
    } catch (...) {
        return fc::kWaitFailed;
    }
}

}  // namespace

extern "C" {

QEL_EXPORT int32_t qel_tasks_adapter_open(RedexHandle* redex, uint64_t origin_hash, int persistent,
                                          TasksAdapterHandle** out_adapter) {
    return guarded<int32_t>(qel::ffi::kInternal, [&] {
        return open_adapter<TasksAdapterHandle, qel::cortex::TasksAdapter>(redex, origin_hash, persistent, out_adapter);
    });
}

QEL_EXPORT int32_t qel_memories_adapter_open(RedexHandle* redex, uint64_t origin_hash, int persistent,
                                             MemoriesAdapterHandle** out_adapter) {
    return guarded<int32_t>(qel::ffi::kInternal, [&] {
        return open_adapter<MemoriesAdapterHandle, qel::cortex::MemoriesAdapter>(redex, origin_hash, persistent,
                                                                                 out_adapter);
    });
}

QEL_EXPORT int32_t qel_tasks_adapter_close(TasksAdapterHandle* handle) {
    return guarded<int32_t>(qel::ffi::kInternal, [&] { return close_any(handle); });
}

QEL_EXPORT int32_t qel_memories_adapter_close(MemoriesAdapterHandle* handle) {
    return guarded<int32_t>(qel::ffi::kInternal, [&] { return close_any(handle); });
}

QEL_EXPORT void qel_tasks_adapter_free(TasksAdapterHandle* handle) { free_any(handle); }

QEL_EXPORT void qel_memories_adapter_free(MemoriesAdapterHandle* handle) { free_any(handle); }

QEL_EXPORT int32_t qel_tasks_wait_for_seq(TasksAdapterHandle* handle, uint64_t seq, uint32_t timeout_ms) {
    return guarded<int32_t>(qel::ffi::kInternal, [&] { return wait_for_seq(handle, seq, timeout_ms); });
}

QEL_EXPORT int32_t qel_memories_wait_for_seq(MemoriesAdapterHandle* handle, uint64_t seq, uint32_t timeout_ms) {
    return guarded<int32_t>(qel::ffi::kInternal, [&] { return wait_for_seq(handle, seq, timeout_ms); });
}

QEL_EXPORT int32_t qel_tasks_wait_for_token(TasksAdapterHandle* handle, uint64_t origin_hash, uint64_t seq,
                                            uint32_t timeout_ms) {
    return guarded<int32_t>(fc::kWaitFailed, [&] { return wait_for_token(handle, origin_hash, seq, timeout_ms); });
}

QEL_EXPORT int32_t qel_memories_wait_for_token(MemoriesAdapterHandle* handle, uint64_t origin_hash, uint64_t seq,
                                               uint32_t timeout_ms) {
    return guarded<int32_t>(fc::kWaitFailed, [&] { return wait_for_token(handle, origin_hash, seq, timeout_ms); });
}

}  // extern "C"
