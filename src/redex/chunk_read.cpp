// The read of a file's first event with the record checksum computed on wide vectors: a blob chunk is
// one payload of megabytes, and the checksum of every read of it was the largest cost of the read.

#include <immintrin.h>

#include <cstdint>
#include <span>

#include "redex/entry.hpp"
#include "redex/file.hpp"

// XXH3 of the packaged library, compiled here for AVX2 (the library's own build uses SSE2 only): the
// same function, so the same value. Its symbols are this file's own (the inline form renames them).
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
// The hash's inner loop is a few dozen bytes: where the rest of the program puts it decided whether
// it sat in one 64-byte fetch window or across two, and that moved the read's rate by a third.
#pragma GCC optimize("align-loops=64")
#endif
#define XXH_INLINE_ALL
#define XXH_VECTOR 2  // XXH_AVX2
#include <xxhash.h>
#undef XXH_VECTOR
#undef XXH_INLINE_ALL

namespace qel::redex {

namespace {

__attribute__((target("avx2"))) uint64_t xxh3_avx2(std::span<const uint8_t> bytes) noexcept {
    return XXH3_64bits(bytes.data(), bytes.size());
}

}  // namespace

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

namespace {

// Below this the library's call is as quick; the wide form pays off on long payloads only.
constexpr size_t kWideFrom = 4096;

uint32_t wide_payload_checksum(std::span<const uint8_t> payload) noexcept {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (!avx2 || payload.size() < kWideFrom) return payload_checksum(payload);
    return static_cast<uint32_t>(xxh3_avx2(payload)) & kChecksumMask;
}

}  // namespace

std::optional<RedexEvent> RedexFile::read_first() {
    std::lock_guard lock(state_);
    for (std::size_t i = 0; i < index_.size(); ++i) {
        const RedexIndexEntry e = index_[i];
        std::optional<RedexEvent> ev;
        if (e.is_inline()) {
            ev = materialise_locked(e);
        } else if (auto slice = heap_.slice(e.offset, e.len);
                   slice && wide_payload_checksum(slice->span()) == e.checksum()) {
            ev = RedexEvent{e, std::move(*slice)};
        }
        if (ev) return ev;
        checksum_skips_.fetch_add(1, std::memory_order_relaxed);
        note_unreadable_locked(i, e);
    }
    return std::nullopt;
}

}  // namespace qel::redex
