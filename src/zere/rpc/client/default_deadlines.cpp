#include "zere/rpc/client/default_deadlines.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace qel::zere::rpc {

void DefaultDeadlines::drop_ended_front_locked() {
    while (!queue_.empty() && queue_.front().broken->ended()) queue_.pop_front();
}

void DefaultDeadlines::arm(const rt::RuntimeHandle& runtime, uint64_t at_ns, uint64_t call_id, uint64_t target,
                           std::shared_ptr<CallBreak> broken) {
    bool start = false;
    {
        std::lock_guard lock(mutex_);
        // Calls mostly end in the order they started, so the ended ones gather at the front: the queue
        // stays about as long as the calls in flight.
        drop_ended_front_locked();
        Armed armed{at_ns, call_id, target, std::move(broken)};
        if (queue_.empty() || queue_.back().at_ns <= at_ns)
            queue_.push_back(std::move(armed));
        else
            queue_.insert(std::upper_bound(queue_.begin(), queue_.end(), at_ns,
                                           [](uint64_t at, const Armed& a) { return at < a.at_ns; }),
                          std::move(armed));
        if (!running_) running_ = start = true;
    }
    if (start) rt::spawn(runtime, run()).detach();
}

std::size_t DefaultDeadlines::queued() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

rt::Task<void> DefaultDeadlines::run() {
    const auto self = shared_from_this();
    for (;;) {
        uint64_t wake = 0;
        {
            std::lock_guard lock(mutex_);
            drop_ended_front_locked();
            if (queue_.empty()) {
                running_ = false;
                co_return;
            }
            wake = std::min(queue_.front().at_ns, rt::NodeClock::deadline_after(
                                                      clock_->monotonic_ns(), std::chrono::nanoseconds(kLookEveryNs)));
        }
        if (!co_await clock_->sleep_until_unless_cancelled(wake)) {
            // The runtime is going away: a later arm on a live runtime starts the timer again.
            std::lock_guard lock(mutex_);
            running_ = false;
            co_return;
        }
        std::vector<Armed> due;
        {
            std::lock_guard lock(mutex_);
            const uint64_t now = clock_->monotonic_ns();
            while (!queue_.empty() && queue_.front().at_ns <= now) {
                if (!queue_.front().broken->ended()) due.push_back(std::move(queue_.front()));
                queue_.pop_front();
            }
        }
        const auto pending = pending_.lock();
        if (!pending) {
            std::lock_guard lock(mutex_);
            queue_.clear();
            running_ = false;
            co_return;
        }
        for (Armed& a : due) {
            a.broken->set_timed_out();
            (void)pending->fail_call(a.call_id, a.target, "the node's default call deadline passed");
        }
    }
}

}  // namespace qel::zere::rpc
