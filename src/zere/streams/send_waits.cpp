// The waits of the send path: for room on a stream (credit, the reliable window, the scheduler's
// queue), for its pacing, and their end at the node's failure of the peer.
#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detail/throw_error.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zere/streams/pacing.hpp"
#include "zere/streams/send.hpp"
#include "zere/streams/send_call.hpp"

namespace qel::zere::streams {

namespace sending {

std::shared_ptr<const peers::PeerLives> failure_board(const StreamSendContext& ctx) {
    return ctx.peers && ctx.ends_at_peer_failure ? ctx.peers->peer_lives : nullptr;
}

namespace {

// True when an attempt on `h` refused for room may pass now: the stream's credit covers `cost` (the
// refused packet's) and a reliable stream's window takes one more packet. Also true when there is
// nothing left to wait for (the session stopped, the incarnation is gone, the node failed the peer):
// the next look then fails at once.
bool room_for(Session& session, const StreamHandle& h, uint32_t cost, const peers::PeerLives* board) {
    if (!session.active()) return true;
    if (board && board->failure_of(h.peer_node_id)) return true;
    auto s = session.streams().get(h.stream_id);
    if (!s || s->ordinal != h.ordinal) return true;
    if (s->awaiting_peer_close.load(std::memory_order_acquire)) return false;
    if (s->tx_window != 0 && s->tx_credit_remaining.load(std::memory_order_acquire) < cost) return false;
    if (ReliableStream* r = reliable_mode(*s)) {
        std::lock_guard lock(s->mutex);
        return r->can_send();
    }
    return true;
}

}  // namespace

rt::Task<void> sleep_until_room(std::shared_ptr<rt::NodeClock> clock, uint64_t until_ns,
                                std::shared_ptr<Session> session, StreamHandle h, uint32_t cost, rt::Notified room,
                                std::shared_ptr<const peers::PeerLives> board) {
    std::optional<rt::Notified> next(std::move(room));
    for (;;) {
        rt::Notified notice = std::move(*next);
        const bool woken = co_await sleep_until_or(clock, until_ns, std::move(notice));
        if (!woken) break;
        // Registered before the look, so that room made right after it still ends the sleep.
        next.emplace(session->streams().send_room().notified());
        if (room_for(*session, h, cost, board.get())) break;
    }
}

rt::Task<SendResult> wait_for_room_step(const StreamSendContext& ctx, const std::shared_ptr<Session>& session,
                                        const StreamHandle& h, uint32_t cost, uint64_t deadline_ns,
                                        const CallState& call, std::chrono::milliseconds& delay, rt::Notified room) {
    const uint64_t now = ctx.clock->monotonic_ns();
    if (now >= deadline_ns) {
        const bool call_bound = call.deadline_text && deadline_ns >= call.not_after_ns;
        co_return fail(StreamSendError::transport(call_bound ? *call.deadline_text : std::string(kCreditStalled)));
    }
    const uint64_t until = std::min(rt::NodeClock::deadline_after(now, delay), deadline_ns);
    co_await sleep_until_room(ctx.clock, until, session, h, cost, std::move(room), failure_board(ctx));
    delay = std::min(delay * 2, kMaxBackoff);
    co_return SendResult{};
}

rt::Task<SendResult> wait_for_queue_step(const std::shared_ptr<rt::NodeClock>& clock, uint64_t deadline_ns,
                                         const CallState& call, std::chrono::milliseconds& delay, rt::Notified notice) {
    if (clock->monotonic_ns() >= deadline_ns) {
        const bool call_bound = call.deadline_text && deadline_ns >= call.not_after_ns;
        co_return fail(StreamSendError::transport(call_bound ? *call.deadline_text : std::string(kCreditStalled)));
    }
    co_await sleep_or_room(clock, delay, std::move(notice));
    delay = std::min(delay * 2, kMaxBackoff);
    co_return SendResult{};
}

}  // namespace sending

rt::Task<bool> sleep_until_or(std::shared_ptr<rt::NodeClock> clock, uint64_t deadline_ns, rt::Notified notice) {
    auto ex = co_await boost::asio::this_coro::executor;
    // Both sides end through their values when they lose (nothing thrown); only a cancellation of
    // this task itself still ends it by throwing.
    auto sleep = clock->sleep_until_unless_cancelled(deadline_ns);
    auto wait = notice.wait_unless_cancelled();
    auto [order, sleep_ex, slept, notice_ex, woken] =
        co_await boost::asio::experimental::make_parallel_group(
            boost::asio::co_spawn(ex, std::move(sleep), boost::asio::deferred),
            boost::asio::co_spawn(ex, std::move(wait), boost::asio::deferred))
            .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
    if (order[0] == 0 && sleep_ex) std::rethrow_exception(sleep_ex);
    if (!(order[0] == 0 ? slept : (!notice_ex && woken)))
        boost::asio::detail::throw_error(boost::asio::error::operation_aborted, "co_await");
    co_return order[0] == 1;
}

rt::Task<void> sleep_or_room(std::shared_ptr<rt::NodeClock> clock, std::chrono::milliseconds delay, rt::Notified room) {
    const uint64_t deadline = rt::NodeClock::deadline_after(clock->monotonic_ns(), delay);
    (void)co_await sleep_until_or(std::move(clock), deadline, std::move(room));
}

rt::Task<Result<void, StreamSendError>> wait_for_credit_step(rt::NodeClock& clock, uint64_t deadline_ns,
                                                             std::chrono::milliseconds& delay,
                                                             std::chrono::milliseconds max_delay) {
    if (clock.monotonic_ns() >= deadline_ns) co_return sending::fail(StreamSendError::transport(kCreditStalled));
    co_await clock.sleep(delay);
    delay = std::min(delay * 2, max_delay);
    co_return sending::SendResult{};
}

std::optional<AdapterError> peer_failure(const StreamSendContext& ctx, uint64_t peer) {
    if (!ctx.peers || !ctx.peers->peer_lives || !ctx.ends_at_peer_failure) return std::nullopt;
    return ctx.peers->peer_lives->error_of(peer);
}

void wake_on_peer_failure(const std::shared_ptr<peers::PeersComponent>& peers, std::shared_ptr<const void> owner) {
    if (!peers || !peers->peer_lives || !owner) return;
    // The table, not the component: the board lives in the component and keeps its listeners.
    std::weak_ptr<peers::PeerMap> table = peers->peers;
    peers->peer_lives->listen(owner, [table](const peers::PeerFailureRecord& f) {
        auto live = table.lock();
        if (!live) return;
        auto session = live->with(f.peer, [](const peers::PeerInfo& p) { return p.session; });
        if (session && *session) (*session)->streams().send_room().notify_all();
    });
}

rt::Task<size_t> pace_burst(std::shared_ptr<rt::NodeClock> clock, std::shared_ptr<StreamState> s, BurstBooking booking,
                            std::shared_ptr<Session> session) {
    uint64_t wait = 0;
    size_t burst = Transport::kSendBatch;
    if (!s) co_return burst;
    {
        std::lock_guard lock(s->mutex);
        if (auto* r = sending::reliable_mode(*s); r && r->pacing_rate()) {
            burst = kPacedBurst;
            const uint64_t now = clock->monotonic_ns();
            if (booking == BurstBooking::AfterSend) {
                wait = r->pacing_wait_ns(now);
            } else if (!r->idle()) {
                wait = r->pacing_wait_ns(now);
                r->pacing_sent(now, burst * ReliableStream::kPacingPacketBytes);
            }
        }
    }
    if (wait >= kMinPacingSleepNs) {
        const uint64_t deadline = rt::NodeClock::deadline_after(clock->monotonic_ns(), std::chrono::nanoseconds(wait));
        // Registered before the check, so that a stop between the two still ends the sleep.
        rt::Notified stop = session->stopped().notified();
        if (session->active()) (void)co_await sleep_until_or(clock, deadline, std::move(stop));
    }
    co_return burst;
}

}  // namespace qel::zere::streams
