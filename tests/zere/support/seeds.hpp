#pragma once
// What a test node is made from, without the test framework (so the helper processes that run a node
// of their own use it too): the mesh key every test node shares, the configuration on 127.0.0.1:0, and
// identities made from one seed byte repeated, which give the same node and entity ids in every run.

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/net.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/node/config.hpp"

namespace qel::zere::node::test {

inline std::array<uint8_t, 32> test_psk() {
    std::array<uint8_t, 32> psk{};
    for (size_t i = 0; i < psk.size(); ++i) psk[i] = static_cast<uint8_t>(0x40 + i);
    return psk;
}

inline ZereNodeConfig loopback_config() {
    return ZereNodeConfig::defaults(platform::SocketAddr::loopback_v4(0), test_psk());
}

// The 32-byte seed of `seed_byte` repeated, and the identity made from it.
inline std::array<uint8_t, 32> seed_of_byte(uint8_t seed_byte) {
    std::array<uint8_t, 32> seed{};
    seed.fill(seed_byte);
    return seed;
}
inline EntityKeypair seeded_keypair(uint8_t seed_byte) { return EntityKeypair::from_seed(seed_of_byte(seed_byte)); }

}  // namespace qel::zere::node::test
