// The consumer-side duplicate filter for Redis stream entries, behind a handle with its own lock.
#include <mutex>
#include <string_view>

#include "base/record_codec.hpp"
#include "bus/adapter/redis_dedup.hpp"
#include "ffi/handle_kind.hpp"
#include "qel.h"

namespace {

struct DedupState {
    explicit DedupState(uint64_t capacity) : filter(capacity) {}
    std::mutex lock;
    qel::bus::RedisStreamDedup filter;
};

}  // namespace

struct RedisDedupHandle final : qel::ffi::TaggedHandle<qel::ffi::HandleKind::RedisDedup, DedupState> {
    using TaggedHandle::TaggedHandle;
};

using namespace qel::ffi;

extern "C" {

QEL_EXPORT RedisDedupHandle* qel_redis_dedup_new(size_t capacity) {
    return guarded<RedisDedupHandle*>(nullptr, [&] {
        const uint64_t requested = capacity == 0 ? qel::bus::RedisStreamDedup::kDefaultCapacity : capacity;
        return new_tagged<RedisDedupHandle>(requested);
    });
}

// A closed handle is -1 here, like NULL: the family reports both the same way.
QEL_EXPORT int32_t qel_redis_dedup_is_duplicate(RedisDedupHandle* h, const char* dedup_id) {
    if (!has_kind(h, RedisDedupHandle::kKind) || dedup_id == nullptr) return kNullPointer;
    const std::string_view id(dedup_id);
    if (!qel::utf8_valid(id)) return kInvalidUtf8;
    return guarded<int32_t>(kInternal, [&]() -> int32_t {
        auto call = admit_tagged(h);
        if (!call) return kNullPointer;
        std::lock_guard lock(h->state->lock);
        return h->state->filter.is_duplicate(id) ? 1 : 0;
    });
}

QEL_EXPORT size_t qel_redis_dedup_len(RedisDedupHandle* h) {
    return guarded<size_t>(0, [&]() -> size_t {
        auto call = admit_tagged(h);
        if (!call) return 0;
        std::lock_guard lock(h->state->lock);
        return h->state->filter.len();
    });
}

QEL_EXPORT size_t qel_redis_dedup_capacity(RedisDedupHandle* h) {
    return guarded<size_t>(0, [&]() -> size_t {
        auto call = admit_tagged(h);
        if (!call) return 0;
        std::lock_guard lock(h->state->lock);
        return h->state->filter.capacity();
    });
}

QEL_EXPORT int32_t qel_redis_dedup_is_empty(RedisDedupHandle* h) {
    return guarded<int32_t>(kNullPointer, [&]() -> int32_t {
        auto call = admit_tagged(h);
        if (!call) return kNullPointer;
        std::lock_guard lock(h->state->lock);
        return h->state->filter.is_empty() ? 1 : 0;
    });
}

QEL_EXPORT void qel_redis_dedup_clear(RedisDedupHandle* h) {
    guarded<int>(0, [&] {
        auto call = admit_tagged(h);
        if (!call) return 0;
        std::lock_guard lock(h->state->lock);
        h->state->filter.clear();
        return 0;
    });
}

QEL_EXPORT void qel_redis_dedup_free(RedisDedupHandle* h) { release_tagged(h); }

}  // extern "C"
