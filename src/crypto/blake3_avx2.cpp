// BLAKE3 with AVX2: eight chunks (or eight parent nodes) hashed side by side, one per 32-bit lane.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "crypto/blake3_impl.hpp"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

namespace qel::crypto::blake3_detail {
namespace {

inline __m256i add(__m256i a, __m256i b) { return _mm256_add_epi32(a, b); }
inline __m256i xor_(__m256i a, __m256i b) { return _mm256_xor_si256(a, b); }
inline __m256i rot16(__m256i x) {
    return _mm256_shuffle_epi8(x, _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3, 0, 1, 6,
                                                   7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
}
inline __m256i rot12(__m256i x) { return _mm256_or_si256(_mm256_srli_epi32(x, 12), _mm256_slli_epi32(x, 20)); }
inline __m256i rot8(__m256i x) {
    return _mm256_shuffle_epi8(x, _mm256_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12, 1, 2, 3, 0, 5,
                                                   6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12));
}
inline __m256i rot7(__m256i x) { return _mm256_or_si256(_mm256_srli_epi32(x, 7), _mm256_slli_epi32(x, 25)); }

inline void g(__m256i* v, int a, int b, int c, int d, __m256i mx, __m256i my) {
    v[a] = add(add(v[a], v[b]), mx);
    v[d] = rot16(xor_(v[d], v[a]));
    v[c] = add(v[c], v[d]);
    v[b] = rot12(xor_(v[b], v[c]));
    v[a] = add(add(v[a], v[b]), my);
    v[d] = rot8(xor_(v[d], v[a]));
    v[c] = add(v[c], v[d]);
    v[b] = rot7(xor_(v[b], v[c]));
}

// Inlined into its caller: called, its sixteen state vectors would go through memory.
__attribute__((always_inline)) inline void rounds(__m256i* v, const __m256i* m) {
    for (int r = 0; r < 7; ++r) {
        const uint8_t* s = kSchedule.idx[r];
        g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
        g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
        g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
        g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
        g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
        g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
        g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
        g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
    }
}

// m[w] holds message word w of the block at `offset` of each of the eight inputs, `stride` bytes apart.
inline void load_transposed(const uint8_t* input, size_t stride, size_t offset, __m256i* m) {
    for (size_t half = 0; half < 2; ++half) {
        __m256i r[8];
        for (size_t j = 0; j < 8; ++j)
            r[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(input + j * stride + offset + 32 * half));
        const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]);
        const __m256i t1 = _mm256_unpackhi_epi32(r[0], r[1]);
        const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]);
        const __m256i t3 = _mm256_unpackhi_epi32(r[2], r[3]);
        const __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]);
        const __m256i t5 = _mm256_unpackhi_epi32(r[4], r[5]);
        const __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]);
        const __m256i t7 = _mm256_unpackhi_epi32(r[6], r[7]);
        // Within each 128-bit half: u0 = word 0 (low) / 4 (high) of four chunks, u1 = 1/5, u2 = 2/6, u3 = 3/7.
        const __m256i u0 = _mm256_unpacklo_epi64(t0, t2);
        const __m256i u1 = _mm256_unpackhi_epi64(t0, t2);
        const __m256i u2 = _mm256_unpacklo_epi64(t1, t3);
        const __m256i u3 = _mm256_unpackhi_epi64(t1, t3);
        const __m256i u4 = _mm256_unpacklo_epi64(t4, t6);
        const __m256i u5 = _mm256_unpackhi_epi64(t4, t6);
        const __m256i u6 = _mm256_unpacklo_epi64(t5, t7);
        const __m256i u7 = _mm256_unpackhi_epi64(t5, t7);
        __m256i* o = m + 8 * half;
        o[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
        o[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
        o[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
        o[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
        o[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
        o[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
        o[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
        o[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
    }
}

// out[j][i] = word i of lane j.
inline void store_transposed(const __m256i* h, uint32_t (*out)[8]) {
    alignas(32) uint32_t words[8][8];
    for (int i = 0; i < 8; ++i) _mm256_store_si256(reinterpret_cast<__m256i*>(words[i]), h[i]);
    for (int j = 0; j < 8; ++j)
        for (int i = 0; i < 8; ++i) out[j][i] = words[i][j];
}

// One compression of eight blocks side by side: h holds the eight input chaining values and receives
// the eight outputs. Inlined into both callers, as rounds is into it.
__attribute__((always_inline)) inline void compress8(__m256i* h, const __m256i* m, __m256i ctr_lo, __m256i ctr_hi,
                                                     uint8_t flags) {
    __m256i v[16] = {h[0],
                     h[1],
                     h[2],
                     h[3],
                     h[4],
                     h[5],
                     h[6],
                     h[7],
                     _mm256_set1_epi32(static_cast<int>(kIv[0])),
                     _mm256_set1_epi32(static_cast<int>(kIv[1])),
                     _mm256_set1_epi32(static_cast<int>(kIv[2])),
                     _mm256_set1_epi32(static_cast<int>(kIv[3])),
                     ctr_lo,
                     ctr_hi,
                     _mm256_set1_epi32(64),
                     _mm256_set1_epi32(flags)};
    rounds(v, m);
    for (int i = 0; i < 8; ++i) h[i] = xor_(v[i], v[i + 8]);
}

void hash8(const uint8_t* input, const uint32_t key[8], uint64_t counter, uint8_t flags, uint32_t (*out)[8]) {
    __m256i h[8];
    for (int i = 0; i < 8; ++i) h[i] = _mm256_set1_epi32(static_cast<int>(key[i]));
    alignas(32) uint32_t lo[8], hi[8];
    for (int j = 0; j < 8; ++j) {
        const uint64_t c = counter + static_cast<uint64_t>(j);
        lo[j] = static_cast<uint32_t>(c);
        hi[j] = static_cast<uint32_t>(c >> 32);
    }
    const __m256i ctr_lo = _mm256_load_si256(reinterpret_cast<const __m256i*>(lo));
    const __m256i ctr_hi = _mm256_load_si256(reinterpret_cast<const __m256i*>(hi));
    for (int block = 0; block < 16; ++block) {
        __m256i m[16];
        load_transposed(input, 1024, static_cast<size_t>(block) * 64, m);
        uint8_t bf = flags;
        if (block == 0) bf |= kChunkStart;
        if (block == 15) bf |= kChunkEnd;
        compress8(h, m, ctr_lo, ctr_hi, bf);
    }
    store_transposed(h, out);
}

// Eight parent nodes: node j's block is the 64 bytes at input + 64 * j (its two children's chaining
// values), compressed once with counter 0. The outputs may overwrite the inputs: every block is read
// before anything is written.
void parents8(const uint8_t* input, const uint32_t key[8], uint8_t flags, uint32_t (*out)[8]) {
    __m256i m[16];
    load_transposed(input, 64, 0, m);
    __m256i h[8];
    for (int i = 0; i < 8; ++i) h[i] = _mm256_set1_epi32(static_cast<int>(key[i]));
    const __m256i zero = _mm256_setzero_si256();
    compress8(h, m, zero, zero, static_cast<uint8_t>(flags | kParent));
    store_transposed(h, out);
}

}  // namespace

size_t hash_chunks_avx2(const uint8_t* input, size_t n_chunks, const uint32_t key[8], uint64_t counter, uint8_t flags,
                        uint32_t (*out)[8]) {
    size_t done = 0;
    while (n_chunks - done >= 8) {
        hash8(input + done * 1024, key, counter + done, flags, out + done);
        done += 8;
    }
    return done;
}

size_t hash_parents_avx2(const uint32_t (*children)[8], size_t n_parents, const uint32_t key[8], uint8_t flags,
                         uint32_t (*out)[8]) {
    size_t done = 0;
    while (n_parents - done >= 8) {
        parents8(reinterpret_cast<const uint8_t*>(children + 2 * done), key, flags, out + done);
        done += 8;
    }
    return done;
}

}  // namespace qel::crypto::blake3_detail

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
