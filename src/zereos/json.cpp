#include "zereos/json.hpp"

#include <exception>
#include <optional>

#include "base/json_writer.hpp"

namespace qel::zereos {

namespace {

using Writer = json::Writer;

void opt_u64(Writer& w, const std::optional<uint64_t>& v) {
    w.optional(v, [&](uint64_t x) { w.u64(x); });
}

// {"name":{...fields...}}: the caller writes the fields between the two calls.
void begin_variant(Writer& w, std::string_view name) {
    w.begin_object();
    w.key(name);
    w.begin_object();
}

void end_variant(Writer& w) {
    w.end_object();
    w.end_object();
}

void write_span(Writer& w, const Span& s) {
    w.begin_object();
    w.key("secs");
    w.u64(s.secs);
    w.key("nanos");
    w.u64(s.nanos);
    w.end_object();
}

void write_node_variant(Writer& w, std::string_view name, std::string_view field, uint64_t v) {
    begin_variant(w, name);
    w.key(field);
    w.u64(v);
    end_variant(w);
}

void write_admin_event(Writer& w, const AdminEvent& e) {
    const std::string_view name = admin_kind_name(e);
    std::visit(
        [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, admin::EnterMaintenance>) {
            begin_variant(w, name);
            w.key("node");
            w.u64(v.node);
            w.key("drain_for");
            w.optional(v.drain_for, [&](const Span& s) { write_span(w, s); });
            end_variant(w);
        } else if constexpr (std::is_same_v<T, admin::Drain>) {
            begin_variant(w, name);
            w.key("node");
            w.u64(v.node);
            w.key("drain_for");
            write_span(w, v.drain_for);
            end_variant(w);
        } else if constexpr (std::is_same_v<T, admin::DropReplicas>) {
            begin_variant(w, name);
            w.key("node");
            w.u64(v.node);
            w.key("chains");
            w.begin_array();
            for (uint64_t c : v.chains) w.u64(c);
            w.end_array();
            end_variant(w);
        } else if constexpr (std::is_same_v<T, admin::FreezeCluster>) {
            begin_variant(w, name);
            w.key("ttl");
            write_span(w, v.ttl);
            end_variant(w);
        } else if constexpr (std::is_same_v<T, admin::ThawCluster>) {
            w.string(name);
        } else if constexpr (std::is_same_v<T, admin::FlushAvoidLists>) {
            begin_variant(w, name);
            w.key("scope");
            switch (v.scope) {
                case admin::FlushAvoidLists::Scope::Global: w.string("Global"); break;
                case admin::FlushAvoidLists::Scope::Local: write_node_variant(w, "Local", "node", v.node); break;
                case admin::FlushAvoidLists::Scope::OnPeer: write_node_variant(w, "OnPeer", "peer", v.node); break;
            }
            end_variant(w);
        } else if constexpr (std::is_same_v<T, admin::ForceEvictReplica>) {
            begin_variant(w, name);
            w.key("chain");
            w.u64(v.chain);
            w.key("victim");
            w.u64(v.victim);
            end_variant(w);
        } else if constexpr (std::is_same_v<T, admin::ForceRestartDaemon>) {
            begin_variant(w, name);
            w.key("daemon");
            w.begin_object();
            w.key("id");
            w.u64(v.id);
            w.key("name");
            w.string(v.name);
            w.end_object();
            end_variant(w);
        } else if constexpr (std::is_same_v<T, admin::ForceCutover>) {
            begin_variant(w, name);
            w.key("chain");
            w.u64(v.chain);
            w.key("target");
            w.u64(v.target);
            end_variant(w);
        } else if constexpr (std::is_same_v<T, admin::KillMigration>) {
            write_node_variant(w, name, "migration", v.migration);
        } else {
            write_node_variant(w, name, "node", v.node);
        }
        },
        e);
}

void write_audit(Writer& w, const AdminAuditRecord& r) {
    w.begin_object();
    w.key("seq");
    w.u64(r.seq);
    w.key("committed_at_ms");
    w.u64(r.committed_at_ms);
    w.key("event");
    write_admin_event(w, r.event);
    w.key("operator_ids");
    w.begin_array();
    for (uint64_t id : r.operator_ids) w.u64(id);
    w.end_array();
    w.key("outcome");
    switch (r.outcome.kind) {
        case AuditOutcome::Kind::Accepted: w.string("Accepted"); break;
        case AuditOutcome::Kind::Unverified: w.string("Unverified"); break;
        case AuditOutcome::Kind::Rejected:
            begin_variant(w, "Rejected");
            w.key("kind");
            w.string(r.outcome.reject_kind);
            w.key("message");
            w.string(r.outcome.reject_message);
            end_variant(w);
            break;
    }
    w.key("chain_pending");
    w.boolean(r.chain_pending);
    w.end_object();
}

const char* lifecycle_name(Lifecycle l) {
    switch (l) {
        case Lifecycle::Stopped: return "Stopped";
        case Lifecycle::Starting: return "Starting";
        case Lifecycle::Running: return "Running";
        case Lifecycle::Stopping: return "Stopping";
    }
    return "Stopped";
}

const char* level_name(LogLevel l) {
    switch (l) {
        case LogLevel::Trace: return "Trace";
        case LogLevel::Debug: return "Debug";
        case LogLevel::Info: return "Info";
        case LogLevel::Warn: return "Warn";
        case LogLevel::Error: return "Error";
    }
    return "Info";
}

const char* phase_name(MigrationPhaseView p) {
    switch (p) {
        case MigrationPhaseView::Snapshot: return "Snapshot";
        case MigrationPhaseView::Transfer: return "Transfer";
        case MigrationPhaseView::Restore: return "Restore";
        case MigrationPhaseView::Replay: return "Replay";
        case MigrationPhaseView::Cutover: return "Cutover";
        case MigrationPhaseView::Complete: return "Complete";
    }
    return "Snapshot";
}

void write_daemon(Writer& w, const DaemonView& d) {
    w.begin_object();
    w.key("name");
    w.string(d.name);
    w.key("lifecycle");
    w.string(lifecycle_name(d.lifecycle));
    w.key("health");
    if (!d.health) {
        w.null();
    } else if (d.health->kind == HealthKind::Degraded) {
        begin_variant(w, "Degraded");
        w.key("reason");
        w.string(d.health->reason);
        end_variant(w);
    } else {
        w.string(d.health->kind == HealthKind::Healthy ? "Healthy" : "Unhealthy");
    }
    w.key("saturation");
    w.f32(d.saturation);
    w.key("restart_state");
    switch (d.restart_state.kind) {
        case RestartState::Kind::Idle: w.string("Idle"); break;
        case RestartState::Kind::BackingOff:
        case RestartState::Kind::CrashLooping:
            begin_variant(w, d.restart_state.kind == RestartState::Kind::BackingOff ? "BackingOff" : "CrashLooping");
            w.key("until_ms");
            w.u64(d.restart_state.until_ms);
            end_variant(w);
            break;
    }
    w.key("placement");
    w.u64(d.placement);
    w.key("age_ms");
    w.u64(d.age_ms);
    w.end_object();
}

void write_peer(Writer& w, const PeerView& p) {
    static constexpr const char* health[] = {"Healthy", "Degraded", "Unreachable"};
    w.begin_object();
    w.key("rtt_ms");
    opt_u64(w, p.rtt_ms);
    w.key("health");
    if (p.health && *p.health < 3)
        w.string(health[*p.health]);
    else
        w.null();
    w.key("maintenance");
    if (p.maintenance && *p.maintenance <= static_cast<uint8_t>(MaintenanceKind::Recovery))
        w.string(maintenance_name(static_cast<MaintenanceKind>(*p.maintenance)));
    else
        w.null();
    w.key("cpu_load_1m");
    w.optional(p.cpu_load_1m, [&](double v) { w.f64(v); });
    w.key("mem_used_bytes");
    opt_u64(w, p.mem_used_bytes);
    w.key("mem_total_bytes");
    opt_u64(w, p.mem_total_bytes);
    w.key("disk_used_bytes");
    opt_u64(w, p.disk_used_bytes);
    w.key("disk_total_bytes");
    opt_u64(w, p.disk_total_bytes);
    w.key("saturation_trend");
    w.optional(p.saturation_trend, [&](float v) { w.f32(v); });
    w.key("capability_set");
    w.begin_array();
    for (const auto& c : p.capability_set) w.string(c);  // a std::set: ascending
    w.end_array();
    w.key("software_version");
    w.optional(p.software_version, [&](const std::string& s) { w.string(s); });
    w.key("forked_from");
    opt_u64(w, p.forked_from);
    w.end_object();
}

void write_maintenance(Writer& w, const LocalMaintenanceView& m) {
    if (m.kind == MaintenanceKind::Active) {
        w.string("Active");
        return;
    }
    begin_variant(w, maintenance_name(m.kind));
    w.key("since_ms");
    w.u64(m.since_ms);
    if (m.kind == MaintenanceKind::EnteringMaintenance) {
        w.key("deadline_remaining_ms");
        opt_u64(w, m.deadline_remaining_ms);
    } else if (m.kind == MaintenanceKind::DrainFailed) {
        w.key("reason");
        w.string(m.reason);
    }
    end_variant(w);
}

void write_snapshot(Writer& w, const ZereOsSnapshot& s) {
    w.begin_object();
    w.key("daemons");
    w.begin_object();
    for (const auto& [id, d] : s.daemons) {
        w.key_u64(id);
        write_daemon(w, d);
    }
    w.end_object();
    w.key("replicas");
    w.begin_object();
    for (const auto& [chain, r] : s.replicas) {
        w.key_u64(chain);
        w.begin_object();
        w.key("holders");
        w.begin_array();
        for (uint64_t h : r.holders) w.u64(h);
        w.end_array();
        w.key("desired_count");
        w.optional(r.desired_count, [&](uint32_t c) { w.u64(c); });
        w.key("leader");
        opt_u64(w, r.leader);
        w.end_object();
    }
    w.end_object();
    w.key("peers");
    w.begin_object();
    for (const auto& [id, p] : s.peers) {
        w.key_u64(id);
        write_peer(w, p);
    }
    w.end_object();
    w.key("avoid_list");
    w.begin_object();
    for (const auto& [id, a] : s.avoid_list) {
        w.key_u64(id);
        w.begin_object();
        w.key("reason");
        w.string(a.reason);
        w.key("ttl_ms");
        w.u64(a.ttl_ms);
        w.end_object();
    }
    w.end_object();
    w.key("local_maintenance");
    write_maintenance(w, s.local_maintenance);
    w.key("recently_emitted");
    w.begin_array();
    if (s.recently_emitted)
        for (const auto& a : *s.recently_emitted) {
            w.begin_object();
            w.key("id");
            w.u64(a.id);
            w.key("kind");
            w.string(a.kind);
            w.key("age_ms");
            w.u64(a.age_ms);
            w.end_object();
        }
    w.end_array();
    w.key("recent_failures");
    w.begin_array();
    for (const auto& f : s.recent_failures) {
        w.begin_object();
        w.key("seq");
        w.u64(f.seq);
        w.key("source");
        w.string(f.source);
        w.key("reason");
        w.string(f.reason);
        w.key("recorded_at_ms");
        w.u64(f.recorded_at_ms);
        w.end_object();
    }
    w.end_array();
    w.key("freeze_remaining_ms");
    opt_u64(w, s.freeze_remaining_ms);
    w.key("admin_audit");
    w.begin_array();
    if (s.admin_audit)
        for (const auto& r : *s.admin_audit) write_audit(w, r);
    w.end_array();
    w.key("log_ring");
    w.begin_array();
    if (s.log_ring)
        for (const auto& l : *s.log_ring) {
            w.begin_object();
            w.key("seq");
            w.u64(l.seq);
            w.key("ts_ms");
            w.u64(l.ts_ms);
            w.key("level");
            w.string(level_name(l.level));
            w.key("daemon_id");
            opt_u64(w, l.daemon_id);
            w.key("node_id");
            opt_u64(w, l.node_id);
            w.key("message");
            w.string(l.message);
            w.key("chain_pending");
            w.boolean(l.chain_pending);
            w.end_object();
        }
    w.end_array();
    w.key("in_flight_migrations");
    w.begin_array();
    if (s.in_flight_migrations)
        for (const auto& m : *s.in_flight_migrations) {
            w.begin_object();
            w.key("daemon_origin");
            w.u64(m.daemon_origin);
            w.key("phase");
            w.string(phase_name(m.phase));
            w.key("elapsed_ms");
            w.u64(m.elapsed_ms);
            w.key("source_node");
            w.u64(m.source_node);
            w.key("target_node");
            w.u64(m.target_node);
            w.key("age_in_phase_ms");
            w.u64(m.age_in_phase_ms);
            w.key("snapshot_bytes");
            opt_u64(w, m.snapshot_bytes);
            w.key("retries");
            w.u64(m.retries);
            w.key("progress_pct");
            w.optional(m.progress_pct, [&](uint8_t p) { w.u64(p); });
            w.key("buffered_events");
            w.u64(m.buffered_events);
            w.end_object();
        }
    w.end_array();
    w.key("runtime_epoch_id");
    w.u64(s.runtime_epoch_id);
    w.end_object();
}

void write_blast(Writer& w, const BlastRadius& b) {
    w.begin_object();
    w.key("affected_nodes");
    w.begin_array();
    for (uint64_t n : b.affected_nodes) w.u64(n);
    w.end_array();
    w.key("affected_replicas");
    w.begin_array();
    for (uint64_t c : b.affected_replicas) w.u64(c);
    w.end_array();
    w.key("affected_daemons");
    w.begin_array();
    for (const auto& d : b.affected_daemons) {
        w.begin_object();
        w.key("id");
        w.u64(d.id);
        w.key("name");
        w.string(d.name);
        w.end_object();
    }
    w.end_array();
    w.key("estimated_drain_delay");
    w.optional(b.estimated_drain_delay, [&](const Span& s) { write_span(w, s); });
    w.key("placement_stability_delta");
    w.f32(b.placement_stability_delta);
    w.key("warnings");
    w.begin_array();
    for (const auto& warning : b.warnings) {
        const WarningFields f = warning_field_names(warning.kind);
        if (f.count == 0) {
            w.string(warning_name(warning.kind));
            continue;
        }
        begin_variant(w, warning_name(warning.kind));
        for (size_t i = 0; i < f.count; ++i) {
            w.key(f.names[i]);
            w.u64(warning.fields[i]);
        }
        end_variant(w);
    }
    w.end_array();
    w.end_object();
}

// Writing allocates and nothing else can fail; an allocation failure is reported, not thrown.
template <class F>
Result<std::string, SerializeError> guarded(const char* kind, const char* record, F&& write) {
    try {
        Writer w;
        write(w);
        return w.take();
    } catch (const std::exception& e) {
        return std::unexpected(SerializeError{kind, std::string(record) + " JSON serialize: " + e.what()});
    }
}

}  // namespace

Result<std::string, SerializeError> serialize_snapshot(const ZereOsSnapshot& snapshot) {
    return guarded("snapshot_serialize_failed", "ZereOsSnapshot", [&](Writer& w) { write_snapshot(w, snapshot); });
}

Result<std::string, SerializeError> serialize_audit_record(const AdminAuditRecord& record) {
    return guarded("audit_serialize_failed", "AdminAuditRecord", [&](Writer& w) { write_audit(w, record); });
}

Result<std::string, SerializeError> serialize_blast_radius(const BlastRadius& blast) {
    return guarded("blast_serialize_failed", "BlastRadius", [&](Writer& w) { write_blast(w, blast); });
}

std::string admin_event_json(const AdminEvent& event) {
    Writer w;
    write_admin_event(w, event);
    return w.take();
}

}  // namespace qel::zereos
