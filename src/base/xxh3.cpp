#include "base/xxh3.hpp"

#include <xxhash.h>

namespace qel {

uint64_t xxh3_64(std::span<const uint8_t> data, uint64_t seed) noexcept {
    if (seed == 0) return XXH3_64bits(data.data(), data.size());
    return XXH3_64bits_withSeed(data.data(), data.size(), seed);
}

}  // namespace qel
