#include "zere/connect/handshake_reads.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include "zere/connect/deadline.hpp"
#include "zere/wire/protocol.hpp"
#include "zere/wire/route_header.hpp"
#include "zere/wire/transport.hpp"

namespace qel::zere::connect {

namespace {

// The handshake packet inside a routed frame from the peer itself to `own` (no hop taken), if `d` is one.
std::optional<Bytes> routed_handshake_of(const Datagram& d, uint64_t own) {
    const auto header = relay::RouteHeader::decode(d.data.span());
    if (!header || header->dest != own || header->hops != 0 || d.data.size() < relay::kMinRoutedFrameLen)
        return std::nullopt;
    auto packet =
        QelHeader::parse(d.data.slice(relay::kRouteHeaderLen, d.data.size() - relay::kRouteHeaderLen), d.source);
    if (!packet || !packet->header.is_handshake()) return std::nullopt;
    return std::move(packet->payload);
}

std::optional<Received> handshake_of(const Datagram& d, uint64_t own) {
    if (auto inner = routed_handshake_of(d, own)) return Received{std::move(*inner), d.source, true};
    auto packet = QelHeader::parse(d.data, d.source);
    if (!packet || !packet->header.is_handshake()) return std::nullopt;
    return Received{packet->payload, d.source};
}

// Ends a reader's turn however its read ends.
class HeldTurn {
public:
    explicit HeldTurn(ReadTurns& turns) : turns_(turns) {}
    HeldTurn(const HeldTurn&) = delete;
    HeldTurn& operator=(const HeldTurn&) = delete;
    ~HeldTurn() { turns_.end_turn(); }

private:
    ReadTurns& turns_;
};

rt::Task<void> until_changed(rt::Notified changed) { (void)co_await changed.wait_unless_cancelled(); }

// Waits until the socket has something to read, or the turns change (the receive loop asks for the
// socket): nullopt then.
rt::Task<std::optional<platform::OsResult<void>>> readable_unless_changed(std::shared_ptr<Transport> transport,
                                                                          rt::Notified changed) {
    auto slot = std::make_shared<std::optional<platform::OsResult<void>>>();
    auto ex = co_await boost::asio::this_coro::executor;
    // Named, not temporaries of the spawning expression (see the g++ 12 note in runtime/runtime.hpp).
    rt::Task<void> readable = detail::into_slot(slot, transport->wait_readable());
    rt::Task<void> woken = until_changed(std::move(changed));
    auto [order, readable_ex, woken_ex] =
        co_await boost::asio::experimental::make_parallel_group(
            boost::asio::co_spawn(ex, std::move(readable), boost::asio::deferred),
            boost::asio::co_spawn(ex, std::move(woken), boost::asio::deferred))
            .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
    (void)woken_ex;
    if (readable_ex && order[0] == 0) std::rethrow_exception(readable_ex);
    co_return std::move(*slot);
}

// One turn of reading the socket: what is already waiting is taken without a wait (the datagrams an
// earlier bring-up sent, say), then one wait bounded by the deadline, which the receive loop's asking
// for the socket ends too. A handshake datagram `wants` does not take is parked for the node's other
// handshakes; anything else is dropped (nothing else reads before start). nullopt: nothing taken in
// this turn.
rt::Task<Result<std::optional<Received>, NodeError>> read_turn(const ConnectContext& ctx, uint64_t deadline_ns,
                                                               const WantsHandshake& wants) {
    auto& turns = ctx.transport->read_turns();
    for (;;) {
        auto got = ctx.transport->try_recv();
        if (!got) co_return std::unexpected(NodeError::connection("recv failed: " + got.error().to_string()));
        if (!*got) break;
        auto r = handshake_of(**got, ctx.node_id);
        if (!r) continue;
        if (wants(*r)) co_return std::move(r);
        turns.park(std::move(**got));
    }
    if (ctx.clock->monotonic_ns() >= deadline_ns) co_return std::unexpected(NodeError::connection("handshake timeout"));
    auto changed = turns.changed();
    if (turns.receive_loop_asked()) co_return std::optional<Received>();
    auto ready = co_await wait_until(ctx.clock, deadline_ns, readable_unless_changed(ctx.transport, changed));
    if (!ready) co_return std::unexpected(NodeError::connection("handshake timeout"));
    if (*ready && !**ready)
        co_return std::unexpected(NodeError::connection("recv failed: " + (*ready)->error().to_string()));
    co_return std::optional<Received>();
}

}  // namespace

rt::Task<Result<std::optional<Received>, NodeError>> read_handshake(const ConnectContext& ctx, uint64_t deadline_ns,
                                                                    const WantsHandshake& wants) {
    auto& turns = ctx.transport->read_turns();
    std::optional<Received> found;
    const auto parked = [&](const Datagram& d) {
        auto r = handshake_of(d, ctx.node_id);
        if (!r || !wants(*r)) return false;
        found = std::move(r);
        return true;
    };
    for (;;) {
        auto changed = turns.changed();
        if (turns.take(parked)) co_return std::move(found);
        if (turns.receive_loop_asked()) co_return std::optional<Received>();
        if (turns.try_take_turn()) {
            HeldTurn held(turns);
            auto got = co_await read_turn(ctx, deadline_ns, wants);
            if (!got) co_return std::unexpected(got.error());
            if (*got) co_return std::move(*got);
            continue;
        }
        if (ctx.clock->monotonic_ns() >= deadline_ns)
            co_return std::unexpected(NodeError::connection("handshake timeout"));
        auto woke = co_await wait_until(ctx.clock, deadline_ns, changed.wait_unless_cancelled());
        if (!woke) co_return std::unexpected(NodeError::connection("handshake timeout"));
        // A wait the deadline or the caller ended reads as no change.
        if (!*woke) {
            auto state = co_await boost::asio::this_coro::cancellation_state;
            if (state.cancelled() != boost::asio::cancellation_type::none)
                co_return std::unexpected(NodeError::connection("handshake cancelled"));
        }
    }
}

}  // namespace qel::zere::connect
