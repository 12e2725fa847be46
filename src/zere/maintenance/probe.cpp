#include "zere/maintenance/probe.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/saturating.hpp"
#include "runtime/sync.hpp"
#include "zere/peers/install.hpp"
#include "zere/peers/liveness.hpp"
#include "zere/peers/path_moves.hpp"
#include "zere/wire/heartbeat.hpp"
#include "zere/wire/outbound.hpp"

namespace qel::zere::maintenance {

namespace {

struct Probed {
    uint64_t peer = 0;
    SocketAddr addr;
    std::shared_ptr<Session> session;
};

// The end of the quiet while `peer` is allowed on `session_id` (0: none).
uint64_t quiet_until(const ProbeParts& parts, uint64_t peer, uint64_t session_id) {
    if (!parts.liveness) return 0;
    return parts.liveness->entries()
        .with(peer,
              [&](const peers::PeerLivenessEntry& e) { return e.session_id == session_id ? e.quiet_until_ns : 0; })
        .value_or(0);
}

}  // namespace

rt::Task<void> probe_turn(const ProbeParts& parts, ProbeTable& table) {
    auto& board = *parts.peers->peer_lives;
    const std::vector<uint64_t> waited = board.waited_on();
    const uint64_t now = parts.clock->monotonic_ns();
    // A peer first seen after a turn that found nobody waiting counts as silent since that turn: the
    // wait began after it, and the probe's sleep since must not lengthen the time to a failure.
    const uint64_t first_heard = table.idle && table.last_turn_ns != 0 ? table.last_turn_ns : now;
    // A turn due a tick after the last that came much later: this node was stalled, not its peers silent.
    const uint64_t due = saturating_add(table.last_turn_ns, kProbeTick_ns);
    const uint64_t stalled =
        !table.idle && table.last_turn_ns != 0 && now > saturating_add(due, kProbeStall_ns) ? now - due : 0;
    table.idle = waited.empty();
    table.last_turn_ns = now;
    if (waited.empty()) {
        table.peers.clear();
        co_return;
    }
    std::unordered_map<uint64_t, ProbeState> kept;
    std::vector<Probed> to_probe;
    for (const uint64_t peer : waited) {
        // A wait begun on a peer the node already holds for failed ends within a turn.
        // (A failed peer heard again leaves the board from the receive path, the maintenance pass or a
        // new session.)
        if (board.remind(peer)) continue;
        std::shared_ptr<Session> session;
        SocketAddr addr;
        bool proves_id = false;
        parts.peers->peers->with(peer, [&](const peers::PeerInfo& info) {
            session = info.session;
            addr = peers::path_addr(info.path);
            proves_id = info.proves_id();
        });
        // No session: the connect layer and the call's own errors speak for the peer.
        if (!session || !session->active()) continue;
        auto found = table.peers.find(peer);
        ProbeState st;
        const uint64_t accepted = session->packets_accepted();
        if (found == table.peers.end() || found->second.session_id != session->session_id()) {
            st.session_id = session->session_id();
            st.accepted = accepted;
            st.heard_ns = found == table.peers.end() ? first_heard : now;
            // A session installed since then was silent only from its installation: nothing could come
            // on it before.
            st.heard_ns = std::max(st.heard_ns, std::min(session->installed_at_ns(), now));
        } else {
            st = found->second;
            if (stalled != 0) {
                st.heard_ns = std::min(saturating_add(st.heard_ns, stalled), now);
                if (st.probing_since_ns != 0)
                    st.probing_since_ns = std::min(saturating_add(st.probing_since_ns, stalled), now);
            }
        }
        if (accepted != st.accepted) {
            st.accepted = accepted;
            st.heard_ns = now;
            st.probing_since_ns = 0;
            st.probes = 0;
            board.heard_on(peer, st.session_id, proves_id);
        } else if (quiet_until(parts, peer, st.session_id) > now) {
            // Allowed to be quiet on this session for a while: its silence counts from the while's end.
            st.heard_ns = now;
            st.probing_since_ns = 0;
            st.probes = 0;
        }
        if (now - st.heard_ns >= kProbeQuiet_ns) {
            if (st.probing_since_ns == 0) st.probing_since_ns = now;
            // Told every turn it probes (cheap: only peers under probe): a suspicion that traffic from
            // before it ended is made again.
            board.suspect(peer, st.session_id, now);
            if (st.probes >= kProbeMinimum && now - st.probing_since_ns >= kProbeBound_ns) {
                const uint64_t silent_ms = (now - st.heard_ns) / 1'000'000;
                // The silence began with the session's last packet, which may be long before this probe
                // began to count (a wait begun on a peer already silent): what came of the peer since,
                // another way, is not what fell silent.
                const uint64_t last_packet = session->heard_at_ns();
                const uint64_t silent_since = last_packet != 0 && last_packet < st.heard_ns ? last_packet : st.heard_ns;
                (void)board.fail(peer, st.session_id,
                                 fmt::format("no authenticated answer to {} liveness probes; nothing heard for {} ms",
                                             st.probes, silent_ms),
                                 now, peers::wall_at(parts.clock->wall_ns(), now, silent_since),
                                 peers::peer_proven(*parts.peers, peer));
                // Its probes stop going to an address it only roamed to.
                (void)peers::return_to_handshake_address(*parts.peers, peer);
                continue;  // failed: forgotten; a new wait on the peer fails at once
            }
            ++st.probes;
            to_probe.push_back(Probed{peer, addr, session});
        }
        kept.emplace(peer, st);
    }
    table.peers = std::move(kept);
    for (auto& p : to_probe) {
        Bytes hb = build_heartbeat(p.session->pool());
        Bytes datagram = relay::outbound(*p.session, std::move(hb));
        p.session->set_last_send_ns(parts.clock->wall_ns());
        // Named, not a temporary of the co_await expression (see the g++ 12 note in runtime/runtime.hpp).
        auto send = parts.transport->send_to(std::move(datagram), p.addr);
        (void)co_await std::move(send);
    }
}

rt::Task<void> probe_loop(ProbeParts parts) {
    const std::shared_ptr<peers::PeerLives> board = parts.peers->peer_lives;
    const rt::Notify woken;
    board->set_probe_waker([woken] { woken.notify_one(); });
    ProbeTable table;
    // A wait begun before the first turn counts the peer silent since the start, as after any sleep.
    table.last_turn_ns = parts.clock->monotonic_ns();
    uint64_t next = saturating_add(table.last_turn_ns, kProbeTick_ns);
    for (;;) {
        if (table.idle) {
            // Nobody waited at the last turn: asleep until a wait begins, then a turn at once.
            if (board->probe_sleeps()) {
                auto wait = woken.wait();
                if (!co_await parts.shutdown.race_void(std::move(wait))) co_return;
                board->probe_awake();
            }
        } else {
            auto sleep = parts.shutdown.sleep_until(*parts.clock, next);
            if (!co_await std::move(sleep)) co_return;
        }
        auto turn = probe_turn(parts, table);
        if (!co_await parts.shutdown.race_void(std::move(turn))) co_return;
        next = saturating_add(parts.clock->monotonic_ns(), kProbeTick_ns);
    }
}

}  // namespace qel::zere::maintenance
