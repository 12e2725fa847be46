#include "runtime/node_clock.hpp"

#include <condition_variable>
#include <limits>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detail/throw_error.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/clock.hpp"

namespace qel::rt {

uint64_t NodeClock::deadline_after(uint64_t now_ns, std::chrono::nanoseconds d) noexcept {
    if (d.count() <= 0) return now_ns;
    const auto add = static_cast<uint64_t>(d.count());
    return add > std::numeric_limits<uint64_t>::max() - now_ns ? std::numeric_limits<uint64_t>::max() : now_ns + add;
}

Task<void> NodeClock::sleep(std::chrono::nanoseconds d) { co_await sleep_until(deadline_after(monotonic_ns(), d)); }

namespace {

class SystemNodeClock final : public NodeClock {
public:
    uint64_t monotonic_ns() const noexcept override { return qel::monotonic_ns(); }
    uint64_t wall_ns() const noexcept override { return qel::wall_ns(); }

    // A deadline already passed takes no timer: the wait only yields. A timer due at once would be
    // armed at an absolute instant (the reactor's timerfd at 1 ns of the monotonic clock), and a
    // process whose clock calls are shifted by a preloaded library (libfaketime) gets that instant
    // shifted into an invalid time, leaving the reactor's timer disarmed until the next socket event.
    Task<void> sleep_until(uint64_t deadline_ns) override {
        if (deadline_ns <= qel::monotonic_ns()) {
            co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
            co_return;
        }
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, timer_deadline(deadline_ns));
        co_await timer.async_wait(boost::asio::use_awaitable);
    }

    Task<bool> sleep_until_unless_cancelled(uint64_t deadline_ns) override {
        if (deadline_ns <= qel::monotonic_ns()) {
            co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
            co_return true;
        }
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, timer_deadline(deadline_ns));
        auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        co_return !ec;
    }

private:
    static std::chrono::steady_clock::time_point timer_deadline(uint64_t deadline_ns) {
        // base's monotonic_ns() reads CLOCK_MONOTONIC, which is what steady_clock uses here.
        const uint64_t now = qel::monotonic_ns();
        const auto remaining =
            deadline_ns > now ? std::chrono::nanoseconds(static_cast<int64_t>(std::min<uint64_t>(
                                    deadline_ns - now, static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))))
                              : std::chrono::nanoseconds::zero();
        return qel::deadline_after(remaining);
    }
};

}  // namespace

std::shared_ptr<NodeClock> system_node_clock() {
    static const std::shared_ptr<NodeClock> clock = std::make_shared<SystemNodeClock>();
    return clock;
}

ManualClock::ManualClock(uint64_t start_monotonic_ns, uint64_t start_wall_ns)
    : monotonic_(start_monotonic_ns), wall_(start_wall_ns) {}

uint64_t ManualClock::monotonic_ns() const noexcept {
    std::lock_guard lock(mutex_);
    return monotonic_;
}

uint64_t ManualClock::wall_ns() const noexcept {
    std::lock_guard lock(mutex_);
    return wall_;
}

void ManualClock::on_sleeper_gone(uint64_t key) {
    std::lock_guard lock(mutex_);
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
        if (it->second.first == key) {
            waiters_.erase(it);
            break;
        }
    }
    changed_.notify_all();
}

Task<bool> ManualClock::sleep_until_unless_cancelled(uint64_t deadline_ns) {
    for (;;) {
        Notify wake;
        Notified notified = wake.notified();
        uint64_t key = 0;
        {
            std::lock_guard lock(mutex_);
            if (monotonic_ >= deadline_ns) co_return true;
            key = next_key_++;
            waiters_.emplace(deadline_ns, std::make_pair(key, wake));
            changed_.notify_all();
        }
        // Removes the entry when the wait ends for any reason (woken, or cancelled by an abort).
        struct Leave {
            ManualClock* clock;
            uint64_t key;
            ~Leave() { clock->on_sleeper_gone(key); }
        } leave{this, key};
        const bool woken = co_await notified.wait_unless_cancelled();
        if (!woken) co_return false;
    }
}

Task<void> ManualClock::sleep_until(uint64_t deadline_ns) {
    const bool reached = co_await sleep_until_unless_cancelled(deadline_ns);
    if (!reached) throw boost::system::system_error(boost::asio::error::operation_aborted, "co_await");
    co_return;
}

void ManualClock::advance(std::chrono::nanoseconds d) {
    std::vector<Notify> due;
    {
        std::lock_guard lock(mutex_);
        monotonic_ = deadline_after(monotonic_, d);
        wall_ = deadline_after(wall_, d);
        // A woken sleeper no longer counts as sleeping, even before its task runs again: a test that
        // advances and then waits for the sleepers to come back sees them come back.
        auto it = waiters_.begin();
        for (; it != waiters_.end() && it->first <= monotonic_; ++it) due.push_back(it->second.second);
        if (it != waiters_.begin()) {
            waiters_.erase(waiters_.begin(), it);
            changed_.notify_all();
        }
    }
    for (auto& n : due) n.notify_all();
}

void ManualClock::set_wall_ns(uint64_t wall_ns) {
    std::lock_guard lock(mutex_);
    wall_ = wall_ns;
}

std::size_t ManualClock::sleepers() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
}

bool ManualClock::wait_for_sleepers(std::size_t n, std::chrono::milliseconds bound) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return waiters_.size() >= n; });
}

}  // namespace qel::rt
