#include "crypto/keccak.hpp"

#include <cstring>

#include "base/le_bytes.hpp"

namespace qel::crypto {

namespace {

constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808AULL, 0x8000000080008000ULL, 0x000000000000808BULL,
    0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL, 0x000000000000008AULL, 0x0000000000000088ULL,
    0x0000000080008009ULL, 0x000000008000000AULL, 0x000000008000808BULL, 0x800000000000008BULL, 0x8000000000008089ULL,
    0x8000000000008003ULL, 0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800AULL, 0x800000008000000AULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL};
// Rotation offsets and the lane permutation of the rho and pi steps, in the order pi visits lanes.
constexpr unsigned kRho[24] = {1,  3,  6,  10, 15, 21, 28, 36, 45, 55, 2,  14,
                               27, 41, 56, 8,  25, 43, 62, 18, 39, 61, 20, 44};
constexpr unsigned kPi[24] = {10, 7, 11, 17, 18, 3, 5, 16, 8, 21, 24, 4, 15, 23, 19, 13, 12, 2, 20, 14, 22, 9, 6, 1};

constexpr uint64_t rotl(uint64_t x, unsigned n) noexcept { return (x << n) | (x >> (64 - n)); }

void keccak_f1600(uint64_t st[25]) noexcept {
    for (uint64_t rc : kRoundConstants) {
        uint64_t bc[5];
        for (int i = 0; i < 5; ++i) bc[i] = st[i] ^ st[i + 5] ^ st[i + 10] ^ st[i + 15] ^ st[i + 20];
        for (int i = 0; i < 5; ++i) {
            const uint64_t t = bc[(i + 4) % 5] ^ rotl(bc[(i + 1) % 5], 1);
            for (int j = 0; j < 25; j += 5) st[j + i] ^= t;
        }
        uint64_t t = st[1];
        for (int i = 0; i < 24; ++i) {
            const unsigned j = kPi[i];
            const uint64_t next = st[j];
            st[j] = rotl(t, kRho[i]);
            t = next;
        }
        for (int j = 0; j < 25; j += 5) {
            for (int i = 0; i < 5; ++i) bc[i] = st[j + i];
            for (int i = 0; i < 5; ++i) st[j + i] ^= (~bc[(i + 1) % 5]) & bc[(i + 2) % 5];
        }
        st[0] ^= rc;
    }
}

}  // namespace

std::array<uint8_t, 32> keccak256(std::span<const uint8_t> data) noexcept {
    constexpr std::size_t kRate = 136;
    uint64_t st[25] = {};
    std::size_t off = 0;
    for (; data.size() - off >= kRate; off += kRate) {
        for (std::size_t i = 0; i < kRate / 8; ++i) st[i] ^= le::get64(data.data() + off + 8 * i);
        keccak_f1600(st);
    }
    uint8_t block[kRate] = {};
    std::memcpy(block, data.data() + off, data.size() - off);
    block[data.size() - off] ^= 0x01;
    block[kRate - 1] ^= 0x80;
    for (std::size_t i = 0; i < kRate / 8; ++i) st[i] ^= le::get64(block + 8 * i);
    keccak_f1600(st);
    std::array<uint8_t, 32> out{};
    for (std::size_t i = 0; i < 4; ++i) le::put64(out.data() + 8 * i, st[i]);
    return out;
}

}  // namespace qel::crypto
