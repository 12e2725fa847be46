#pragma once
// The fixture of the DataForts tests that read through started mesh nodes on 127.0.0.1: nodes made
// from a seed byte, with their transfer-stream resets going to their blob engines, shut down after the
// test; and a task run to its end on the fixture's runtime.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "runtime/runtime.hpp"
#include "zere/lifecycle/lifecycle_support.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/support/blob_resets.hpp"
#include "zere/support/nodes.hpp"

namespace qel::dataforts::test {

struct BlobMeshNodes : ::testing::Test {
    std::shared_ptr<rt::Runtime> rt_ = zere::node::test::make_runtime(4);
    std::vector<std::shared_ptr<zere::node::ZereNode>> nodes;

    // A node on 127.0.0.1:0 with the default configuration (not started), shut down after the test.
    std::shared_ptr<zere::node::ZereNode> make(uint8_t seed_byte) {
        auto n = zere::node::test::make_seeded_node(seed_byte, rt_->handle());
        if (!n) return nullptr;
        EXPECT_TRUE(zere::test::route_resets_to_blob(n));
        nodes.push_back(n);
        return n;
    }
    void TearDown() override {
        for (auto& n : nodes) (void)rt::block_on(rt_->handle(), zere::node::shutdown(*n));
    }
    template <class T>
    T go(rt::Task<T> t) {
        return *rt::block_on(*rt_, std::move(t));
    }
};

}  // namespace qel::dataforts::test
