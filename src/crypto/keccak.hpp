#pragma once
// Keccak-256 as Ethereum uses it: the Keccak sponge (rate 1088 bits) with the original 0x01 padding,
// not SHA3-256's 0x06. Used for EIP-55 address checksums.

#include <array>
#include <cstdint>
#include <span>

namespace qel::crypto {

std::array<uint8_t, 32> keccak256(std::span<const uint8_t> data) noexcept;

}  // namespace qel::crypto
