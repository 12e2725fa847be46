#include "zere/maintenance/maintenance.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/saturating.hpp"
#include "zere/node/proximity_graph.hpp"
#include "zere/peers/install.hpp"
#include "zere/peers/path_moves.hpp"
#include "zere/peers/session_trace.hpp"
#include "zere/wire/heartbeat.hpp"
#include "zere/wire/outbound.hpp"

namespace qel::zere::maintenance {

namespace {

uint64_t elapsed(uint64_t now, uint64_t then) noexcept { return now > then ? now - then : 0; }

bool zero_key(const std::array<uint8_t, 32>& key) noexcept {
    return std::all_of(key.begin(), key.end(), [](uint8_t b) { return b == 0; });
}

std::optional<std::array<uint8_t, 32>> announced_key_of(const MaintenanceParts& parts, uint64_t node) {
    if (!parts.announced_key) return std::nullopt;
    auto key = parts.announced_key(node);
    if (key && zero_key(*key)) return std::nullopt;
    return key;
}

// Before the failure takes `node`'s announcements out of the index: the key of a peer whose session
// this node answered, kept for its eviction.
void keep_announced_key(const MaintenanceParts& parts, MaintenanceState& state, uint64_t node) {
    const bool answered =
        parts.peers->peers->with(node, [](const peers::PeerInfo& p) { return !p.proves_id(); }).value_or(false);
    if (!answered) return;
    if (auto key = announced_key_of(parts, node)) state.announced_keys.insert_or_assign(node, *key);
}

// The silent peers of dialled sessions whose signed announcement names another key: each is handed to
// `on_new_key` with its session's address and key.
void dial_new_keys(const MaintenanceParts& parts, const MaintenanceState& state) {
    if (!parts.on_new_key || !parts.announced_key) return;
    for (const uint64_t node : state.silent_dialled) {
        std::optional<EvictedPeer> peer;
        parts.peers->peers->with(node, [&](const peers::PeerInfo& p) {
            if (p.session && p.proves_id())
                peer = EvictedPeer{node, p.handshake_addr.value_or(peers::path_addr(p.path)), p.static_key};
        });
        if (!peer) continue;
        const auto announced = announced_key_of(parts, node);
        if (announced && *announced != peer->static_key) parts.on_new_key(*peer);
    }
}

// The key an evicted peer of an answered session is dialled with: the one kept at its failure, or one
// its signed announcement names now (it was announced again through another node since).
void give_announced_key(const MaintenanceParts& parts, MaintenanceState& state, EvictedPeer& evicted) {
    auto kept = state.announced_keys.find(evicted.node_id);
    if (kept != state.announced_keys.end()) {
        evicted.static_key = kept->second;
        state.announced_keys.erase(kept);
    }
    if (auto now = announced_key_of(parts, evicted.node_id)) evicted.static_key = *now;
}

template <class T>
bool install_once(std::atomic<std::shared_ptr<const T>>& cell, T value) {
    std::shared_ptr<const T> expected;
    return cell.compare_exchange_strong(expected, std::make_shared<const T>(std::move(value)),
                                        std::memory_order_acq_rel);
}

}  // namespace

// ---- registration points -------------------------------------------------------------------------

bool MaintenanceHooks::install_stream_sweep(StreamSweep sweep) { return install_once(stream_sweep_, std::move(sweep)); }

bool MaintenanceHooks::install_sensing_upkeep(SensingUpkeep upkeep) {
    return install_once(sensing_upkeep_, std::move(upkeep));
}

// ---- liveness ------------------------------------------------------------------------------------

namespace {

// The check at `now_ns`: at a pass (`last_check_ns` given) each peer unheard since the previous pass
// misses once more, suspicions are told and the long-failed are listed for eviction; at a verdict
// between passes only the failures that came due are made.
LivenessCheck check_entries(peers::PeerLiveness& liveness, std::optional<uint64_t> last_check_ns, uint64_t now_ns) {
    const auto& s = liveness.settings();
    const uint64_t failure_ns = s.failure_timeout.as_nanos_saturating();
    const uint64_t eviction_ns = s.eviction_timeout.as_nanos_saturating();
    LivenessCheck out;
    std::vector<std::pair<uint64_t, uint64_t>> suspected;  // node, session
    liveness.entries().retain([&](const uint64_t& node, peers::PeerLivenessEntry& e) {
        // A peer allowed a quiet while (a session this node just dialled) is silent only from its end.
        const uint64_t heard = std::max(e.last_heard_ns, e.quiet_until_ns);
        if (last_check_ns && heard < *last_check_ns && e.misses < UINT32_MAX) ++e.misses;
        const uint64_t silence = elapsed(now_ns, heard);
        if (last_check_ns && !e.withdrawn && e.misses >= s.suspect_misses) suspected.emplace_back(node, e.session_id);
        if (!e.withdrawn && e.misses >= s.failure_misses && silence >= failure_ns) {
            e.withdrawn = true;
            e.generation = liveness.next_generation();
            out.failed.push_back(peers::PeerLivenessEvent{e.addr, node, e.session_id, e.generation, false});
        }
        if (!e.withdrawn && e.misses >= s.failure_misses) {
            // Its verdict is due at its session time-out. Misses change only at passes, so a peer short
            // of them now cannot fail before the next pass, which looks again: a peer that talks never
            // makes the loop wake between its passes.
            const uint64_t due = saturating_add(heard, failure_ns);
            if (due > now_ns && due != UINT64_MAX) out.next_verdict_ns = std::min(out.next_verdict_ns, due);
        }
        if (last_check_ns && e.withdrawn && silence >= eviction_ns) out.evict.push_back(node);
        return true;  // a failed entry stays until its peer is evicted
    });
    // Told to the peers' record outside the table's locks; the failures are told by the caller, with
    // their causes.
    for (const auto& [node, session] : suspected) liveness.states().suspect(node, session, now_ns);
    return out;
}

}  // namespace

LivenessCheck check_liveness(peers::PeerLiveness& liveness, uint64_t last_check_ns, uint64_t now_ns) {
    return check_entries(liveness, last_check_ns, now_ns);
}

LivenessCheck check_verdicts(peers::PeerLiveness& liveness, uint64_t now_ns) {
    return check_entries(liveness, std::nullopt, now_ns);
}

// ---- eviction ------------------------------------------------------------------------------------

std::optional<EvictedPeer> evict_peer(const MaintenanceParts& parts, uint64_t node_id, uint64_t now_ns) {
    auto& peers = *parts.peers;
    const uint64_t eviction_ns = parts.liveness->settings().eviction_timeout.as_nanos_saturating();
    std::optional<uint64_t> generation;
    EvictedPeer evicted;
    evicted.node_id = node_id;
    {
        // Serialised with session installation, so a handshake that brings the peer back either
        // finishes before (and the entry is no longer failed) or installs after the eviction.
        std::lock_guard view(peers.peer_view->lock());
        std::lock_guard stripe(peers.install_stripes->stripe(node_id));
        const bool dead = parts.liveness->entries()
                              .with(
                                  node_id,
                                  [&](const peers::PeerLivenessEntry& e) {
            return e.withdrawn && elapsed(now_ns, e.last_heard_ns) >= eviction_ns;
                                  })
            .value_or(false);
        if (!dead) return std::nullopt;
        // The entry goes with the peer (a later handshake makes a fresh one); left behind, entries of
        // evicted peers would pile up for ever.
        parts.liveness->forget_failed(node_id);
        auto removed = peers::remove_peer_locked(peers, parts.departures.get(), node_id, generation);
        if (!removed.info && !removed.addr) return std::nullopt;
        peers::session_trace("evict peer={:x} sid={:x}", node_id, removed.info ? removed.info->session_id() : 0);
        if (removed.addr) evicted.addr = *removed.addr;
        if (removed.info) {
            // Where its handshake completed: an address the session only roamed to is any key holder's
            // to name, and an hour of re-dials would go there.
            evicted.addr = removed.info->handshake_addr.value_or(peers::path_addr(removed.info->path));
            evicted.static_key = removed.info->static_key;
        }
    }
    peers::publish_peer_view(peers, generation);
    // The record keeps the failure's cause (a new call still fails at once) and tells the waits that
    // end when a peer leaves the tables.
    peers.peer_lives->evicted(node_id);
    return evicted;
}

// ---- the loop ------------------------------------------------------------------------------------

namespace {

// A session this node answered that has carried nothing yet, installed (or last heard) less than the
// handshake time-out ago: its initiator's proof may still be on its way (a slow link takes longer than
// the eviction time-out for it). Evicted now, the session would be gone at this end only, and the
// initiator's every re-dial would meet the same end.
bool awaiting_proof(const MaintenanceParts& parts, uint64_t node, uint64_t now_ns) {
    const bool unheard = parts.peers->peers
                             ->with(
                                 node,
                                 [](const peers::PeerInfo& p) {
        return p.session && !p.proves_id() && p.session->packets_accepted() == 0 && p.session->heard_at_ns() == 0;
                                 })
        .value_or(false);
    if (!unheard) return false;
    const uint64_t window = parts.handshake_timeout.as_nanos_saturating();
    return parts.liveness->entries()
        .with(node, [&](const peers::PeerLivenessEntry& e) { return elapsed(now_ns, e.last_heard_ns) < window; })
        .value_or(false);
}

rt::Task<void> send_heartbeats(const MaintenanceParts& parts) {
    std::vector<std::pair<SocketAddr, std::shared_ptr<Session>>> targets;
    parts.peers->peers->for_each([&](const uint64_t&, const peers::PeerInfo& p) {
        if (p.session) targets.emplace_back(peers::path_addr(p.path), p.session);
    });
    for (auto& [addr, session] : targets) {
        Bytes hb = build_heartbeat(session->pool());
        // A send the socket refuses is not retried: the next interval sends the next heartbeat. Named, not a temporary
        // of the co_await expression (see the g++ 12 note in runtime/runtime.hpp).
        Bytes datagram = relay::outbound(*session, std::move(hb));
        // Recorded so that the peer's answer to a probe sees this node as heard lately.
        session->set_last_send_ns(parts.clock->wall_ns());
        (void)co_await parts.transport->send_to(std::move(datagram), addr);
    }
}

void expire(const MaintenanceParts& parts, uint64_t now_ns) {
    if (parts.route_max_age_ns == UINT64_MAX) return;
    const auto cap = static_cast<uint64_t>(std::chrono::nanoseconds::max().count());
    parts.routing_table->expire_routes(
        std::chrono::nanoseconds(static_cast<int64_t>(std::min(parts.route_max_age_ns, cap))));
    parts.peers->proximity_graph->expire(now_ns, parts.route_max_age_ns);
}

}  // namespace

void refresh_from_traffic(const MaintenanceParts& parts, MaintenanceState& state, uint64_t now_ns) {
    struct Seen {
        uint64_t node = 0;
        SocketAddr addr;
        uint64_t session_id = 0;
        uint64_t accepted = 0;
        uint64_t heard_at_ns = 0;
        bool proves_id = false;
    };
    std::vector<Seen> seen;
    parts.peers->peers->for_each([&](const uint64_t& id, const peers::PeerInfo& p) {
        if (!p.session) return;
        // The count first: an instant read after it is at least as new as the packets it counts, once stored.
        const uint64_t accepted = p.session->packets_accepted();
        seen.push_back(Seen{id, peers::path_addr(p.path), p.session->session_id(), accepted, p.session->heard_at_ns(),
                            p.proves_id()});
    });
    std::unordered_map<uint64_t, MaintenanceState::Traffic> next;
    next.reserve(seen.size());
    state.silent_dialled.clear();
    for (const Seen& s : seen) {
        auto before = state.traffic.find(s.node);
        const bool grew = before == state.traffic.end() || before->second.session_id != s.session_id
                              ? s.accepted > 0
                              : s.accepted != before->second.accepted;
        next.emplace(s.node, MaintenanceState::Traffic{s.session_id, s.accepted});
        if (!grew && s.proves_id) state.silent_dialled.push_back(s.node);
        if (!grew) continue;
        // Counted since the previous pass, so taken after it: an older instant is one whose store has
        // not come yet, and the pass's own reading stands in for it (later, never earlier).
        const bool stamped = s.heard_at_ns >= state.last_check_ns && s.heard_at_ns <= now_ns;
        (void)parts.liveness->record_heard(s.node, s.addr, s.session_id, stamped ? s.heard_at_ns : now_ns);
        // The packets came at some time since the previous pass: a failure made since may be newer.
        parts.peers->peer_lives->heard_since(s.node, state.last_check_ns, s.session_id, s.proves_id);
    }
    state.traffic = std::move(next);
}

namespace {

// Tells the failure board and then the failure hook of each peer the check failed; the liveness
// table is released by then, so the hook may use it.
void report_failures(const MaintenanceParts& parts, MaintenanceState& state,
                     const std::vector<peers::PeerLivenessEvent>& failed, uint64_t now) {
    for (const auto& event : failed) {
        uint64_t heard_ns = now;
        parts.liveness->entries().with(event.node_id,
                                       [&](const peers::PeerLivenessEntry& e) { heard_ns = e.last_heard_ns; });
        // Asked before the failure hook takes the peer's binding and its announcements.
        const bool proven = peers::peer_proven(*parts.peers, event.node_id);
        keep_announced_key(parts, state, event.node_id);
        // A path that roamed to an address nothing answers from goes back to where the handshake
        // completed: the heartbeats sent until the eviction go there, not to whoever was named.
        (void)peers::return_to_handshake_address(*parts.peers, event.node_id);
        // The record first: the hook's clean-up (the index entries it takes, the departure notice it
        // sends) reads from it since when the peer was silent, and takes only what came before that.
        (void)parts.peers->peer_lives->fail(
            event.node_id, event.session_id,
            fmt::format("nothing heard for {} ms (session time-out)", elapsed(now, heard_ns) / 1'000'000), now,
            peers::wall_at(parts.clock->wall_ns(), now, heard_ns), proven);
        parts.liveness->notify(event);
    }
}

// Each entry of a peer with a session takes the instant the session last heard it, when that is newer:
// between passes only heartbeats stamp the entries, the other packets wait for the pass's count.
void stamp_from_sessions(const MaintenanceParts& parts) {
    struct Heard {
        uint64_t node = 0;
        SocketAddr addr;
        uint64_t session_id = 0;
        uint64_t at_ns = 0;
    };
    std::vector<Heard> heard;
    parts.peers->peers->for_each([&](const uint64_t& id, const peers::PeerInfo& p) {
        if (!p.session) return;
        if (const uint64_t at = p.session->heard_at_ns(); at != 0)
            heard.push_back(Heard{id, peers::path_addr(p.path), p.session->session_id(), at});
    });
    for (const Heard& h : heard) {
        bool newer = false;
        parts.liveness->entries().with(h.node, [&](const peers::PeerLivenessEntry& e) {
            newer = e.session_id == h.session_id && h.at_ns > e.last_heard_ns;
        });
        if (newer) (void)parts.liveness->record_heard(h.node, h.addr, h.session_id, h.at_ns);
    }
}

}  // namespace

void verdict_turn(const MaintenanceParts& parts, MaintenanceState& state) {
    const uint64_t now = parts.clock->monotonic_ns();
    stamp_from_sessions(parts);
    auto check = check_verdicts(*parts.liveness, now);
    state.next_verdict_ns = check.next_verdict_ns;
    report_failures(parts, state, check.failed, now);
}

rt::Task<void> maintenance_pass(const MaintenanceParts& parts, MaintenanceState& state) {
    co_await send_heartbeats(parts);

    const uint64_t now = parts.clock->monotonic_ns();
    refresh_from_traffic(parts, state, now);
    auto check = check_liveness(*parts.liveness, state.last_check_ns, now);
    state.last_check_ns = now;
    state.next_verdict_ns = check.next_verdict_ns;
    report_failures(parts, state, check.failed, now);
    for (uint64_t node : check.evict) {
        if (awaiting_proof(parts, node, now)) continue;
        auto evicted = evict_peer(parts, node, now);
        if (evicted && zero_key(evicted->static_key)) give_announced_key(parts, state, *evicted);
        if (evicted && parts.on_evicted) parts.on_evicted(*evicted);
    }
    // Keys of peers heard again (or gone another way) are not needed any more.
    std::erase_if(state.announced_keys, [&](const auto& kept) {
        return !parts.liveness->entries()
                    .with(kept.first, [](const peers::PeerLivenessEntry& e) { return e.withdrawn; })
                    .value_or(false);
    });

    dial_new_keys(parts, state);

    if (parts.send_own_pingwave) {
        // Half a heartbeat of slack: passes wake a little after their instants, by varying amounts,
        // and a period of five heartbeats must not come out as six.
        const uint64_t period = parts.own_pingwave_period.as_nanos_saturating();
        const uint64_t slack = parts.heartbeat_interval.as_nanos_saturating() / 2;
        if (!state.last_pingwave_ns || now < *state.last_pingwave_ns ||
            now - *state.last_pingwave_ns >= (period > slack ? period - slack : 0)) {
            state.last_pingwave_ns = now;
            co_await parts.send_own_pingwave();
        }
    }

    expire(parts, now);

    if (parts.hooks) {
        if (auto sweep = parts.hooks->stream_sweep(); sweep && *sweep) {
            std::vector<std::shared_ptr<Session>> sessions;
            parts.peers->peers->for_each([&](const uint64_t&, const peers::PeerInfo& p) {
                if (p.session) sessions.push_back(p.session);
            });
            (*sweep)(sessions, parts.stream_idle_timeout.as_nanos_saturating(), parts.stream_limit);
        }
        if (auto upkeep = parts.hooks->sensing_upkeep(); upkeep && *upkeep) (*upkeep)(now);
    }
}

Duration own_pingwave_period(Duration heartbeat_interval, Duration session_timeout) {
    const Duration ceiling = std::min(Duration::from_secs(5), session_timeout);
    return std::max(heartbeat_interval, ceiling);
}

rt::Task<void> heartbeat_loop(MaintenanceParts parts) {
    const auto period = node::effective_period_ns(parts.heartbeat_interval);
    if (!period) co_return;
    MaintenanceState state;
    state.last_check_ns = parts.clock->monotonic_ns();
    uint64_t next_pass = saturating_add(state.last_check_ns, *period);
    for (;;) {
        // A verdict due before the pass is made at its instant, not at the pass after it.
        const uint64_t wake = std::min(next_pass, state.next_verdict_ns);
        // Named, not a temporary of the co_await expression (see the g++ 12 note in runtime/runtime.hpp).
        auto sleep = parts.shutdown.sleep_until(*parts.clock, wake);
        if (!co_await std::move(sleep)) co_return;
        if (parts.clock->monotonic_ns() < next_pass) {
            verdict_turn(parts, state);
            continue;
        }
        auto pass = maintenance_pass(parts, state);
        if (!co_await parts.shutdown.race_void(std::move(pass))) co_return;
        const uint64_t now = parts.clock->monotonic_ns();
        next_pass = saturating_add(next_pass, *period);
        if (next_pass <= now) next_pass = saturating_add(now, *period);  // overrun passes are skipped
    }
}

}  // namespace qel::zere::maintenance
