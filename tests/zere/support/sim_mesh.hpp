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
// on it again; and until a round through the runtime changes none of that, so that the tasks a
// handled datagram woke have run too. A network that does not settle within kSettleBound fails the
// test with what held it up (a reader that never catches up), and the steps after it no longer wait
// on the network.

#include <algorithm>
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
        : clock(std::make_shared<rt::ManualClock>()),
          net(SimNetwork::create(runtime, clock, settings)),
          runtime_(std::move(runtime)) {}

    // The address of the next node (127.0.0.<n>:0, the network choosing the port).
    SocketAddr next_addr() { return SocketAddr::v4({127, 0, 0, next_host_++}, 0); }
    // `hooks` with the node's socket made on this network.
    node::BuildHooks hooks(node::BuildHooks base = {}) const {
        base.transport_factory = net->factory();
        return base;
    }

    // How long a step waits for the nodes to settle before it fails the test: far above what a loaded
    // machine needs to hand on one step's datagrams.
    static constexpr std::chrono::milliseconds kSettleBound{20000};

    // Moves the clock on by `step` and waits until the nodes have settled: the tasks it woke sleep
    // again (at most `settle` of real time: a task may have ended) and the network has settled.
    void step(std::chrono::nanoseconds step, std::chrono::milliseconds settle = std::chrono::milliseconds(200)) {
        const size_t sleeping = clock->sleepers();
        clock->advance(step);
        settle_nodes(sleeping, settle);
        std::this_thread::sleep_for(std::chrono::microseconds(200));  // lets the woken tasks run past their wake-up
    }

    // Waits until `sleepers` tasks sleep on the clock (at most `sleeper_bound`), the network has
    // settled, and a round through the runtime changes neither, twice in a row: a task that a handled
    // datagram woke (a handshake given its answer, a call given its reply) has run by then. A network
    // that does not settle within kSettleBound fails the test with what held it up, and the steps
    // after it no longer wait on the network.
    void settle_nodes(size_t sleepers = 0, std::chrono::milliseconds sleeper_bound = std::chrono::milliseconds(0)) {
        if (unsettled_) return;
        const auto start = std::chrono::steady_clock::now();
        const auto sleepers_until = start + sleeper_bound;
        const auto end = start + kSettleBound;
        for (int quiet = 0; quiet < 2;) {
            const auto now = std::chrono::steady_clock::now();
            if (now < sleepers_until)
                (void)clock->wait_for_sleepers(sleepers,
                                               std::chrono::ceil<std::chrono::milliseconds>(sleepers_until - now));
            std::string why = net->wait_settled(std::chrono::ceil<std::chrono::milliseconds>(
                std::max(end - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero())));
            if (why.empty() && std::chrono::steady_clock::now() >= end) why = "it kept changing";
            if (!why.empty()) {
                unsettled_ = true;
                ADD_FAILURE() << "the simulated network did not settle within " << kSettleBound.count()
                              << " ms: " << why;
                return;
            }
            const uint64_t changes = net->changes();
            const size_t asleep = clock->sleepers();
            // Every task that was ready to run when the round began has begun by its end.
            (void)rt::block_on(runtime_, round_trip());
            quiet = net->changes() == changes && clock->sleepers() == asleep ? quiet + 1 : 0;
        }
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
            settle_nodes();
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
    static rt::Task<void> round_trip() { co_return; }

    rt::RuntimeHandle runtime_;
    uint8_t next_host_ = 1;
    bool unsettled_ = false;  // a settle failed (the test with it): later steps do not wait again
};

}  // namespace qel::zere::test
