#pragma once
// Mesh nodes on a simulated network and one manual node clock, for the tests that need only
// delivery: each node gets an address of its own (127.0.0.<n>), its datagrams go through the
// network's rules instead of the kernel, and every period, time-out and eviction runs on the clock the
// test advances, so a test that waits for a peer to be declared failed runs in milliseconds.
//
// Advancing: the clock moves in steps, and node time moves only once the nodes have handled what
// they were sent. After each step the test waits (in real time, bounded) until the tasks the step
// woke have gone back to sleep, then until the network has settled: every delayed datagram the step
// made due has arrived, and every node that reads its socket has taken all that waits there and waits
// on it again. A network that does not settle within kSettleBound fails the test with what held it up
// (a reader that never catches up), and the steps after it no longer wait on the network.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "zere/node/node.hpp"
#include "zere/wire/sim_transport.hpp"

namespace qel::zere::test {

class SimMesh {
public:
    explicit SimMesh(rt::RuntimeHandle runtime, SimNetworkSettings settings = {})
        : clock(std::make_shared<rt::ManualClock>()), net(SimNetwork::create(std::move(runtime), clock, settings)) {}

    // The address of the next node (127.0.0.<n>:0, the network choosing the port).
    SocketAddr next_addr() { return SocketAddr::v4({127, 0, 0, next_host_++}, 0); }
    // `hooks` with the node's socket made on this network.
    node::BuildHooks hooks(node::BuildHooks base = {}) const {
        base.transport_factory = net->factory();
        return base;
    }

    // How long a step waits for the network to settle before it fails the test: far above what a
    // loaded machine needs to hand on one step's datagrams.
    static constexpr std::chrono::milliseconds kSettleBound{20000};

    // Moves the clock on by `step` and waits until the tasks it woke sleep again (at most `settle` of
    // real time: a task may have ended) and the network has settled.
    void step(std::chrono::nanoseconds step, std::chrono::milliseconds settle = std::chrono::milliseconds(200)) {
        // The network's own delivery tasks that the step wakes end once they have delivered.
        const size_t ending = net->deliveries_woken_by(step);
        const size_t sleeping = clock->sleepers();
        clock->advance(step);
        const size_t back = sleeping > ending ? sleeping - ending : 0;
        (void)clock->wait_for_sleepers(back, settle);
        settle_network();
    }
    // Waits until the network has settled (bounded): a failure of the test when it does not.
    void settle_network() {
        if (unsettled_) return;
        const std::string why = net->wait_settled(kSettleBound);
        if (why.empty()) return;
        unsettled_ = true;
        ADD_FAILURE() << "the simulated network did not settle within " << kSettleBound.count() << " ms: " << why;
    }
    // Steps the clock by `step` until `pred` holds or `span` of node time has passed; true when it held.
    // Real time is bounded too (`real_bound`), so a condition that never comes fails the test instead
    // of hanging it.
    bool advance_until(const std::function<bool()>& pred, std::chrono::nanoseconds step_by,
                       std::chrono::nanoseconds span, std::chrono::seconds real_bound = std::chrono::seconds(30)) {
        const auto real_end = std::chrono::steady_clock::now() + real_bound;
        for (std::chrono::nanoseconds passed{0};; passed += step_by) {
            if (pred()) return true;
            if (passed >= span || std::chrono::steady_clock::now() >= real_end) return pred();
            step(step_by);
        }
    }

    // Runs `task` on `runtime` to its end, moving the clock on by `step_by` whenever it has not ended
    // within a millisecond of real time (it waits on the clock: a back-off, a resend, a deadline). Real
    // time is bounded: a task still running at `real_bound` fails the test, and is left to end alone.
    template <class T>
    std::optional<T> run(rt::Runtime& runtime, rt::Task<T> task,
                         std::chrono::nanoseconds step_by = std::chrono::milliseconds(1),
                         std::chrono::seconds real_bound = std::chrono::seconds(30)) {
        auto handle = rt::spawn(runtime.handle(), std::move(task));
        const auto real_end = std::chrono::steady_clock::now() + real_bound;
        while (!handle.is_finished()) {
            for (int i = 0; i < 5 && !handle.is_finished(); ++i) {
                // The poll step of a task on the simulated clock.
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            if (handle.is_finished()) break;
            if (std::chrono::steady_clock::now() >= real_end) {
                ADD_FAILURE() << "a task on the manual clock did not end within " << real_bound.count() << " s";
                handle.detach();
                return std::nullopt;
            }
            settle_network();
            if (handle.is_finished()) break;
            clock->advance(step_by);
        }
        auto joined = handle.join_blocking();
        if (!joined) return std::nullopt;
        return std::move(*joined);
    }

    std::shared_ptr<rt::ManualClock> clock;
    std::shared_ptr<SimNetwork> net;

private:
    uint8_t next_host_ = 1;
    bool unsettled_ = false;  // a settle failed (the test with it): later steps do not wait again
};

}  // namespace qel::zere::test
