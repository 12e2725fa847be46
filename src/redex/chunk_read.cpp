// The read of a file's first event with the record checksum computed on wide vectors: a blob chunk is
// one payload of megabytes, and the checksum of every read of it was the largest cost of the read.

#include <immintrin.h>

#include <cstdint>
#include <cstring>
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

// One 64-byte stripe of XXH3's long loop on AVX2 (XXH3_accumulate_512's arithmetic, its two lanes
// held in registers), storing the stripe to `out` from the registers it was loaded into.
__attribute__((target("avx2"))) inline __m256i accumulate_lane(__m256i acc, __m256i data, const uint8_t* key) noexcept {
    const __m256i data_key = _mm256_xor_si256(data, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(key)));
    const __m256i data_key_lo = _mm256_shuffle_epi32(data_key, _MM_SHUFFLE(0, 3, 0, 1));
    const __m256i product = _mm256_mul_epu32(data_key, data_key_lo);
    const __m256i swapped = _mm256_shuffle_epi32(data, _MM_SHUFFLE(1, 0, 3, 2));
    return _mm256_add_epi64(product, _mm256_add_epi64(acc, swapped));
}

// XXH3 of a long input (more than 240 bytes, where the hash runs its stripe loop), copying each
// 64-byte stripe to `out` as the loop reads it: the hash's own loop with a store beside every read,
// so a caller that wants the bytes in its own buffer reads them once. The stripes cover the whole
// input (the last one overlaps the one before, and writes the same bytes again); the value is
// XXH3_64bits's.
__attribute__((target("avx2"))) uint64_t xxh3_avx2_copy(const uint8_t* in, uint8_t* out, size_t len) noexcept {
    constexpr size_t kSecretSize = sizeof(XXH3_kSecret);
    constexpr size_t kStripesPerBlock = (kSecretSize - XXH_STRIPE_LEN) / XXH_SECRET_CONSUME_RATE;
    constexpr size_t kBlockLen = XXH_STRIPE_LEN * kStripesPerBlock;
    const uint8_t* secret = XXH3_kSecret;
    XXH_ALIGN(XXH_ACC_ALIGN) xxh_u64 acc[XXH_ACC_NB] = XXH3_INIT_ACC;
    __m256i lo = _mm256_load_si256(reinterpret_cast<const __m256i*>(acc));
    __m256i hi = _mm256_load_si256(reinterpret_cast<const __m256i*>(acc + 4));
    auto stripe = [&](size_t at, const uint8_t* key) {
        const uint8_t* p = in + at;
        XXH_PREFETCH(p + XXH_PREFETCH_DIST);
        const __m256i d0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i d1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + at), d0);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + at + 32), d1);
        lo = accumulate_lane(lo, d0, key);
        hi = accumulate_lane(hi, d1, key + 32);
    };
    const size_t blocks = (len - 1) / kBlockLen;
    for (size_t b = 0; b < blocks; ++b) {
        for (size_t n = 0; n < kStripesPerBlock; ++n)
            stripe(b * kBlockLen + n * XXH_STRIPE_LEN, secret + n * XXH_SECRET_CONSUME_RATE);
        _mm256_store_si256(reinterpret_cast<__m256i*>(acc), lo);
        _mm256_store_si256(reinterpret_cast<__m256i*>(acc + 4), hi);
        XXH3_scrambleAcc_avx2(acc, secret + kSecretSize - XXH_STRIPE_LEN);
        lo = _mm256_load_si256(reinterpret_cast<const __m256i*>(acc));
        hi = _mm256_load_si256(reinterpret_cast<const __m256i*>(acc + 4));
    }
    const size_t stripes = ((len - 1) - kBlockLen * blocks) / XXH_STRIPE_LEN;
    for (size_t n = 0; n < stripes; ++n)
        stripe(blocks * kBlockLen + n * XXH_STRIPE_LEN, secret + n * XXH_SECRET_CONSUME_RATE);
    stripe(len - XXH_STRIPE_LEN, secret + kSecretSize - XXH_STRIPE_LEN - XXH_SECRET_LASTACC_START);
    _mm256_store_si256(reinterpret_cast<__m256i*>(acc), lo);
    _mm256_store_si256(reinterpret_cast<__m256i*>(acc + 4), hi);
    return XXH3_mergeAccs(acc, secret + XXH_SECRET_MERGEACCS_START, static_cast<xxh_u64>(len) * XXH_PRIME64_1);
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

bool have_avx2() noexcept {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
}

uint32_t wide_payload_checksum(std::span<const uint8_t> payload) noexcept {
    if (!have_avx2() || payload.size() < kWideFrom) return payload_checksum(payload);
    return static_cast<uint32_t>(xxh3_avx2(payload)) & kChecksumMask;
}

// The checksum of `payload`, its bytes copied to `out` (as long) on the way where the wide form runs.
uint32_t copying_payload_checksum(std::span<const uint8_t> payload, uint8_t* out) noexcept {
    if (!have_avx2() || payload.size() < kWideFrom) {
        std::memcpy(out, payload.data(), payload.size());
        return payload_checksum(payload);
    }
    return static_cast<uint32_t>(xxh3_avx2_copy(payload.data(), out, payload.size())) & kChecksumMask;
}

}  // namespace

std::optional<RedexFile::FirstRead> RedexFile::read_first_into(std::span<uint8_t> dest) {
    std::lock_guard lock(state_);
    for (std::size_t i = 0; i < index_.size(); ++i) {
        const RedexIndexEntry e = index_[i];
        if (e.is_inline() || e.len != dest.size() || dest.empty()) {
            // Not for the caller's buffer: handed over in `payload`, as read_first does.
            std::optional<RedexEvent> ev;
            if (e.is_inline()) {
                ev = materialise_locked(e);
            } else if (auto slice = heap_.slice(e.offset, e.len);
                       slice && wide_payload_checksum(slice->span()) == e.checksum()) {
                ev = RedexEvent{e, std::move(*slice)};
            }
            if (ev) return FirstRead{ev->entry, std::move(ev->payload)};
        } else if (auto slice = heap_.slice(e.offset, e.len);
                   slice && copying_payload_checksum(slice->span(), dest.data()) == e.checksum()) {
            return FirstRead{e, std::nullopt};
        }
        checksum_skips_.fetch_add(1, std::memory_order_relaxed);
        note_unreadable_locked(i, e);
    }
    return std::nullopt;
}

std::optional<RedexEvent> RedexFile::read_first() {
    // With no buffer of its own every record comes back in `payload`.
    auto first = read_first_into(std::span<uint8_t>());
    if (!first) return std::nullopt;
    return RedexEvent{first->entry, std::move(*first->payload)};
}

}  // namespace qel::redex
