#pragma once
// Shared helpers of the mesh tests: a runtime, a bounded wait for a condition that another thread
// makes true, and a direct handshake between two nodes. The nodes themselves are built by
// zere/support/nodes.hpp.

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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
// Message 1 goes once per attempt, so a datagram lost on a loaded machine ends the attempt at the
// handshake time-out: the pair is tried again (three attempts). Nodes on a manual clock have that clock
// moved when an attempt stands, or a lost datagram would leave both ends waiting on a clock that stands.
inline ::testing::AssertionResult pair_nodes(rt::Runtime& runtime, ZereNode& acceptor, ZereNode& initiator) {
    const auto key = static_key_of(acceptor);
    std::vector<rt::ManualClock*> manual;
    for (ZereNode* node : {&acceptor, &initiator}) {
        auto* clock = dynamic_cast<rt::ManualClock*>(node->clock().get());
        if (clock != nullptr && std::ranges::find(manual, clock) == manual.end()) manual.push_back(clock);
    }
    // Each end gives up at its own handshake time-out; the wait moves the clocks just past the longer.
    const auto node_bound =
        std::max(acceptor.config().handshake_timeout.to_chrono(), initiator.config().handshake_timeout.to_chrono()) +
        std::chrono::seconds(1);
    std::string failures;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        auto accepted = rt::spawn(runtime.handle(), connect::accept(acceptor, initiator.node_id()));
        auto connected =
            rt::spawn(runtime.handle(), connect::connect(initiator, acceptor.local_addr(), key, acceptor.node_id()));
        // A manual clock moves only once an attempt has stood for a while of real time: a pair made on a
        // standing clock leaves node time where it was (tests measure from it), and a lost datagram still
        // comes to its time-out.
        const auto ended = [&] { return accepted.is_finished() && connected.is_finished(); };
        if (!manual.empty() && !qel::test::eventually(ended, std::chrono::seconds(5))) {
            qel::test::wait_advancing(
                [&manual](std::chrono::nanoseconds d) {
                for (auto* clock : manual) clock->advance(d);
                },
                ended, node_bound);
        }
        // On the real clock both ends end by their time-outs; on a manual one the wait above let them.
        auto to = connected.join_blocking();
        auto from = accepted.join_blocking();
        std::string failure;
        if (!to)
            failure = "connect did not run";
        else if (!*to)
            failure = "connect: " + to->error().to_string();
        else if (!from || !*from)
            failure = "accept failed";
        if (failure.empty()) return ::testing::AssertionSuccess();
        failures += " attempt " + std::to_string(attempt) + ": " + failure + ";";
    }
    return ::testing::AssertionFailure() << "no pair in three attempts:" << failures;
}

}  // namespace qel::zere::node::test
