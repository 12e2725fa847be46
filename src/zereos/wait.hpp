#pragma once
// One wait of the loop, the executor and the Deck's commits: the next value of a channel, or a
// deadline on the node clock, whichever comes first. Only .cpp files include this (it brings Asio's
// parallel groups in).

#include <cstdint>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/channel.hpp"
#include "runtime/node_clock.hpp"

namespace qel::zereos::detail {

template <class T>
struct RecvOrDeadline {
    std::optional<T> value;  // a value taken from the channel
    bool closed = false;     // the channel is closed and empty
};

// A receive cancelled because the deadline came first takes nothing out of the channel; a receive
// that completed in the same instant keeps its value, which is returned.
template <class T, class Rx>
rt::Task<RecvOrDeadline<T>> recv_or_deadline_of(const Rx& rx, rt::NodeClock& clock, uint64_t deadline_ns) {
    namespace asio = boost::asio;
    auto ex = co_await asio::this_coro::executor;
    auto [order, recv_ex, got, sleep_ex, slept] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, rx.recv(), asio::deferred),
            asio::co_spawn(ex, clock.sleep_until_unless_cancelled(deadline_ns), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;
    (void)sleep_ex;
    (void)slept;
    RecvOrDeadline<T> out;
    if (!recv_ex) {
        if (got)
            out.value = std::move(*got);
        else
            out.closed = true;
    }
    co_return out;
}

template <class T>
rt::Task<RecvOrDeadline<T>> recv_or_deadline(const rt::mpsc::Receiver<T>& rx, rt::NodeClock& clock,
                                             uint64_t deadline_ns) {
    return recv_or_deadline_of<T>(rx, clock, deadline_ns);
}

template <class T>
rt::Task<RecvOrDeadline<T>> recv_or_deadline(const rt::oneshot::Receiver<T>& rx, rt::NodeClock& clock,
                                             uint64_t deadline_ns) {
    return recv_or_deadline_of<T>(rx, clock, deadline_ns);
}

}  // namespace qel::zereos::detail
