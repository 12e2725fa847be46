#pragma once
// KeyedHash: a hasher with its own two 64-bit SipHash-1-3 keys, drawn when the hasher is made from a
// per-thread generator that the system random source seeds. Every table of a mesh node is made with its
// own KeyedHash, so no two tables (and no two nodes) share keys: a peer that learns which ids collide in
// one table learns nothing about any other.
//
// Integers, enums, arrays of integers, texts, socket addresses and pairs of these are hashed from
// their bytes under the keys; any other type is first reduced with its boost::hash (hash_value) and that
// word is hashed under the keys.

#include <boost/container_hash/hash.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/random.hpp"
#include "base/siphash.hpp"

namespace qel {

struct HasherKeys {
    uint64_t k0 = 0;
    uint64_t k1 = 0;
    friend bool operator==(const HasherKeys&, const HasherKeys&) = default;

    // Fresh keys, unpredictable to anyone outside the process; cheap enough to make per table.
    static HasherKeys random() noexcept;
};

namespace detail {

// Collects the bytes of a key; small keys stay on the stack.
class HashFeed {
public:
    void add(const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        if (spill_.empty() && len_ + n <= inline_.size()) {
            std::memcpy(inline_.data() + len_, b, n);
            len_ += n;
            return;
        }
        if (spill_.empty()) spill_.assign(inline_.data(), inline_.data() + len_);
        spill_.insert(spill_.end(), b, b + n);
    }
    std::span<const uint8_t> bytes() const noexcept {
        return spill_.empty() ? std::span<const uint8_t>(inline_.data(), len_)
                              : std::span<const uint8_t>(spill_.data(), spill_.size());
    }

private:
    std::array<uint8_t, 80> inline_{};
    size_t len_ = 0;
    std::vector<uint8_t> spill_;
};

template <class T>
void feed(HashFeed& f, const T& v);

template <class A, class B>
void feed_pair(HashFeed& f, const std::pair<A, B>& p) {
    feed(f, p.first);
    feed(f, p.second);
}

template <class T>
struct is_pair : std::false_type {};
template <class A, class B>
struct is_pair<std::pair<A, B>> : std::true_type {};

template <class T>
struct is_int_array : std::false_type {};
template <class T, size_t N>
struct is_int_array<std::array<T, N>> : std::bool_constant<std::is_integral_v<T>> {};

// A socket address (platform::SocketAddr and the like): hashed from exactly the parts its equality
// compares, so equal addresses hash alike whatever else their storage holds.
template <class T>
concept SocketAddressLike = requires(const T& a) {
    a.family();
    a.port();
    a.is_v4();
    a.ip4();
    a.ip6();
    a.flowinfo();
    a.scope_id();
};

template <class T>
void feed(HashFeed& f, const T& v) {
    if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
        f.add(&v, sizeof v);
    } else if constexpr (is_int_array<T>::value) {
        f.add(v.data(), sizeof(typename T::value_type) * v.size());
    } else if constexpr (SocketAddressLike<T>) {
        const int family = v.family();
        const uint16_t port = v.port();
        f.add(&family, sizeof family);
        f.add(&port, sizeof port);
        if (v.is_v4()) {
            const auto ip = v.ip4();
            f.add(ip.data(), ip.size());
        } else {
            const auto ip = v.ip6();
            const uint32_t flow = v.flowinfo(), scope = v.scope_id();
            f.add(ip.data(), ip.size());
            f.add(&flow, sizeof flow);
            f.add(&scope, sizeof scope);
        }
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
        const uint64_t n = v.size();
        f.add(&n, sizeof n);
        f.add(v.data(), v.size());
    } else if constexpr (is_pair<T>::value) {
        feed_pair(f, v);
    } else {
        const uint64_t h = static_cast<uint64_t>(boost::hash<T>()(v));
        f.add(&h, sizeof h);
    }
}

}  // namespace detail

template <class K>
class KeyedHash {
public:
    // Fresh keys from the system random generator.
    KeyedHash() noexcept : keys_(HasherKeys::random()) {}
    explicit KeyedHash(HasherKeys keys) noexcept : keys_(keys) {}

    size_t operator()(const K& key) const noexcept {
        if constexpr (std::is_integral_v<K> && sizeof(K) <= 8) {
            const uint64_t w = static_cast<uint64_t>(key);
            return static_cast<size_t>(siphash13(
                std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&w), sizeof w), keys_.k0, keys_.k1));
        } else {
            detail::HashFeed f;
            detail::feed(f, key);
            return static_cast<size_t>(siphash13(f.bytes(), keys_.k0, keys_.k1));
        }
    }

    const HasherKeys& keys() const noexcept { return keys_; }

private:
    HasherKeys keys_;
};

}  // namespace qel
