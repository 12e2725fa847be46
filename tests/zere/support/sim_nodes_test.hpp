#pragma once
// A fixture of mesh nodes on one simulated network and its manual clock (SimMesh), for the tests that
// drive a pair of nodes turn by turn: each node `make_node` builds takes the network's next address,
// hour-long heartbeats and two-hour session time-outs (so that only what the test drives moves
// anything), then the test's own settings; every node made is shut down when the test ends.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"

#include "support/node_pair.hpp"
#include "zere/support/nodes.hpp"
#include "zere/support/sim_mesh.hpp"

namespace qel::zere::test {

class SimNodesTest : public ::testing::Test {
protected:
    using Node = std::shared_ptr<node::ZereNode>;

    void TearDown() override {
        for (auto& n : nodes_) (void)rt::block_on(rt_->handle(), node::shutdown(*n));
    }

    // A node from `seed_byte` on the network; `tweak` adjusts its configuration last. Null (and a
    // failed test) when the build fails.
    Node make_node(uint8_t seed_byte, const std::function<void(node::ZereNodeConfig&)>& tweak = {}) {
        auto n = node::test::make_seeded_node(
            seed_byte, rt_->handle(),
            [&](node::ZereNodeConfig& cfg) {
            cfg.heartbeat_interval = node::Duration::from_secs(3600);
            cfg.session_timeout = node::Duration::from_secs(7200);
            cfg.bind_addr = sim_.next_addr();
            if (tweak) tweak(cfg);
            },
            sim_.clock, sim_.hooks());
        if (n) nodes_.push_back(n);
        return n;
    }

    std::shared_ptr<rt::Runtime> rt_ = node::test::make_runtime(4);
    SimMesh sim_{rt_->handle()};
    std::vector<Node> nodes_;
};

}  // namespace qel::zere::test
