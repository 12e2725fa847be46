#pragma once
// Timers for tasks: sleep, sleep_until and timeout. All are cancellation-aware (an aborted task wakes
// from a sleep at once).

#include <chrono>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/result.hpp"
#include "runtime/runtime.hpp"

namespace qel::rt {

struct Elapsed {
    std::string to_string() const { return "deadline has elapsed"; }
    friend bool operator==(const Elapsed&, const Elapsed&) = default;
};

Task<void> sleep(std::chrono::steady_clock::duration d);
Task<void> sleep_until(std::chrono::steady_clock::time_point tp);

// Runs `task` with a time limit. When the time runs out first the task is cancelled (and has ended by
// the time this returns) and the result is Elapsed. An exception escaping `task` is rethrown.
template <class T>
Task<Result<T, Elapsed>> timeout(std::chrono::steady_clock::duration d, Task<T> task) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto r = co_await (std::move(task) || sleep(d));
    if (r.index() == 1)
        co_return std::unexpected(Elapsed{});
    if constexpr (std::is_void_v<T>)
        co_return Result<void, Elapsed>{};
    else
        co_return std::move(std::get<0>(r));
}

}  // namespace qel::rt
