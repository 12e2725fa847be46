#pragma once
// Shared helpers of the mesh tests: a runtime, a bounded wait for a condition that another thread
// makes true, and a direct handshake between two nodes. The nodes themselves are built by
// zere/support/nodes.hpp.

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "support/wait.hpp"
#include "zere/connect/connect.hpp"
#include "zere/node/node.hpp"
#include "zere/support/nodes.hpp"

namespace qel::zere::node::test {

inline std::shared_ptr<rt::Runtime> make_runtime(size_t workers = 2) {
    rt::RuntimeOptions o;
    o.worker_threads = workers;
    return *rt::Runtime::create(o);
}

// Polls `pred` until it holds or its bound runs out; true when it held. The condition is made true
// by the runtime's threads, so the wait is for that event, bounded.
using qel::test::eventually;

// `acceptor` (not started) accepts the direct handshake of `initiator`: both ends must report success.
inline ::testing::AssertionResult pair_nodes(rt::Runtime& runtime, ZereNode& acceptor, ZereNode& initiator) {
    const auto key = static_key_of(acceptor);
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
