#pragma once
// A wait bounded by a deadline on the node clock: the task and the clock's sleep race, and the loser is
// cancelled (and has ended) by the time the race returns. A value the task produced in the same
// instant as the deadline is kept.

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"

namespace qel::zere::connect {

namespace detail {
template <class T>
rt::Task<void> into_slot(std::shared_ptr<std::optional<T>> slot, rt::Task<T> task) {
    slot->emplace(co_await std::move(task));
}

// The timer of the race: ends quietly (nothing thrown) when the task won and cancelled it.
inline rt::Task<void> race_deadline(std::shared_ptr<rt::NodeClock> clock, uint64_t deadline_ns) {
    (void)co_await clock->sleep_until_unless_cancelled(deadline_ns);
}
}  // namespace detail

// The task's value, or nullopt when `deadline_ns` (node clock, monotonic) came first.
template <class T>
rt::Task<std::optional<T>> until_deadline(std::shared_ptr<rt::NodeClock> clock, uint64_t deadline_ns,
                                          rt::Task<T> task) {
    auto slot = std::make_shared<std::optional<T>>();
    auto ex = co_await boost::asio::this_coro::executor;
    auto [order, task_ex, timer_ex] =
        co_await boost::asio::experimental::make_parallel_group(
            boost::asio::co_spawn(ex, detail::into_slot(slot, std::move(task)), boost::asio::deferred),
            boost::asio::co_spawn(ex, detail::race_deadline(clock, deadline_ns), boost::asio::deferred))
            .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
    (void)order;
    (void)timer_ex;
    if (slot->has_value()) co_return std::move(*slot);
    if (task_ex && order[0] == 0) std::rethrow_exception(task_ex);
    co_return std::nullopt;
}

}  // namespace qel::zere::connect
