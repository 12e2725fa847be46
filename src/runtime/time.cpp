#include "runtime/time.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qel::rt {

// A wait already over takes no timer, only a yield (see SystemNodeClock::sleep_until).
Task<void> sleep_until(std::chrono::steady_clock::time_point tp) {
    if (tp <= std::chrono::steady_clock::now()) {
        co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
        co_return;
    }
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, tp);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

Task<void> sleep(std::chrono::steady_clock::duration d) {
    if (d <= std::chrono::steady_clock::duration::zero()) {
        co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
        co_return;
    }
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

Task<bool> sleep_unless_cancelled(std::chrono::steady_clock::duration d) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
    auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return !ec;
}

}  // namespace qel::rt
