#include "zereos/state.hpp"

#include <algorithm>
#include <cmath>

#include "base/invariant.hpp"

namespace qel::zereos {

namespace {

// The stability check: a run of at least `stable_after` since the previous start forgives.
void stability_check(DaemonEntry& d, Instant at) {
    if (!d.last_started) return;
    if (since(at, *d.last_started) >= d.stable_after_ns) {
        d.current_backoff_ns = d.initial_backoff_ns;
        d.failures.clear();
    }
}

uint64_t grown_backoff(const DaemonEntry& d) {
    // In double seconds, as the policy is written: max(current, initial) x multiplier, capped.
    const double cur = static_cast<double>(std::max(d.current_backoff_ns, d.initial_backoff_ns)) / 1e9;
    const double grown =
        std::min(cur * static_cast<double>(d.backoff_multiplier), static_cast<double>(d.max_backoff_ns) / 1e9);
    QEL_INVARIANT(std::isfinite(grown) && grown >= 0.0 && grown < 1.8e10, "back-off out of range");
    const double secs = std::floor(grown);
    const auto nanos = static_cast<uint64_t>(std::llround((grown - secs) * 1e9));
    return static_cast<uint64_t>(secs) * kNsPerSec + std::min<uint64_t>(nanos, kNsPerSec - 1);
}

void record_failure(DaemonEntry& d, Instant t) {
    // Within the first window after the clock's origin every earlier failure still counts (taking t
    // itself as the cutoff there would forget them all, and no crash loop could ever be seen).
    const Instant cutoff = t >= d.failure_window_ns ? t - d.failure_window_ns : 0;
    while (!d.failures.empty() && d.failures.front() < cutoff) d.failures.pop_front();
    d.failures.push_back(t);
    if (d.failures.size() < d.max_failures) {
        d.restart = {RestartState::Kind::BackingOff, add_or_base(t, d.current_backoff_ns)};
        d.current_backoff_ns = grown_backoff(d);
    } else {
        d.restart = {RestartState::Kind::CrashLooping, add_or_base(t, d.crash_loop_cooldown_ns)};
        d.current_backoff_ns = d.initial_backoff_ns;
    }
}

void apply_report(ClusterState& s, const DaemonReport& r) {
    DaemonKey key{r.name, r.id};
    auto [it, fresh] = s.daemons.try_emplace(key);
    DaemonEntry& d = it->second;
    if (fresh) d.key = std::move(key);
    switch (r.kind) {
        case ReportKind::Started:
            d.started_at = r.at;
            d.lifecycle = Lifecycle::Running;
            stability_check(d, r.at);
            d.last_started = r.at;
            d.restart = {};
            break;
        case ReportKind::Stopped:
            d.stopped_at = r.at;
            d.lifecycle = Lifecycle::Stopped;
            // A daemon that leaves cleanly before its run counts as stable did not really start: it
            // backs off like one that fails, or a daemon that exits at once is started every tick.
            if (!r.requested && d.last_started && since(r.at, *d.last_started) < d.stable_after_ns) {
                record_failure(d, r.at);
                break;
            }
            stability_check(d, r.at);
            d.restart = {};
            break;
        case ReportKind::Failed:
            d.failed_at = r.at;
            d.lifecycle = Lifecycle::Stopped;
            record_failure(d, r.at);
            break;
        case ReportKind::Health: d.health = r.health; break;
        case ReportKind::Saturation: d.saturation = r.saturation; break;
    }
}

}  // namespace

bool maintenance_move_allowed(MaintenanceKind from, MaintenanceKind to) noexcept {
    using K = MaintenanceKind;
    switch (from) {
        case K::Active: return to == K::EnteringMaintenance;
        case K::EnteringMaintenance: return to == K::Maintenance || to == K::DrainFailed;
        case K::Maintenance: return to == K::ExitingMaintenance || to == K::DrainFailed;
        case K::ExitingMaintenance: return to == K::Recovery;
        case K::DrainFailed: return to == K::ExitingMaintenance;
        case K::Recovery: return to == K::Active;
    }
    return false;
}

void ClusterState::apply_admin(const AdminEvent& event, uint64_t this_node, Instant clock_now) {
    const Instant t = state_now(clock_now);
    std::visit(
        [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, admin::EnterMaintenance>) {
            peer_maintenance[v.node] = 1;
            if (v.node == this_node) {
                LocalMaintenance m;
                m.kind = MaintenanceKind::EnteringMaintenance;
                m.since = t;
                // A drain period too long for the clock ends at the last instant instead of
                // stopping the loop.
                if (v.drain_for) m.deadline = add_saturating(t, v.drain_for->as_ns_saturating());
                local_maintenance = std::move(m);
            }
        } else if constexpr (std::is_same_v<T, admin::ExitMaintenance>) {
            peer_maintenance[v.node] = 3;
            if (v.node == this_node && (local_maintenance.kind == MaintenanceKind::Maintenance ||
                                        local_maintenance.kind == MaintenanceKind::DrainFailed))
                local_maintenance = LocalMaintenance{MaintenanceKind::ExitingMaintenance, t, std::nullopt, {}};
        } else if constexpr (std::is_same_v<T, admin::ClearAvoidList>) {
            avoid_list.clear();
        } else if constexpr (std::is_same_v<T, admin::FreezeCluster>) {
            // Saturates: an over-long freeze lasts until the last instant rather than ending the loop.
            freeze_until = add_saturating(t, v.ttl.as_ns_saturating());
        } else if constexpr (std::is_same_v<T, admin::ThawCluster>) {
            freeze_until.reset();
        } else if constexpr (std::is_same_v<T, admin::FlushAvoidLists>) {
            using S = admin::FlushAvoidLists::Scope;
            if (v.scope == S::Global || (v.scope == S::Local && v.node == this_node))
                avoid_list.clear();
            else if (v.scope == S::OnPeer)
                avoid_list.erase(v.node);
        } else if constexpr (std::is_same_v<T, admin::ForceEvictReplica>) {
            pending_evictions.emplace_back(v.chain, v.victim);
        } else if constexpr (std::is_same_v<T, admin::ForceRestartDaemon>) {
            DaemonKey key{v.name, v.id};
            if (auto it = daemons.find(key); it != daemons.end()) {
                it->second.restart = {};
                it->second.current_backoff_ns = it->second.initial_backoff_ns;
                it->second.failures.clear();
            }
            backoff_notices.erase(key);
        } else if constexpr (std::is_same_v<T, admin::ForceCutover>) {
            pending_cutovers.emplace_back(v.chain, v.target);
        }
        // Drain, Cordon, Uncordon, RestartAllDaemons, DropReplicas, InvalidatePlacement and
        // KillMigration change nothing here.
        },
        event);
}

