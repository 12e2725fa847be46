#pragma once
// SipHash-1-3 (one compression round, three finalisation rounds, 64-bit output). Used with a zero key
// wherever the system needs a cheap keyed mix that is stable across processes (stripe selection,
// jitter, nonces derived from local data).

#include <cstdint>
#include <span>
#include <string_view>

namespace qel {

uint64_t siphash13(std::span<const uint8_t> data, uint64_t k0 = 0, uint64_t k1 = 0) noexcept;

inline uint64_t siphash13(std::string_view text, uint64_t k0 = 0, uint64_t k1 = 0) noexcept {
    return siphash13(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()), k0, k1);
}

}  // namespace qel
