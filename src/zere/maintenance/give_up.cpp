#include "zere/maintenance/give_up.hpp"

#include <algorithm>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "zere/maintenance/probe.hpp"
#include "zere/peers/install.hpp"
#include "zere/peers/peer_lives.hpp"
#include "zere/peers/session_trace.hpp"
#include "zere/wire/reliability.hpp"
#include "zere/wire/session.hpp"

namespace qel::zere::maintenance {

uint64_t give_up_alive_bound_ns(node::Duration heartbeat_interval) {
    const auto silence = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(ReliableStream::kDefaultGiveUpSilence).count());
    const uint64_t hb = heartbeat_interval.as_nanos_saturating();
    const uint64_t two_intervals = hb > UINT64_MAX / 2 ? UINT64_MAX : 2 * hb;
    return std::min(silence, std::max(kProbeQuiet_ns + kProbeBound_ns, two_intervals));
}

bool fail_on_stream_give_up(const peers::PeersComponent& tables, peers::PeerLives& board, const peers::StreamGiveUp& g,
                            rt::NodeClock& clock, uint64_t alive_bound_ns) {
    if (g.side != peers::GaveUpSide::Local) return false;
    // The session the stream lived on (the peer's current one), so that only the peer heard on it
    // again, or proving its id, clears the failure.
    std::shared_ptr<Session> session =
        tables.peers->with(g.peer, [](const peers::PeerInfo& p) { return p.session; }).value_or(nullptr);
    const uint64_t session_id = session ? session->session_id() : 0;
    const uint64_t now = clock.monotonic_ns();
    if (session) {
        // Silence counts from the session's last authenticated packet, or from its installation
        // when none came yet.
        const uint64_t since = std::max(session->heard_at_ns(), session->installed_at_ns());
        const uint64_t silent = now > since ? now - since : 0;
        // Silent through the whole stall of a session whose streams give up sooner: dead all the same.
        const auto stall = session->streams().give_up_silence().count();
        const uint64_t bound = std::min(alive_bound_ns, stall > 0 ? static_cast<uint64_t>(stall) : alive_bound_ns);
        if (since != 0 && silent <= bound) {
            peers::session_trace("give-up-alive peer={:x} sid={:x} heard_ms_ago={} stream={}", g.peer, session_id,
                                 silent / 1'000'000, g.stream_id);
            return false;
        }
    }
    const bool proven = peers::peer_proven(tables, g.peer);
    return board.fail(g.peer, session_id, fmt::format("its reliable stream {} gave up: {}", g.stream_id, g.reason), now,
                      clock.wall_ns(), proven);
}

}  // namespace qel::zere::maintenance