void ClusterState::apply(const ZereOsEvent& event, uint64_t this_node, Instant clock_now) {
    switch (event.index()) {
        case 0: {  // Tick
            now = clock_now;
            const Instant t = clock_now;
            std::erase_if(avoid_list, [t](const auto& kv) { return kv.second.until <= t; });
            for (auto& [key, d] : daemons)
                if (d.restart.kind != RestartState::Kind::Idle && d.restart.until <= t) d.restart = {};
            if (freeze_until && t >= *freeze_until) freeze_until.reset();
            break;
        }
        case 1: {
            const auto& e = std::get<ev::HolderChange>(event);
            if (e.kind == 1 || e.kind == 2) {
                if (auto it = holders.find(e.chain); it != holders.end()) it->second.erase(e.node);
            } else {
                holders[e.chain].insert(e.node);
            }
            break;
        }
        case 2: apply_report(*this, std::get<DaemonReport>(event)); break;
        case 3: {
            const auto& e = std::get<ev::PeerRtt>(event);
            peer_rtt[e.node] = e.rtt_ns;
            break;
        }
        case 4: {
            const auto& e = std::get<ev::PeerHealth>(event);
            peer_health[e.node] = e.health;
            break;
        }
        case 5: apply_admin(std::get<ev::AdminCommand>(event).event, this_node, clock_now); break;
        case 9: {
            const auto& e = std::get<ev::MemberListChange>(event);
            if (e.add) {
                MemberList& m = member_lists[e.key];
                m.value = e.value;
                if (std::find(m.members.begin(), m.members.end(), e.member) == m.members.end())
                    m.members.push_back(e.member);
            } else if (auto it = member_lists.find(e.key); it != member_lists.end()) {
                std::erase(it->second.members, e.member);
            }
            break;
        }
        case 13: {
            const auto& e = std::get<ev::LeaderUpdate>(event);
            if (e.leader)
                leaders[e.chain] = *e.leader;
            else
                leaders.erase(e.chain);
            break;
        }
        case 14: {
            const auto& e = std::get<ev::LeaderLost>(event);
            leaders.erase(e.chain);
            if (auto it = holders.find(e.chain); it != holders.end()) it->second.erase(e.node);
            break;
        }
        case 15: {
            const auto& e = std::get<ev::LeaderElected>(event);
            holders[e.chain].insert(e.node);
            leaders[e.chain] = e.node;
            break;
        }
        case 16: {
            const auto& e = std::get<ev::MaintenanceReport>(event);
            peer_maintenance[e.node] = static_cast<uint8_t>(e.state.kind);
            if (e.node == this_node && (e.state.kind == local_maintenance.kind ||
                                        maintenance_move_allowed(local_maintenance.kind, e.state.kind)))
                local_maintenance = e.state;
            break;
        }
        default: break;  // 6, 7, 8, 10, 11, 12, 17 leave the state alone
    }
}

}  // namespace qel::zereos
