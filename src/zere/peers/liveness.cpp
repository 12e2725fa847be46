#include "zere/peers/liveness.hpp"

#include <algorithm>
#include <utility>

#include "base/invariant.hpp"
#include "base/saturating.hpp"
#include "zere/identity/node_id.hpp"
#include "zere/peers/entity_binding.hpp"

namespace qel::zere::peers {

// ---- session refresh ----

bool SessionRefresh::install(Burst burst) {
    std::shared_ptr<const Burst> expected;
    auto fresh = std::make_shared<const Burst>(std::move(burst));
    return burst_.compare_exchange_strong(expected, std::move(fresh), std::memory_order_acq_rel);
}

void SessionRefresh::run(uint8_t rounds, bool delayed) {
    (delayed ? delayed_ : immediate_).fetch_add(1, std::memory_order_relaxed);
    if (auto burst = burst_.load(std::memory_order_acquire); burst && *burst) (*burst)(rounds);
}

namespace {

rt::Task<void> delayed_session_refresh(std::shared_ptr<SessionRefreshCell> cell,
                                       std::shared_ptr<SessionRefresh> refresh, std::shared_ptr<rt::NodeClock> clock,
                                       uint64_t deadline_ns) {
    co_await clock->sleep_until(deadline_ns);
    {
        std::lock_guard lock(cell->mutex);
        cell->armed = false;
        cell->last_refresh_ns = clock->monotonic_ns();
    }
    // Whatever the request asked for, the delayed refresh is one round.
    refresh->run(1, true);
}

}  // namespace

void schedule_session_refresh(const std::shared_ptr<SessionRefreshCell>& cell, Duration interval,
                              const std::shared_ptr<SessionRefresh>& refresh,
                              const std::shared_ptr<rt::NodeClock>& clock, const rt::RuntimeHandle& runtime,
                              uint8_t extra_rounds) {
    if (interval.is_max()) return;
    const uint64_t interval_ns = interval.as_nanos_saturating();
    const uint64_t now = clock->monotonic_ns();
    std::unique_lock lock(cell->mutex);
    if (cell->last_refresh_ns) {
        const uint64_t elapsed = now > *cell->last_refresh_ns ? now - *cell->last_refresh_ns : 0;
        if (elapsed < interval_ns) {
            if (cell->armed) return;  // a delayed refresh is already on its way
            cell->armed = true;
            lock.unlock();
            const uint64_t deadline = saturating_add(now, interval_ns - elapsed);
            rt::spawn(runtime, delayed_session_refresh(cell, refresh, clock, deadline)).detach();
            return;
        }
    }
    cell->last_refresh_ns = now;
    lock.unlock();
    refresh->run(extra_rounds == 255 ? 255 : static_cast<uint8_t>(extra_rounds + 1), false);
}

// ---- failure hook ----

namespace {
const PeersComponent& checked(const std::shared_ptr<PeersComponent>& peers) {
    QEL_INVARIANT(peers != nullptr, "peer failure hook needs the peer tables");
    return *peers;
}
}  // namespace

PeerFailureHook::PeerFailureHook(Parts parts)
    : sensing_admission_window_(parts.sensing_admission_window),
      peers_(checked(parts.peers).peers),
      addr_index_(parts.peers->addr_index),
      route_lookup_(parts.peers->route_lookup),
      peer_subnets_(parts.peers->peer_subnets),
      peer_entity_ids_(parts.peers->peer_entity_ids),
      origin_nodes_(parts.peers->origin_nodes),
      proximity_graph_(parts.peers->proximity_graph),
      clock_(std::move(parts.clock)),
      steps_(std::move(parts.steps)),
      own_node_id_(parts.own_node_id),
      sensing_admission_flag_(parts.sensing_admission_flag),
      sensing_send_on_peer_failure_(parts.sensing_send_on_peer_failure) {
    QEL_INVARIANT(clock_ != nullptr, "peer failure hook needs the node clock");
}

void PeerFailureHook::repair_sensing_routes(uint64_t failed) const {
    const uint64_t now = clock_->monotonic_ns();
    std::optional<SocketAddr> noted;
    if (auto route = PeerAddressLookup(peers_)(failed)) noted = route->path_addr;

    if (steps_.sensing_tracked_nodes && steps_.close_sensing_entries) {
        auto nodes = steps_.sensing_tracked_nodes();
        std::sort(nodes.begin(), nodes.end());
        nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
        const auto& table = *route_lookup_->routing_table();
        for (uint64_t w : nodes) {
            bool affected = w == failed;
            if (!affected) {
                if (auto best = table.best_route(w)) {
                    affected = noted && *best == *noted;  // reached only through the failed peer
                } else {
                    affected = !is_live_direct_peer(*peers_, *addr_index_, w);
                }
            }
            if (affected) steps_.close_sensing_entries(w);
        }
    }
    if (steps_.forget_sensing_peer) steps_.forget_sensing_peer(failed, now);
    if (steps_.notify_sensing_change) steps_.notify_sensing_change();
}

std::optional<RetainedBinding> PeerFailureHook::operator()(const PeerLivenessEvent& event) const {
    const uint64_t n = event.node_id;

    if (sensing_admission_flag_) repair_sensing_routes(n);

    // A stale event (newer session, newer liveness generation) leaves the routes alone.
    route_lookup_->refresh_routes(n, event.session_id, event.generation);

    std::vector<PeerRestore> rest;
    auto keep = [&rest](PeerRestore r) {
        if (r) rest.push_back(std::move(r));
    };
    if (steps_.remove_from_channel_rosters) keep(steps_.remove_from_channel_rosters(n));

    const std::optional<uint32_t> subnet = peer_subnets_->erase(n);
    if (steps_.remove_heartbeat_state) steps_.remove_heartbeat_state(n);

    std::optional<EntityId> entity;
    bool taken = false;
    auto take_entity_id = [&]() -> std::optional<EntityId> {
        if (!taken) {
            taken = true;
            entity = peer_entity_ids_->erase(n);
        }
        return entity;
    };
    if (steps_.org_peer_departed) steps_.org_peer_departed(n, take_entity_id);
    take_entity_id();

    bool origin_erased = false;
    if (entity) {
        const uint64_t origin = derive_origin_hash(*entity);
        origin_erased = origin_nodes_->erase_if_match(origin, [n](uint64_t node) { return node == n; }).has_value();
    }

    if (steps_.purge_capabilities) keep(steps_.purge_capabilities(n));
    if (steps_.purge_sensing_maps) steps_.purge_sensing_maps(n);
    if (sensing_send_on_peer_failure_ && steps_.spawn_sensing_send) steps_.spawn_sensing_send(n);

    proximity_graph_->remove_edge(proximity::node_key(own_node_id_), proximity::node_key(n));

    if (steps_.remove_lost_peer_entries) steps_.remove_lost_peer_entries(n);

    // Without the session the binding cannot be handed back to the same peer only.
    if (!entity || event.session_id == 0) return std::nullopt;
    return RetainedBinding{event.session_id, *entity, origin_erased, subnet, std::move(rest)};
}

// ---- recovery hook ----

PeerRecoveryHook::PeerRecoveryHook(Parts parts) : parts_(std::move(parts)) {
    QEL_INVARIANT(parts_.route_lookup && parts_.session_refresh_cell && parts_.session_refresh && parts_.clock,
                  "peer recovery hook needs its route lookup, refresh cell, refresh point and clock");
    QEL_INVARIANT(static_cast<bool>(parts_.runtime), "peer recovery hook needs the node's runtime");
}

void PeerRecoveryHook::operator()(const PeerLivenessEvent& event) const {
    parts_.route_lookup->readmit_peer(event.node_id, event.session_id, event.generation);
    if (event.binding) {
        // An event that a newer failure overtook puts nothing back: the peer is failed again.
        const auto liveness = parts_.route_lookup->liveness_lookup();
        if (!liveness || (*liveness)(event.node_id, event.generation))
            (void)restore_binding(event.node_id, *event.binding);
    }
    schedule_session_refresh(parts_.session_refresh_cell, parts_.session_refresh_interval, parts_.session_refresh,
                             parts_.clock, parts_.runtime);
    if (parts_.sensing_admission_flag && parts_.notify_peer_change) parts_.notify_peer_change();
}

bool PeerRecoveryHook::restore_binding(uint64_t node_id, const RetainedBinding& binding) const {
    if (!parts_.peers) return false;
    PeersComponent& c = *parts_.peers;
    const bool same_session =
        c.peers->with(node_id, [&](const PeerInfo& p) { return p.session_id() == binding.session_id; }).value_or(false);
    if (!same_session) return false;
    const EntityBinding bound =
        restore_peer_entity(*c.peer_entity_ids, *c.origin_nodes, node_id, binding.entity, binding.origin);
    if (bound != EntityBinding::Bound && bound != EntityBinding::AlreadyBound) return false;
    if (binding.subnet) (void)c.peer_subnets->try_emplace(node_id, *binding.subnet);
    for (const PeerRestore& r : binding.rest) r();
    return true;
}

// ---- liveness record ----

PeerLiveness::PeerLiveness(PeerLivenessSettings settings, std::shared_ptr<const PeerFailureHook> failure_hook,
                           std::shared_ptr<const PeerRecoveryHook> recovery_hook, uint64_t created_at_ns,
                           std::shared_ptr<PeerLives> states)
    : settings_(settings),
      failure_hook_(std::move(failure_hook)),
      recovery_hook_(std::move(recovery_hook)),
      states_(states ? std::move(states) : std::make_shared<PeerLives>()),
      created_at_ns_(created_at_ns) {}

bool PeerLiveness::generation_matches(uint64_t node_id, uint64_t generation) const {
    return entries_.with(node_id, [&](const PeerLivenessEntry& e) { return e.generation == generation; })
        .value_or(false);
}

std::optional<PeerLivenessEvent> PeerLiveness::record_heard(uint64_t node_id, const SocketAddr& addr,
                                                            uint64_t session_id, uint64_t now_ns) {
    auto recovered = record_heard_deferred(node_id, addr, session_id, now_ns);
    if (recovered) notify(*recovered);
    return recovered;
}

void PeerLiveness::expect_quiet(uint64_t node_id, uint64_t session_id, uint64_t until_ns) {
    (void)entries_.with_mut(node_id, [&](PeerLivenessEntry& e) {
        if (e.session_id == session_id) e.quiet_until_ns = std::max(e.quiet_until_ns, until_ns);
    });
}

bool PeerLiveness::forget_failed(uint64_t node_id) {
    return entries_.erase_if_match(node_id, [](const PeerLivenessEntry& e) { return e.withdrawn; }).has_value();
}

std::optional<PeerLivenessEvent> PeerLiveness::record_heard_deferred(uint64_t node_id, const SocketAddr& addr,
                                                                     uint64_t session_id, uint64_t now_ns) {
    std::optional<PeerLivenessEvent> recovered;
    bool created = false;
    const bool held_failed = states_->is_failed(node_id);
    entries_.update_or_insert(
        node_id,
        [&] {
        created = true;
        PeerLivenessEntry e;
        e.first_heard_ns = now_ns;
        return e;
        },
        [&](PeerLivenessEntry& e) {
        e.last_heard_ns = std::max(e.last_heard_ns, now_ns);
        e.sightings = created ? 1 : e.sightings + 1;
        e.addr = addr;
        if (session_id != 0 || created) e.session_id = session_id;
        e.misses = 0;
        e.quiet_until_ns = 0;
        // Held for failed, the peer keeps its tables taken (and what the failure took of its binding)
        // until the record lets it go; restore() gives them back then.
        if (e.withdrawn && held_failed) return;
        const bool was_failed = e.withdrawn;
        e.withdrawn = false;
        // Heard on another session than the one the failure saw: the binding is the new session's to make.
        std::optional<RetainedBinding> retained = std::exchange(e.retained, std::nullopt);
        if (retained && retained->session_id != e.session_id) retained.reset();
        if (was_failed) {
            recoveries_.fetch_add(1, std::memory_order_relaxed);
            e.generation = next_generation();
            recovered = PeerLivenessEvent{addr, node_id, e.session_id, e.generation, true, std::move(retained)};
        }
    });
    if (created) entries_created_.fetch_add(1, std::memory_order_relaxed);
    return recovered;
}

void PeerLiveness::withdraw(uint64_t node_id, uint64_t session_id) {
    std::optional<PeerLivenessEvent> event;
    (void)entries_.with_mut(node_id, [&](PeerLivenessEntry& e) {
        if (e.withdrawn) return;
        e.withdrawn = true;
        e.generation = next_generation();
        event = PeerLivenessEvent{e.addr, node_id, session_id != 0 ? session_id : e.session_id, e.generation, false};
    });
    if (event) notify(*event);
}

void PeerLiveness::restore(uint64_t node_id) {
    if (states_->is_failed(node_id)) return;
    std::optional<PeerLivenessEvent> recovered;
    (void)entries_.with_mut(node_id, [&](PeerLivenessEntry& e) {
        if (!e.withdrawn) return;
        e.withdrawn = false;
        e.misses = 0;
        std::optional<RetainedBinding> retained = std::exchange(e.retained, std::nullopt);
        if (retained && retained->session_id != e.session_id) retained.reset();
        recoveries_.fetch_add(1, std::memory_order_relaxed);
        e.generation = next_generation();
        recovered = PeerLivenessEvent{e.addr, node_id, e.session_id, e.generation, true, std::move(retained)};
    });
    if (recovered) notify(*recovered);
}

void PeerLiveness::notify(const PeerLivenessEvent& event) {
    if (event.recovered) {
        if (recovery_hook_) (*recovery_hook_)(event);
    } else if (failure_hook_) {
        if (auto taken = (*failure_hook_)(event)) keep_binding(event, std::move(*taken));
    }
}

void PeerLiveness::keep_binding(const PeerLivenessEvent& event, RetainedBinding binding) {
    bool heard_again = false;
    (void)entries_.with_mut(event.node_id, [&](PeerLivenessEntry& e) {
        if (e.session_id != binding.session_id) return;  // another session now: nothing to keep
        if (!e.withdrawn) {
            heard_again = true;  // its recovery came while the hook ran and found nothing to put back
            return;
        }
        // One failure per generation takes the binding; a later failure that found it gone keeps this one.
        if (!e.retained) e.retained = binding;
    });
    if (heard_again && recovery_hook_) (void)recovery_hook_->restore_binding(event.node_id, binding);
}

std::shared_ptr<PeerLiveness> build_peer_liveness(PeerLivenessSettings settings,
                                                  std::shared_ptr<const PeerFailureHook> failure_hook,
                                                  std::shared_ptr<const PeerRecoveryHook> recovery_hook,
                                                  uint64_t created_at_ns, RouteLookup& route_lookup,
                                                  std::shared_ptr<PeerLives> states) {
    auto liveness = std::make_shared<PeerLiveness>(settings, std::move(failure_hook), std::move(recovery_hook),
                                                   created_at_ns, std::move(states));
    // The record is the one writer of a peer's state: each of its failures takes the peer's tables, and
    // each time it lets a peer go (or a session of the peer is installed) they may come back.
    const std::weak_ptr<PeerLiveness> weak = liveness;
    liveness->states().listen(liveness, [weak](const PeerFailureRecord& f) {
        if (auto l = weak.lock()) l->withdraw(f.peer, f.session_id);
    });
    liveness->states().listen_back(liveness, [weak](uint64_t peer) {
        if (auto l = weak.lock()) l->restore(peer);
    });
    route_lookup.set_liveness_lookup(LivenessLookup(std::weak_ptr<const PeerLiveness>(liveness)));
    return liveness;
}

}  // namespace qel::zere::peers
