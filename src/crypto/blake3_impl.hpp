#pragma once
// Internals shared by the BLAKE3 paths. Only declarations and constants: the SIMD files compile with
// other target options and must not instantiate inline code that the portable files also use.

#include <cstddef>
#include <cstdint>

namespace qel::crypto::blake3_detail {

inline constexpr uint32_t kIv[8] = {0x6A09E667u, 0xBB67AE85u, 0x3C6EF372u, 0xA54FF53Au,
                                    0x510E527Fu, 0x9B05688Cu, 0x1F83D9ABu, 0x5BE0CD19u};

enum Flags : uint8_t {
    kChunkStart = 1 << 0,
    kChunkEnd = 1 << 1,
    kParent = 1 << 2,
    kRoot = 1 << 3,
    kKeyedHash = 1 << 4,
    kDeriveKeyContext = 1 << 5,
    kDeriveKeyMaterial = 1 << 6,
};

// Which message word each of the 16 positions of round r reads: round 0 takes the words in order and
// every later round applies the fixed permutation to the previous round's order.
struct Schedule {
    uint8_t idx[7][16];
};
constexpr Schedule make_schedule() {
    constexpr uint8_t perm[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
    Schedule s{};
    for (uint8_t i = 0; i < 16; ++i) s.idx[0][i] = i;
    for (int r = 1; r < 7; ++r)
        for (int i = 0; i < 16; ++i) s.idx[r][i] = s.idx[r - 1][perm[i]];
    return s;
}
inline constexpr Schedule kSchedule = make_schedule();

// Hashes whole 1024-byte chunks laid out back to back at `input` (none of them the root), chunk i with
// counter `counter` + i, and writes each chunk's chaining value to out[i]. Each SIMD path handles as
// many chunks as fill its lanes and returns how many it did; the caller finishes the rest.
using HashChunksFn = size_t (*)(const uint8_t* input, size_t n_chunks, const uint32_t key[8], uint64_t counter,
                                uint8_t flags, uint32_t (*out)[8]);

size_t hash_chunks_portable(const uint8_t* input, size_t n_chunks, const uint32_t key[8], uint64_t counter,
                            uint8_t flags, uint32_t (*out)[8]);
size_t hash_chunks_sse41(const uint8_t* input, size_t n_chunks, const uint32_t key[8], uint64_t counter, uint8_t flags,
                         uint32_t (*out)[8]);
size_t hash_chunks_avx2(const uint8_t* input, size_t n_chunks, const uint32_t key[8], uint64_t counter, uint8_t flags,
                        uint32_t (*out)[8]);

// Parent nodes side by side: parent i joins children[2i] and children[2i + 1] (chaining values, whose
// words lie in memory as the block's bytes on a little-endian machine) and its chaining value goes to
// out[i]; `out` may be `children` itself. As many as fill the lanes; the caller finishes the rest.
size_t hash_parents_avx2(const uint32_t (*children)[8], size_t n_parents, const uint32_t key[8], uint8_t flags,
                         uint32_t (*out)[8]);

// One compression of the portable path: all 16 output words.
void compress(const uint32_t cv[8], const uint8_t block[64], uint8_t block_len, uint64_t counter, uint8_t flags,
              uint32_t out[16]) noexcept;

}  // namespace qel::crypto::blake3_detail
