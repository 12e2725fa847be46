#pragma once
// Little-endian integers in fixed-layout records: read at an offset of a span or a pointer, appended to
// a byte vector or written at a pointer. Callers check lengths before reading.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qel::le {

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

inline uint64_t get64(const uint8_t* p) noexcept { return get<uint64_t>(std::span<const uint8_t>(p, 8), 0); }
inline uint32_t get32(const uint8_t* p) noexcept { return get<uint32_t>(std::span<const uint8_t>(p, 4), 0); }
inline uint16_t get16(const uint8_t* p) noexcept { return get<uint16_t>(std::span<const uint8_t>(p, 2), 0); }

template <class T>
void put_at(uint8_t* p, T v) noexcept {
    for (size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void put64(uint8_t* p, uint64_t v) noexcept { put_at(p, v); }
inline void put32(uint8_t* p, uint32_t v) noexcept { put_at(p, v); }
inline void put16(uint8_t* p, uint16_t v) noexcept { put_at(p, v); }

}  // namespace qel::le
