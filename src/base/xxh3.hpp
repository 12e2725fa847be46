#pragma once
// XXH3-64 over libxxhash. Seed 0 unless a caller needs another.

#include <cstdint>
#include <span>
#include <string_view>

namespace qel {

uint64_t xxh3_64(std::span<const uint8_t> data, uint64_t seed = 0) noexcept;

inline uint64_t xxh3_64(std::string_view text, uint64_t seed = 0) noexcept {
    return xxh3_64(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()), seed);
}

}  // namespace qel
