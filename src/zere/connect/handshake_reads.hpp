#pragma once
// How an unstarted node's handshakes read its socket, and the bounded wait the handshakes use for the
// peer's message (direct_handshake.cpp).

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "zere/connect/connect.hpp"

namespace qel::zere::connect {

// The waits of a handshake for the peer's message, bounded by the deadline. Unlike until_deadline, a
// wait that ends first cancels the timer without waiting for it to end, so the handshake goes on at
// once on the thread that received the message instead of after the timer's cancellation has come
// round. When the deadline comes first the wait is cancelled and has ended before this returns (the
// socket has one receiver at a time); a cancellation of the caller reaches the wait and the timer.
struct WaitRace {
    boost::asio::cancellation_signal wait_cancel;
    boost::asio::cancellation_signal timer_cancel;
    std::atomic<bool> settled{false};  // taken by whichever side ends first
    std::atomic<bool> expired{false};
};

inline rt::Task<void> wait_deadline(std::shared_ptr<rt::NodeClock> clock, uint64_t deadline_ns,
                                    std::shared_ptr<WaitRace> race) {
    const bool fired = co_await clock->sleep_until_unless_cancelled(deadline_ns);
    if (!fired) co_return;
    if (race->settled.exchange(true, std::memory_order_acq_rel)) co_return;
    race->expired.store(true, std::memory_order_release);
    race->wait_cancel.emit(boost::asio::cancellation_type::terminal);
}

template <class T>
rt::Task<std::optional<T>> wait_until(std::shared_ptr<rt::NodeClock> clock, uint64_t deadline_ns, rt::Task<T> wait) {
    auto race = std::make_shared<WaitRace>();
    auto ex = co_await boost::asio::this_coro::executor;
    // Named, not temporaries of the spawning expression (see the g++ 12 note in runtime/runtime.hpp).
    rt::Task<void> timer = wait_deadline(clock, deadline_ns, race);
    auto timer_slot = race->timer_cancel.slot();
    boost::asio::co_spawn(ex, std::move(timer), boost::asio::bind_cancellation_slot(timer_slot, boost::asio::detached));
    // The caller's cancellation (a shutdown race, an abort) is handed to the wait; the timer is
    // cancelled below however the wait ends.
    boost::asio::cancellation_state state = co_await boost::asio::this_coro::cancellation_state;
    auto caller = state.slot();
    if (caller.is_connected())
        caller.assign([race](boost::asio::cancellation_type type) { race->wait_cancel.emit(type); });
    std::optional<T> out;
    std::exception_ptr failure;
    try {
        auto wait_slot = race->wait_cancel.slot();
        auto waited = boost::asio::co_spawn(ex, std::move(wait),
                                            boost::asio::bind_cancellation_slot(wait_slot, boost::asio::use_awaitable));
        out.emplace(co_await std::move(waited));
    } catch (...) {
        failure = std::current_exception();
    }
    if (caller.is_connected()) caller.clear();
    if (!race->settled.exchange(true, std::memory_order_acq_rel))
        race->timer_cancel.emit(boost::asio::cancellation_type::terminal);
    // A value the wait produced in the same instant as the deadline is kept.
    if (out) co_return out;
    if (race->expired.load(std::memory_order_acquire)) co_return std::nullopt;
    std::rethrow_exception(failure);
}

// A handshake datagram as an unstarted node's handshakes read it: `routed` when it is a routed frame
// from the peer itself to this node (id `own`) that took no hop (a started peer answers that way).
struct Received {
    Bytes message;
    SocketAddr source;
    bool routed = false;
};

// Whether a handshake takes a datagram it read (it may keep what it learnt reading it).
using WantsHandshake = std::function<bool(const Received&)>;

// Before start: reads the node's socket until a handshake datagram that `wants` takes arrives or the
// deadline passes. An unstarted node's handshakes read its socket themselves, several at once (two
// accepts, a connect beside them), and its receive pool allows one reader: they take turns through
// the transport's ReadTurns, and each takes what the others parked for it before it reads. nullopt:
// the node started meanwhile and its receive loop reads the socket now; what is left to come comes
// through the loop.
rt::Task<Result<std::optional<Received>, NodeError>> read_handshake(const ConnectContext& ctx, uint64_t deadline_ns,
                                                                    const WantsHandshake& wants);

}  // namespace qel::zere::connect
