#pragma once
// SplitMix64 byte streams: the deterministic content the chunking and coding vectors are given over.

#include <cstdint>
#include <vector>

namespace qel::dataforts::test {

struct SplitMix64 {
    uint64_t x = 0;
    uint64_t next() {
        x += 0x9E3779B97F4A7C15ull;
        uint64_t z = x;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
};

// `n` bytes of the generator's outputs, each written as 8 bytes little-endian.
inline std::vector<uint8_t> splitmix_bytes(size_t n, uint64_t seed = 0) {
    SplitMix64 g{seed};
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; i += 8) {
        uint64_t v = g.next();
        for (size_t b = 0; b < 8 && i + b < n; ++b) out[i + b] = static_cast<uint8_t>(v >> (8 * b));
    }
    return out;
}

}  // namespace qel::dataforts::test
