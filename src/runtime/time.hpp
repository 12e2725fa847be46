#pragma once
// Timers for tasks: sleep, sleep_until and timeout. All are cancellation-aware (an aborted task wakes
// from a sleep at once).

#include <chrono>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/result.hpp"
#include "runtime/runtime.hpp"

namespace qel::rt {

struct Elapsed {
    std::string to_string() const { return "deadline has elapsed"; }
    friend bool operator==(const Elapsed&, const Elapsed&) = default;
};

Task<void> sleep(std::chrono::steady_clock::duration d);
Task<void> sleep_until(std::chrono::steady_clock::time_point tp);
// The sleep for racing: true when the time ran out, false when the sleep was cancelled first. Nothing
// is thrown, so a timer that loses a race ends without unwinding.
Task<bool> sleep_unless_cancelled(std::chrono::steady_clock::duration d);

// Runs `task` with a time limit. When the time runs out first the task is cancelled (and has ended by
// the time this returns) and the result is Elapsed. An exception escaping `task` is rethrown.
//
// A task that already finished with a value when the timer fired keeps that value: a receive that took
// a message off a channel, or a wait that consumed a permit, must not be thrown away just because the
// timer completed in the same instant.
namespace detail {
// co_spawn hands a default-constructed value to its handler when the task throws, so results that
// cannot be default-constructed travel inside an optional.
template <class T>
Task<std::optional<T>> wrap_optional(Task<T> task) {
    co_return std::optional<T>(co_await std::move(task));
}

// The timer of a race: ends quietly when the task won and cancelled it.
inline Task<void> race_timer(std::chrono::steady_clock::duration d) { (void)co_await sleep_unless_cancelled(d); }
}  // namespace detail

template <class T>
Task<Result<T, Elapsed>> timeout(std::chrono::steady_clock::duration d, Task<T> task) {
    auto ex = co_await boost::asio::this_coro::executor;
    if constexpr (std::is_void_v<T>) {
        auto [order, task_ex, timer_ex] =
            co_await boost::asio::experimental::make_parallel_group(
                boost::asio::co_spawn(ex, std::move(task), boost::asio::deferred),
                boost::asio::co_spawn(ex, detail::race_timer(d), boost::asio::deferred))
                .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
        (void)timer_ex;
        if (!task_ex) co_return Result<void, Elapsed>{};
        if (order[0] == 1) co_return std::unexpected(Elapsed{});
        std::rethrow_exception(task_ex);
    } else {
        auto [order, task_ex, value, timer_ex] =
            co_await boost::asio::experimental::make_parallel_group(
                boost::asio::co_spawn(ex, detail::wrap_optional(std::move(task)), boost::asio::deferred),
                boost::asio::co_spawn(ex, detail::race_timer(d), boost::asio::deferred))
                .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
        (void)timer_ex;
        if (!task_ex) co_return std::move(*value);
        if (order[0] == 1) co_return std::unexpected(Elapsed{});
        std::rethrow_exception(task_ex);
    }
}

}  // namespace qel::rt
