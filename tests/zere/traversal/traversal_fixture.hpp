#pragma once
// Nodes on 127.0.0.1 for the traversal tests: built with a chosen clock, paired by a direct handshake
// before start, started through their shared handle; and helpers to wait on the layer's replies.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>

#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "zere/connect/connect.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/traversal/component.hpp"

#include "zere/lifecycle/lifecycle_support.hpp"
#include "zere/support/nodes.hpp"

namespace qel::zere::traversal::test {

using namespace std::chrono_literals;
using node::test::eventually;

class TraversalMesh : public ::testing::Test {
protected:
    std::shared_ptr<node::ZereNode> make(uint8_t seed_byte,
                                         std::shared_ptr<rt::NodeClock> clock = rt::system_node_clock(),
                                         bool auto_upgrade = false) {
        return node::test::make_seeded_node(
            seed_byte, rt_->handle(),
            [&](node::ZereNodeConfig& cfg) {
            cfg.auto_direct_upgrade = auto_upgrade;
            cfg.handshake_timeout = node::Duration::from_secs(2);
            },
            std::move(clock));
    }

    // `acceptor` (not started) accepts the direct handshake of `initiator`.
    void pair(const std::shared_ptr<node::ZereNode>& acceptor, const std::shared_ptr<node::ZereNode>& initiator) {
        ASSERT_TRUE(node::test::pair_nodes(*rt_, *acceptor, *initiator));
    }

    static std::shared_ptr<TraversalComponent> layer(const node::ZereNode& n) { return n.traversal(); }

    // The value of `rx` once it arrives (bounded by real time: by default the kit's bound, a check that
    // nothing comes names its window); nullopt when it closed or never came.
    template <class T>
    static std::optional<T> await_value(const rt::oneshot::Receiver<T>& rx,
                                        std::chrono::milliseconds bound = qel::test::kEventuallyBound) {
        std::optional<T> out;
        eventually(
            [&] {
            auto r = rx.try_recv();
            if (r) out = std::move(*r);
            return r.has_value() || r.error().kind == rt::oneshot::TryRecvError::Kind::Closed;
            },
            bound);
        return out;
    }

    template <class T>
    T run(rt::Task<T> task) {
        auto r = rt::block_on(rt_->handle(), std::move(task));
        EXPECT_TRUE(r);
        if constexpr (!std::is_void_v<T>) return std::move(*r);
    }

    std::shared_ptr<rt::Runtime> rt_ = node::test::make_runtime(4);
};

}  // namespace qel::zere::traversal::test
