#pragma once
// Little-endian field access for the subnet layer's fixed-layout records.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qel::zere::subnet::le {

template <class T>
T get(std::span<const uint8_t> b, size_t at) noexcept {
    T v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(b[at + i]) << (8 * i));
    return v;
}

template <size_t N>
std::array<uint8_t, N> take(std::span<const uint8_t> b, size_t at) noexcept {
    std::array<uint8_t, N> out{};
    for (size_t i = 0; i < N; ++i) out[i] = b[at + i];
    return out;
}

template <class T>
void put(std::vector<uint8_t>& out, T v) {
    for (size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

template <size_t N>
void put(std::vector<uint8_t>& out, const std::array<uint8_t, N>& a) {
    out.insert(out.end(), a.begin(), a.end());
}

}  // namespace qel::zere::subnet::le
