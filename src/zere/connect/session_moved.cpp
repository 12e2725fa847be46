#include "zere/connect/session_moved.hpp"

#include <array>
#include <chrono>
#include <utility>
#include <vector>

#include "base/le_bytes.hpp"
#include "runtime/node_clock.hpp"
#include "zere/peers/peers.hpp"
#include "zere/peers/session_trace.hpp"
#include "zere/peers/subprotocol_send.hpp"
#include "zere/wire/session.hpp"
#include "zere/wire/transport.hpp"

namespace qel::zere::connect {

Bytes encode_session_moved(uint64_t new_session_id) {
    std::array<uint8_t, kSessionMovedLen> b{};
    le::put64(b.data(), new_session_id);
    return Bytes::copy_from(std::span<const uint8_t>(b));
}

std::optional<uint64_t> decode_session_moved(std::span<const uint8_t> event) noexcept {
    if (event.size() != kSessionMovedLen) return std::nullopt;
    return le::get<uint64_t>(event, 0);
}

std::optional<ReplacedSession> current_session(const ConnectContext& ctx, uint64_t peer) {
    auto held = ctx.install.peers->peers->with(peer, [](const peers::PeerInfo& p) {
        return ReplacedSession{p.session, peers::path_addr(p.path)};
    });
    if (!held || !held->session) return std::nullopt;
    return held;
}

namespace {

// Whether `new_session_id` is still the peer's session here with nothing heard on it yet.
bool still_unheard(const ConnectContext& ctx, uint64_t peer, uint64_t new_session_id) {
    return ctx.install.peers->peers
        ->with(
            peer,
            [&](const peers::PeerInfo& p) {
        return p.session && p.session->session_id() == new_session_id && p.session->packets_accepted() == 0;
            })
        .value_or(false);
}

// The notice sealed on `old`, built outside the coroutine below (see the g++ 12 note in
// runtime/runtime.hpp).
std::optional<Bytes> seal_notice(Session& old, uint64_t new_session_id, uint64_t wall_ns) {
    std::vector<Bytes> events;
    events.push_back(encode_session_moved(new_session_id));
    auto datagram = node::seal_on_session(old, kSessionMovedSubprotocol, events, wall_ns);
    if (!datagram) return std::nullopt;
    return std::move(*datagram);
}

}  // namespace

rt::Task<void> tell_session_moved(ConnectContext ctx, uint64_t peer, ReplacedSession old, uint64_t new_session_id) {
    if (!old.session || old.session->session_id() == new_session_id || !ctx.transport) co_return;
    for (uint32_t sent = 0; sent < session_moved::kSends; ++sent) {
        if (sent > 0) co_await ctx.clock->sleep(std::chrono::nanoseconds(session_moved::kResend_ns));
        if (!still_unheard(ctx, peer, new_session_id)) co_return;
        auto datagram = seal_notice(*old.session, new_session_id, ctx.clock->wall_ns());
        if (!datagram) co_return;
        peers::session_trace("moved-tell self={:x} peer={:x} old={:x} new={:x} n={}", ctx.node_id, peer,
                             old.session->session_id(), new_session_id, sent + 1);
        (void)ctx.transport->try_send_to(*datagram, old.addr);
    }
}

}  // namespace qel::zere::connect
