#include "deck/summary.hpp"

namespace qel::deck {

StatusSummary summarize(const zereos::ZereOsSnapshot& s) {
    using zereos::Lifecycle;
    using zereos::RestartState;
    StatusSummary out;
    out.freeze_remaining_ms = s.freeze_remaining_ms;
    for (const auto& [id, p] : s.peers) {
        (void)id;
        switch (p.health ? *p.health : 0xFF) {
            case 0: ++out.peers_healthy; break;
            case 1: ++out.peers_degraded; break;
            case 2: ++out.peers_unreachable; break;
            default: ++out.peers_unknown; break;
        }
    }
    for (const auto& [id, d] : s.daemons) {
        (void)id;
        switch (d.lifecycle) {
            case Lifecycle::Running: ++out.daemons_running; break;
            case Lifecycle::Starting: ++out.daemons_starting; break;
            case Lifecycle::Stopping: ++out.daemons_stopping; break;
            default: ++out.daemons_stopped; break;
        }
        if (d.restart_state.kind == RestartState::Kind::BackingOff) ++out.daemons_backing_off;
        if (d.restart_state.kind == RestartState::Kind::CrashLooping) ++out.daemons_crash_looping;
    }
    out.replica_chains = s.replicas.size();
    out.avoid_list_entries = s.avoid_list.size();
    out.recently_emitted_count = s.recently_emitted ? s.recently_emitted->size() : 0;
    out.recent_failure_count = s.recent_failures.size();
    out.admin_audit_ring_depth = s.admin_audit ? s.admin_audit->size() : 0;
    out.local_maintenance_active = s.local_maintenance.kind != zereos::MaintenanceKind::Active;
    return out;
}

}  // namespace qel::deck
