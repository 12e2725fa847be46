#include "zere/announce/lock.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qel::zere::announce {

namespace {

// The loser of the race ends quietly (nothing thrown) when the other side cancels it.
rt::Task<void> released(rt::Notified registration) { (void)co_await registration.wait_unless_cancelled(); }
rt::Task<void> slice_ends(std::shared_ptr<rt::NodeClock> clock, uint64_t at_ns) {
    (void)co_await clock->sleep_until_unless_cancelled(at_ns);
}

}  // namespace

rt::Task<std::optional<AnnounceLockGuard>> acquire_announce_lock(std::shared_ptr<AnnounceLock> lock,
                                                                 std::shared_ptr<rt::NodeClock> clock) {
    if (lock->try_lock()) co_return std::optional<AnnounceLockGuard>(std::in_place, lock);
    const uint64_t deadline = rt::NodeClock::deadline_after(clock->monotonic_ns(), kAnnounceLockWait);
    auto ex = co_await boost::asio::this_coro::executor;
    for (;;) {
        auto registration = lock->next_release();
        if (lock->try_lock()) co_return std::optional<AnnounceLockGuard>(std::in_place, lock);
        const uint64_t now = clock->monotonic_ns();
        if (now >= deadline) co_return std::nullopt;
        const uint64_t slice_end = std::min(deadline, rt::NodeClock::deadline_after(now, kAnnounceLockSlice));
        auto [order, release_ex, slice_ex] =
            co_await boost::asio::experimental::make_parallel_group(
                boost::asio::co_spawn(ex, released(std::move(registration)), boost::asio::deferred),
                boost::asio::co_spawn(ex, slice_ends(clock, slice_end), boost::asio::deferred))
                .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
        (void)order;
        (void)release_ex;
        (void)slice_ex;
    }
}

}  // namespace qel::zere::announce
