// The consumer-side duplicate filter for Redis stream entries, behind a handle with its own lock.
//
// The filter is used under its lock on every call anyway, so the lock also admits calls: a call takes
// it and finds the handle open or closed, and free takes it, marks the block closed and drops the
// filter. A free therefore waits for the call in progress and no call ever sees a dropped filter,
// with one lock per call instead of a lock plus an in-flight count. The lock lives in the block, which
// is never freed (it stays as a closed tombstone).
#include <atomic>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/record_codec.hpp"
#include "bus/adapter/redis_dedup.hpp"
#include "ffi/handle_kind.hpp"
#include "qel.h"

struct RedisDedupHandle final {
    static constexpr qel::ffi::HandleKind kKind = qel::ffi::HandleKind::RedisDedup;
    const uint64_t kind = static_cast<uint64_t>(kKind);  // first, as every handle block's
    std::mutex lock;
    std::optional<qel::bus::RedisStreamDedup> filter;  // empty once freed
    // Set by the free, and in a forked child for a handle of the parent (whose lock a thread of the
    // parent may have held at the fork): looked at before the lock is taken.
    std::atomic<bool> closed{false};

    explicit RedisDedupHandle(uint64_t capacity) : filter(std::in_place, capacity) {}
};

using namespace qel::ffi;

namespace {

// Runs `op` on the live filter under the handle's lock; `closed` for NULL, another kind or a freed
// handle.
template <class R, class Op>
R with_filter(RedisDedupHandle* h, R closed, Op op) {
    if (!has_kind(h, RedisDedupHandle::kKind) || h->closed.load(std::memory_order_acquire)) return closed;
    return guarded<R>(closed, [&]() -> R {
        std::lock_guard lock(h->lock);
        if (!h->filter) return closed;
        return op(*h->filter);
    });
}

}  // namespace

extern "C" {

QEL_EXPORT RedisDedupHandle* qel_redis_dedup_new(size_t capacity) {
    return guarded<RedisDedupHandle*>(nullptr, [&] {
        const uint64_t requested = capacity == 0 ? qel::bus::RedisStreamDedup::kDefaultCapacity : capacity;
        auto* h = new RedisDedupHandle(requested);
        keep_tombstone(h);
        return h;
    });
}

// A closed handle is -1 here, like NULL: the family reports both the same way.
QEL_EXPORT int32_t qel_redis_dedup_is_duplicate(RedisDedupHandle* h, const char* dedup_id) {
    if (!has_kind(h, RedisDedupHandle::kKind) || dedup_id == nullptr) return kNullPointer;
    const std::string_view id(dedup_id);
    if (!qel::utf8_valid(id)) return kInvalidUtf8;
    return with_filter<int32_t>(h, kNullPointer, [&](auto& f) -> int32_t { return f.is_duplicate(id) ? 1 : 0; });
}

QEL_EXPORT size_t qel_redis_dedup_len(RedisDedupHandle* h) {
    return with_filter<size_t>(h, 0, [](auto& f) { return f.len(); });
}

QEL_EXPORT size_t qel_redis_dedup_capacity(RedisDedupHandle* h) {
    return with_filter<size_t>(h, 0, [](auto& f) { return f.capacity(); });
}

QEL_EXPORT int32_t qel_redis_dedup_is_empty(RedisDedupHandle* h) {
    return with_filter<int32_t>(h, kNullPointer, [](auto& f) -> int32_t { return f.is_empty() ? 1 : 0; });
}

QEL_EXPORT void qel_redis_dedup_clear(RedisDedupHandle* h) {
    with_filter<int>(h, 0, [](auto& f) {
        f.clear();
        return 0;
    });
}

QEL_EXPORT void qel_redis_dedup_free(RedisDedupHandle* h) {
    if (!has_kind(h, RedisDedupHandle::kKind) || h->closed.exchange(true, std::memory_order_acq_rel)) return;
    guarded<int>(0, [&] {
        std::lock_guard lock(h->lock);
        h->filter.reset();
        return 0;
    });
}

}  // extern "C"
