#pragma once
// Shared helpers of the lifecycle tests: a runtime, nodes on 127.0.0.1:0, and a bounded wait for a
// condition that another thread makes true.

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "zere/connect/connect.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/node/node.hpp"

namespace qel::zere::node::test {

inline std::shared_ptr<rt::Runtime> make_runtime(size_t workers = 2) {
    rt::RuntimeOptions o;
    o.worker_threads = workers;
    return *rt::Runtime::create(o);
}

inline std::array<uint8_t, 32> test_psk() {
    std::array<uint8_t, 32> psk{};
    for (size_t i = 0; i < psk.size(); ++i) psk[i] = static_cast<uint8_t>(0x40 + i);
    return psk;
}

inline ZereNodeConfig loopback_config() { return ZereNodeConfig::defaults(SocketAddr::loopback_v4(0), test_psk()); }

// A node on 127.0.0.1:0 with the default configuration, its identity made from `seed_byte` repeated;
// a failed build fails the test and returns null.
template <class Handle>
std::shared_ptr<ZereNode> make_seeded_node(uint8_t seed_byte, Handle&& handle) {
    std::array<uint8_t, 32> seed{};
    seed.fill(seed_byte);
    auto made = ZereNode::create(EntityKeypair::from_seed(seed), loopback_config(), std::forward<Handle>(handle));
    EXPECT_TRUE(made) << made.error().to_string();
    return made ? std::move(*made) : nullptr;
}

// A node on 127.0.0.1:0 that keeps its peers for the length of any test: hour-long heartbeats and
// far-off session and eviction time-outs. `tweak` adjusts the configuration before the build, `hooks`
// are the build's (a simulated network's socket, say); a failed build fails the test and returns null.
template <class Handle, class Clock>
std::shared_ptr<ZereNode> make_steady_node(EntityKeypair identity, Handle&& handle, Clock&& clock,
                                           const std::function<void(ZereNodeConfig&)>& tweak = {},
                                           BuildHooks hooks = {}) {
    auto cfg = loopback_config();
    cfg.heartbeat_interval = Duration::from_secs(3600);
    cfg.session_timeout = Duration::from_secs(36000);
    if (tweak) tweak(cfg);
    hooks.eviction_timeout = Duration::from_secs(360000);
    auto made = ZereNode::create(std::move(identity), std::move(cfg), std::forward<Handle>(handle),
                                 std::forward<Clock>(clock), std::move(hooks));
    EXPECT_TRUE(made) << made.error().to_string();
    return made ? std::move(*made) : nullptr;
}

// Polls `pred` until it holds or `bound` runs out; true when it held. The condition is made true by
// the runtime's threads, so the wait is for that event, bounded.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds bound = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// `acceptor` (not started) accepts the direct handshake of `initiator`: both ends must report success.
inline ::testing::AssertionResult pair_nodes(rt::Runtime& runtime, ZereNode& acceptor, ZereNode& initiator) {
    std::array<uint8_t, 32> key{};
    auto pk = acceptor.static_keypair().public_key();
    std::copy(pk.begin(), pk.end(), key.begin());
    auto accepted = rt::spawn(runtime.handle(), connect::accept(acceptor, initiator.node_id()));
    auto connected =
        rt::block_on(runtime.handle(), connect::connect(initiator, acceptor.local_addr(), key, acceptor.node_id()));
    auto from = accepted.join_blocking();
    if (!connected) return ::testing::AssertionFailure() << "connect did not run";
    if (!*connected) return ::testing::AssertionFailure() << "connect: " << connected->error().to_string();
    if (!from || !*from) return ::testing::AssertionFailure() << "accept failed";
    return ::testing::AssertionSuccess();
}

}  // namespace qel::zere::node::test
