// BLAKE3 with SSE4.1: four chunks hashed side by side, one chunk per 32-bit lane.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "crypto/blake3_impl.hpp"

#pragma GCC push_options
#pragma GCC target("sse4.1")

namespace qel::crypto::blake3_detail {
namespace {

inline __m128i add(__m128i a, __m128i b) { return _mm_add_epi32(a, b); }
inline __m128i xor_(__m128i a, __m128i b) { return _mm_xor_si128(a, b); }
inline __m128i rot16(__m128i x) {
    return _mm_shuffle_epi8(x, _mm_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
}
inline __m128i rot12(__m128i x) { return _mm_or_si128(_mm_srli_epi32(x, 12), _mm_slli_epi32(x, 20)); }
inline __m128i rot8(__m128i x) {
    return _mm_shuffle_epi8(x, _mm_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12));
}
inline __m128i rot7(__m128i x) { return _mm_or_si128(_mm_srli_epi32(x, 7), _mm_slli_epi32(x, 25)); }

inline void g(__m128i* v, int a, int b, int c, int d, __m128i mx, __m128i my) {
    v[a] = add(add(v[a], v[b]), mx);
    v[d] = rot16(xor_(v[d], v[a]));
    v[c] = add(v[c], v[d]);
    v[b] = rot12(xor_(v[b], v[c]));
    v[a] = add(add(v[a], v[b]), my);
    v[d] = rot8(xor_(v[d], v[a]));
    v[c] = add(v[c], v[d]);
    v[b] = rot7(xor_(v[b], v[c]));
}

inline void rounds(__m128i* v, const __m128i* m) {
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

// m[w] holds message word w of the block at `offset` of each of the four chunks.
inline void load_transposed(const uint8_t* input, size_t offset, __m128i* m) {
    for (int grp = 0; grp < 4; ++grp) {
        __m128i r0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(input + 0 * 1024 + offset + 16 * grp));
        __m128i r1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(input + 1 * 1024 + offset + 16 * grp));
        __m128i r2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(input + 2 * 1024 + offset + 16 * grp));
        __m128i r3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(input + 3 * 1024 + offset + 16 * grp));
        __m128i t0 = _mm_unpacklo_epi32(r0, r1);
        __m128i t1 = _mm_unpackhi_epi32(r0, r1);
        __m128i t2 = _mm_unpacklo_epi32(r2, r3);
        __m128i t3 = _mm_unpackhi_epi32(r2, r3);
        m[4 * grp + 0] = _mm_unpacklo_epi64(t0, t2);
        m[4 * grp + 1] = _mm_unpackhi_epi64(t0, t2);
        m[4 * grp + 2] = _mm_unpacklo_epi64(t1, t3);
        m[4 * grp + 3] = _mm_unpackhi_epi64(t1, t3);
    }
}

void hash4(const uint8_t* input, const uint32_t key[8], uint64_t counter, uint8_t flags, uint32_t (*out)[8]) {
    __m128i h[8];
    for (int i = 0; i < 8; ++i) h[i] = _mm_set1_epi32(static_cast<int>(key[i]));
    alignas(16) uint32_t lo[4], hi[4];
    for (int j = 0; j < 4; ++j) {
        const uint64_t c = counter + static_cast<uint64_t>(j);
        lo[j] = static_cast<uint32_t>(c);
        hi[j] = static_cast<uint32_t>(c >> 32);
    }
    const __m128i ctr_lo = _mm_load_si128(reinterpret_cast<const __m128i*>(lo));
    const __m128i ctr_hi = _mm_load_si128(reinterpret_cast<const __m128i*>(hi));
    for (int block = 0; block < 16; ++block) {
        __m128i m[16];
        load_transposed(input, static_cast<size_t>(block) * 64, m);
        uint8_t bf = flags;
        if (block == 0) bf |= kChunkStart;
        if (block == 15) bf |= kChunkEnd;
        __m128i v[16] = {h[0],
                         h[1],
                         h[2],
                         h[3],
                         h[4],
                         h[5],
                         h[6],
                         h[7],
                         _mm_set1_epi32(static_cast<int>(kIv[0])),
                         _mm_set1_epi32(static_cast<int>(kIv[1])),
                         _mm_set1_epi32(static_cast<int>(kIv[2])),
                         _mm_set1_epi32(static_cast<int>(kIv[3])),
                         ctr_lo,
                         ctr_hi,
                         _mm_set1_epi32(64),
                         _mm_set1_epi32(bf)};
        rounds(v, m);
        for (int i = 0; i < 8; ++i) h[i] = xor_(v[i], v[i + 8]);
    }
    alignas(16) uint32_t words[8][4];
    for (int i = 0; i < 8; ++i) _mm_store_si128(reinterpret_cast<__m128i*>(words[i]), h[i]);
    for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 8; ++i) out[j][i] = words[i][j];
}

}  // namespace

size_t hash_chunks_sse41(const uint8_t* input, size_t n_chunks, const uint32_t key[8], uint64_t counter, uint8_t flags,
                         uint32_t (*out)[8]) {
    size_t done = 0;
    while (n_chunks - done >= 4) {
        hash4(input + done * 1024, key, counter + done, flags, out + done);
        done += 4;
    }
    return done;
}

}  // namespace qel::crypto::blake3_detail

#pragma GCC pop_options
