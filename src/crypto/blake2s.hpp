#pragma once
// BLAKE2s-256 (RFC 7693) over libb2: plain, keyed and HMAC (the HMAC that Noise's HKDF uses).

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace qel::crypto {

using Digest32 = std::array<uint8_t, 32>;

inline std::span<const uint8_t> as_bytes(std::string_view s) noexcept {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Unkeyed BLAKE2s-256.
Digest32 blake2s_256(std::span<const uint8_t> message) noexcept;

// BLAKE2s-256 in the keyed mode of RFC 7693 (key length in the parameter block, the zero-padded key
// compressed as the first block). `key` holds 1 to 32 bytes; any other length is a programming fault.
Digest32 keyed_blake2s_256(std::span<const uint8_t> key, std::span<const uint8_t> message) noexcept;
inline Digest32 keyed_blake2s_256(std::string_view key, std::span<const uint8_t> message) noexcept {
    return keyed_blake2s_256(as_bytes(key), message);
}

// HMAC (RFC 2104) with BLAKE2s-256 as the hash, 64-byte block. Keys longer than the block are hashed.
Digest32 hmac_blake2s(std::span<const uint8_t> key, std::span<const uint8_t> message) noexcept;

// Streaming BLAKE2s-256, optionally keyed, for messages that come in pieces.
class Blake2s {
public:
    Blake2s() noexcept;
    explicit Blake2s(std::span<const uint8_t> key) noexcept;  // 1 to 32 bytes
    ~Blake2s();
    Blake2s(const Blake2s&) = delete;
    Blake2s& operator=(const Blake2s&) = delete;

    Blake2s& update(std::span<const uint8_t> data) noexcept;
    Digest32 finalize() noexcept;

private:
    alignas(64) unsigned char state_[256];
};

}  // namespace qel::crypto
