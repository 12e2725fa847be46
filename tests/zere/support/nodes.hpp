#pragma once
// Mesh nodes for tests: the two builders the mesh tests use (a node with the default configuration,
// and a steady one that keeps its peers for the length of any test), on the key, configuration and
// seed-byte identities of zere/support/seeds.hpp. A build that fails fails the test and gives null, so
// a test asserts on the node instead of on a result.

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include <gtest/gtest.h>

#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/node/node.hpp"
#include "zere/support/seeds.hpp"

namespace qel::zere::node::test {

// The node's static (handshake) public key, as a peer names it when it connects.
inline std::array<uint8_t, 32> static_key_of(const ZereNode& n) {
    std::array<uint8_t, 32> key{};
    const auto pk = n.static_keypair().public_key();
    std::copy(pk.begin(), pk.end(), key.begin());
    return key;
}

// Builds a node; a failed build fails the test and gives null.
inline std::shared_ptr<ZereNode> build_node(EntityKeypair identity, ZereNodeConfig cfg, rt::RuntimeHandle runtime,
                                            std::shared_ptr<rt::NodeClock> clock, BuildHooks hooks) {
    auto made = ZereNode::create(identity, std::move(cfg), std::move(runtime), std::move(clock), std::move(hooks));
    EXPECT_TRUE(made) << made.error().to_string();
    return made ? std::move(*made) : nullptr;
}

// A node on 127.0.0.1:0 with its identity made from `seed_byte`: the default configuration, which
// `tweak` adjusts before the build, on `clock` with the build's `hooks`. An empty `runtime` builds it on
// the process's shared runtime.
inline std::shared_ptr<ZereNode> make_seeded_node(uint8_t seed_byte, rt::RuntimeHandle runtime,
                                                  const std::function<void(ZereNodeConfig&)>& tweak = {},
                                                  std::shared_ptr<rt::NodeClock> clock = rt::system_node_clock(),
                                                  BuildHooks hooks = {}) {
    auto cfg = loopback_config();
    if (tweak) tweak(cfg);
    return build_node(seeded_keypair(seed_byte), std::move(cfg), std::move(runtime), std::move(clock),
                      std::move(hooks));
}

// A node on 127.0.0.1:0 that keeps its peers for the length of any test: hour-long heartbeats and
// far-off session and eviction time-outs. `tweak` adjusts the configuration before the build, `hooks`
// are the build's (a simulated network's socket, say).
template <class Handle, class Clock>
std::shared_ptr<ZereNode> make_steady_node(EntityKeypair identity, Handle&& handle, Clock&& clock,
                                           const std::function<void(ZereNodeConfig&)>& tweak = {},
                                           BuildHooks hooks = {}) {
    auto cfg = loopback_config();
    cfg.heartbeat_interval = Duration::from_secs(3600);
    cfg.session_timeout = Duration::from_secs(36000);
    if (tweak) tweak(cfg);
    hooks.eviction_timeout = Duration::from_secs(360000);
    return build_node(std::move(identity), std::move(cfg), std::forward<Handle>(handle), std::forward<Clock>(clock),
                      std::move(hooks));
}

}  // namespace qel::zere::node::test
