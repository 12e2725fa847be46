#pragma once
// The node's one timer for the unary calls that run under its default deadline.
//
// Every call whose caller gave no deadline waits no longer than the node's `call_deadline`. Racing
// each such call's answer against a timer task of its own costs two spawned tasks and a timer per
// call; instead the calls are queued here in deadline order and one task per node, running only while
// calls are queued, withdraws the pending entry of every call still waiting when its deadline comes.
// Its waiter then sees its answer channel closed with the break note marked timed out. A call that
// ends first marks its note ended and is dropped from the queue when it reaches the front.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "zere/rpc/client/pending_calls.hpp"

namespace qel::zere::rpc {

class DefaultDeadlines : public std::enable_shared_from_this<DefaultDeadlines> {
public:
    DefaultDeadlines(std::shared_ptr<rt::NodeClock> clock, std::weak_ptr<PendingCalls> pending)
        : clock_(std::move(clock)), pending_(std::move(pending)) {}
    DefaultDeadlines(const DefaultDeadlines&) = delete;
    DefaultDeadlines& operator=(const DefaultDeadlines&) = delete;

    // Fails the call's pending entry (sent to `target`) at `at_ns` (node clock, monotonic) unless its
    // note says it ended by then; starts the timer task on `runtime` when none runs.
    void arm(const rt::RuntimeHandle& runtime, uint64_t at_ns, uint64_t call_id, uint64_t target,
             std::shared_ptr<CallBreak> broken);

    // Calls queued (ended ones not yet dropped included).
    std::size_t queued() const;

    // The longest the timer sleeps before it looks at the front again: a deadline armed ahead of the
    // one it sleeps for (a shorter `call_deadline` set meanwhile) fires at most this late.
    static constexpr uint64_t kLookEveryNs = 100'000'000;

private:
    struct Armed {
        uint64_t at_ns = 0;
        uint64_t call_id = 0;
        uint64_t target = 0;
        std::shared_ptr<CallBreak> broken;
    };
    rt::Task<void> run();
    void drop_ended_front_locked();

    std::shared_ptr<rt::NodeClock> clock_;
    std::weak_ptr<PendingCalls> pending_;
    mutable std::mutex mutex_;
    std::deque<Armed> queue_;  // ascending at_ns
    bool running_ = false;
};

}  // namespace qel::zere::rpc
