#pragma once
// The two 64-bit names derived from an EntityId: the node id (mesh routing, handshakes) and the origin
// hash (event origins). Both are the first 8 bytes, little-endian, of a keyed BLAKE2s-256 of the key.

#include <array>
#include <cstdint>
#include <span>

namespace qel::zere {

uint64_t derive_node_id(std::span<const uint8_t, 32> entity_id) noexcept;
uint64_t derive_origin_hash(std::span<const uint8_t, 32> entity_id) noexcept;

}  // namespace qel::zere
