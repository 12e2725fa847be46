#pragma once
// Integers in fixed-layout records, little-endian (qel::le) or big-endian (qel::be): read at an offset of a
// span or a pointer, appended to a byte vector or written at a pointer or a span offset. Callers check lengths
// before reading or writing. Every call is inline and compiles to one load or store (plus a byte swap where
// the order differs from the machine's), so wire codecs on the packet path pay nothing for using them.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <vector>

namespace qel {
namespace bytes_detail {

template <std::endian E, class T>
constexpr T load(const uint8_t* p) noexcept {
    static_assert(std::is_integral_v<T>);
    using U = std::make_unsigned_t<T>;
    if (std::is_constant_evaluated()) {
        U v = 0;
        for (size_t i = 0; i < sizeof(T); ++i) {
            const size_t shift = 8 * (E == std::endian::little ? i : sizeof(T) - 1 - i);
            v = static_cast<U>(v | static_cast<U>(static_cast<U>(p[i]) << shift));
        }
        return static_cast<T>(v);
    }
    U v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (sizeof(T) > 1 && E != std::endian::native) v = std::byteswap(v);
    return static_cast<T>(v);
}

template <std::endian E, class T>
constexpr void store(uint8_t* p, T value) noexcept {
    static_assert(std::is_integral_v<T>);
    using U = std::make_unsigned_t<T>;
    U v = static_cast<U>(value);
    if (std::is_constant_evaluated()) {
        for (size_t i = 0; i < sizeof(T); ++i) {
            const size_t shift = 8 * (E == std::endian::little ? i : sizeof(T) - 1 - i);
            p[i] = static_cast<uint8_t>(v >> shift);
        }
        return;
    }
    if constexpr (sizeof(T) > 1 && E != std::endian::native) v = std::byteswap(v);
    std::memcpy(p, &v, sizeof v);
}

// The low `n` bytes (n <= 8) of a field whose width is a parameter of the record.
template <std::endian E>
constexpr uint64_t load_n(const uint8_t* p, size_t n) noexcept {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= uint64_t{p[i]} << (8 * (E == std::endian::little ? i : n - 1 - i));
    return v;
}

template <std::endian E>
constexpr void store_n(uint8_t* p, uint64_t v, size_t n) noexcept {
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (E == std::endian::little ? i : n - 1 - i)));
}

}  // namespace bytes_detail

#define QEL_BYTE_ORDER_FUNCTIONS(E)                                                                           \
    template <class T>                                                                                        \
    constexpr T get(std::span<const uint8_t> b, size_t at) noexcept {                                         \
        return bytes_detail::load<E, T>(b.data() + at);                                                       \
    }                                                                                                         \
    constexpr uint64_t get64(const uint8_t* p) noexcept { return bytes_detail::load<E, uint64_t>(p); }        \
    constexpr uint32_t get32(const uint8_t* p) noexcept { return bytes_detail::load<E, uint32_t>(p); }        \
    constexpr uint16_t get16(const uint8_t* p) noexcept { return bytes_detail::load<E, uint16_t>(p); }        \
    constexpr uint64_t get_n(const uint8_t* p, size_t n) noexcept { return bytes_detail::load_n<E>(p, n); }   \
                                                                                                              \
    template <class T>                                                                                        \
    constexpr void put_at(uint8_t* p, T v) noexcept {                                                         \
        bytes_detail::store<E, T>(p, v);                                                                      \
    }                                                                                                         \
    template <class T>                                                                                        \
    constexpr void put_at(std::span<uint8_t> b, size_t at, T v) noexcept {                                    \
        bytes_detail::store<E, T>(b.data() + at, v);                                                          \
    }                                                                                                         \
    constexpr void put64(uint8_t* p, uint64_t v) noexcept { bytes_detail::store<E, uint64_t>(p, v); }         \
    constexpr void put32(uint8_t* p, uint32_t v) noexcept { bytes_detail::store<E, uint32_t>(p, v); }         \
    constexpr void put16(uint8_t* p, uint16_t v) noexcept { bytes_detail::store<E, uint16_t>(p, v); }         \
    constexpr void put_at_n(uint8_t* p, uint64_t v, size_t n) noexcept { bytes_detail::store_n<E>(p, v, n); } \
                                                                                                              \
    /* Appends; one growth check per value. */                                                                \
    template <class T>                                                                                        \
    void put(std::vector<uint8_t>& out, T v) {                                                                \
        uint8_t b[sizeof(T)];                                                                                 \
        bytes_detail::store<E, T>(b, v);                                                                      \
        out.insert(out.end(), b, b + sizeof(T));                                                              \
    }                                                                                                         \
    inline void put_n(std::vector<uint8_t>& out, uint64_t v, size_t n) {                                      \
        uint8_t b[8];                                                                                         \
        bytes_detail::store_n<E>(b, v, n);                                                                    \
        out.insert(out.end(), b, b + n);                                                                      \
    }

namespace le {
QEL_BYTE_ORDER_FUNCTIONS(std::endian::little)

template <size_t N>
std::array<uint8_t, N> take(std::span<const uint8_t> b, size_t at) noexcept {
    std::array<uint8_t, N> out{};
    for (size_t i = 0; i < N; ++i) out[i] = b[at + i];
    return out;
}

template <size_t N>
void put(std::vector<uint8_t>& out, const std::array<uint8_t, N>& a) {
    out.insert(out.end(), a.begin(), a.end());
}
}  // namespace le

namespace be {
QEL_BYTE_ORDER_FUNCTIONS(std::endian::big)
}  // namespace be

#undef QEL_BYTE_ORDER_FUNCTIONS

}  // namespace qel
