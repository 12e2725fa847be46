#pragma once
// Two mesh nodes on 127.0.0.1 for a test: a runtime, the direct handshake between two built nodes
// (bounded attempts, a manual clock moved only once an attempt stands), the handshake through an
// address that stands between them (a proxy), and the gtest fixture that makes, pairs, starts and
// shuts down the pair `a_` and `b_`.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "support/wait.hpp"
#include "zere/connect/connect.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/support/nodes.hpp"

namespace qel::zere::node::test {

inline std::shared_ptr<rt::Runtime> make_runtime(size_t workers = 2) {
    rt::RuntimeOptions o;
    o.worker_threads = workers;
    return *rt::Runtime::create(o);
}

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

// `initiator` reaches `acceptor` (not started) only through `via`, an address that forwards to the
// acceptor's (a proxy): one handshake, both ends must report success. `seen`, when given, receives the
// address the acceptor saw the initiator at (the proxy's side towards it).
inline ::testing::AssertionResult pair_through(const rt::RuntimeHandle& runtime, ZereNode& acceptor,
                                               ZereNode& initiator, const SocketAddr& via, SocketAddr* seen = nullptr) {
    auto accepted = rt::spawn(runtime, connect::accept(acceptor, initiator.node_id()));
    auto connected =
        rt::block_on(runtime, connect::connect(initiator, via, static_key_of(acceptor), acceptor.node_id()));
    auto from = accepted.join_blocking();
    if (!connected) return ::testing::AssertionFailure() << "connect did not run";
    if (!*connected) return ::testing::AssertionFailure() << "connect: " << connected->error().to_string();
    if (!from) return ::testing::AssertionFailure() << "accept did not run";
    if (!*from) return ::testing::AssertionFailure() << "accept: " << from->error().to_string();
    if (seen != nullptr) *seen = **from;
    return ::testing::AssertionSuccess();
}

// How a test's two nodes are made: their identities' seed bytes, the configuration (the steady one that
// keeps its peers for the length of any test, or the default), a change to it, the clock, each node's
// build hooks by its seed byte (a simulated network's socket), and what each node gets once built (false
// fails the test).
struct PairSettings {
    uint8_t seed_a = 1;
    uint8_t seed_b = 2;
    bool steady = false;
    std::function<void(ZereNodeConfig&)> tweak;
    std::shared_ptr<rt::NodeClock> clock = rt::system_node_clock();
    std::function<BuildHooks(uint8_t seed_byte)> hooks;
    std::function<bool(const std::shared_ptr<ZereNode>&)> each;
};

// A test's two nodes `a_` and `b_` on the runtime `rt_` (of `workers` threads), shut down when the test
// ends. `make_nodes` builds them (a failed build fails the test), `pair` lets b_ accept a_'s direct
// handshake, `pair_via` a handshake through a proxy, and `start` starts both.
template <class Base = ::testing::Test>
class NodePairTest : public Base {
protected:
    explicit NodePairTest(size_t workers = 2) : rt_(make_runtime(workers)) {}

    void TearDown() override {
        for (auto* n : {&a_, &b_})
            if (*n) (void)rt::block_on(rt_->handle(), shutdown(**n));
    }

    // One node from `seed_byte` as `s` says; null (and the test failed) when it was not made.
    std::shared_ptr<ZereNode> make_node(uint8_t seed_byte, const PairSettings& s) {
        BuildHooks hooks = s.hooks ? s.hooks(seed_byte) : BuildHooks{};
        auto n = s.steady
                     ? make_steady_node(seeded_keypair(seed_byte), rt_->handle(), s.clock, s.tweak, std::move(hooks))
                     : make_seeded_node(seed_byte, rt_->handle(), s.tweak, s.clock, std::move(hooks));
        if (n && s.each) {
            EXPECT_TRUE(s.each(n));
        }
        return n;
    }

    // Builds a_ and b_; false when either was not made.
    bool make_nodes(const PairSettings& s = {}) {
        a_ = make_node(s.seed_a, s);
        b_ = make_node(s.seed_b, s);
        return a_ && b_;
    }

    ::testing::AssertionResult pair() { return pair_nodes(*rt_, *b_, *a_); }

    ::testing::AssertionResult pair_via(const SocketAddr& via, SocketAddr* seen = nullptr) {
        return pair_through(rt_->handle(), *b_, *a_, via, seen);
    }

    void start() {
        start_arc(a_);
        start_arc(b_);
    }

    std::shared_ptr<rt::Runtime> rt_;
    std::shared_ptr<ZereNode> a_, b_;
};

}  // namespace qel::zere::node::test
