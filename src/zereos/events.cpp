#include "zereos/events.hpp"

#include <functional>

#include "base/invariant.hpp"

namespace qel::zereos {

size_t DaemonKeyHash::operator()(const DaemonKey& k) const noexcept {
    // A 64-bit finaliser: ids that differ in high bits only still spread over the buckets.
    uint64_t x = k.id;
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return static_cast<size_t>(x);
}

const char* maintenance_name(MaintenanceKind k) noexcept {
    switch (k) {
        case MaintenanceKind::Active: return "Active";
        case MaintenanceKind::EnteringMaintenance: return "EnteringMaintenance";
        case MaintenanceKind::Maintenance: return "Maintenance";
        case MaintenanceKind::ExitingMaintenance: return "ExitingMaintenance";
        case MaintenanceKind::DrainFailed: return "DrainFailed";
        case MaintenanceKind::Recovery: return "Recovery";
    }
    return "";
}

const char* admin_kind_name(const AdminEvent& e) noexcept {
    static constexpr const char* names[] = {"EnterMaintenance",
                                            "ExitMaintenance",
                                            "Drain",
                                            "Cordon",
                                            "Uncordon",
                                            "RestartAllDaemons",
                                            "ClearAvoidList",
                                            "DropReplicas",
                                            "InvalidatePlacement",
                                            "FreezeCluster",
                                            "ThawCluster",
                                            "FlushAvoidLists",
                                            "ForceEvictReplica",
                                            "ForceRestartDaemon",
                                            "ForceCutover",
                                            "KillMigration"};
    return names[e.index()];
}

const char* action_kind_name(size_t index) noexcept {
    static constexpr const char* names[] = {"start_daemon",
                                            "stop_daemon",
                                            "pull_replica",
                                            "drop_replica",
                                            "request_placement",
                                            "request_eviction",
                                            "migrate_blob",
                                            "reduce_heat",
                                            "mark_avoid",
                                            "apply_backoff",
                                            "commit_maintenance_transition"};
    return index < 11 ? names[index] : "";
}

namespace {

void put_span(RecordWriter& w, const Span& s) {
    w.put_u64(s.secs);
    w.put_u32(s.nanos);
}

Result<Span, RecordError> get_span(RecordReader& r) {
    auto secs = r.get_u64();
    if (!secs) return std::unexpected(secs.error());
    auto nanos = r.get_u32();
    if (!nanos) return std::unexpected(nanos.error());
    if (*nanos >= kNsPerSec) return std::unexpected(RecordError{RecordError::Kind::InvalidValue});
    return Span{*secs, *nanos};
}

// The fields of a command, after its variant index.
void put_fields(RecordWriter& w, const AdminEvent& e) {
    std::visit(
        [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, admin::EnterMaintenance>) {
            w.put_u64(v.node);
            w.put_option(v.drain_for, [](RecordWriter& o, const Span& s) { put_span(o, s); });
        } else if constexpr (std::is_same_v<T, admin::Drain>) {
            w.put_u64(v.node);
            put_span(w, v.drain_for);
        } else if constexpr (std::is_same_v<T, admin::DropReplicas>) {
            w.put_u64(v.node);
            w.put_list(v.chains, [](RecordWriter& o, const uint64_t& c) { o.put_u64(c); });
        } else if constexpr (std::is_same_v<T, admin::FreezeCluster>) {
            put_span(w, v.ttl);
        } else if constexpr (std::is_same_v<T, admin::ThawCluster>) {
        } else if constexpr (std::is_same_v<T, admin::FlushAvoidLists>) {
            w.put_variant(static_cast<uint32_t>(v.scope));
            if (v.scope != admin::FlushAvoidLists::Scope::Global) w.put_u64(v.node);
        } else if constexpr (std::is_same_v<T, admin::ForceEvictReplica>) {
            w.put_u64(v.chain);
            w.put_u64(v.victim);
        } else if constexpr (std::is_same_v<T, admin::ForceRestartDaemon>) {
            w.put_u64(v.id);
            w.put_string(v.name);
        } else if constexpr (std::is_same_v<T, admin::ForceCutover>) {
            w.put_u64(v.chain);
            w.put_u64(v.target);
        } else if constexpr (std::is_same_v<T, admin::KillMigration>) {
            w.put_u64(v.migration);
        } else {
            w.put_u64(v.node);  // the kinds aimed at one node with no other field
        }
        },
        e);
}

#define QEL_TRY(var, expr) \
    auto var = (expr);     \
    if (!var) return std::unexpected(var.error())

Result<AdminEvent, RecordError> get_fields(RecordReader& r, uint32_t index) {
    switch (index) {
        case 0: {
            QEL_TRY(node, r.get_u64());
            QEL_TRY(d, r.get_option([](RecordReader& x) { return get_span(x); }));
            return admin::EnterMaintenance{*node, *d};
        }
        case 1: {
            QEL_TRY(node, r.get_u64());
            return admin::ExitMaintenance{*node};
        }
        case 2: {
            QEL_TRY(node, r.get_u64());
            QEL_TRY(d, get_span(r));
            return admin::Drain{*node, *d};
        }
        case 3: {
            QEL_TRY(node, r.get_u64());
            return admin::Cordon{*node};
        }
        case 4: {
            QEL_TRY(node, r.get_u64());
            return admin::Uncordon{*node};
        }
        case 5: {
            QEL_TRY(node, r.get_u64());
            return admin::RestartAllDaemons{*node};
        }
        case 6: {
            QEL_TRY(node, r.get_u64());
            return admin::ClearAvoidList{*node};
        }
        case 7: {
            QEL_TRY(node, r.get_u64());
            QEL_TRY(chains, r.get_list([](RecordReader& x) { return x.get_u64(); }));
            return admin::DropReplicas{*node, std::move(*chains)};
        }
        case 8: {
            QEL_TRY(node, r.get_u64());
            return admin::InvalidatePlacement{*node};
        }
        case 9: {
            QEL_TRY(d, get_span(r));
            return admin::FreezeCluster{*d};
        }
        case 10: return admin::ThawCluster{};
        case 11: {
            QEL_TRY(scope, r.get_variant(3));
            admin::FlushAvoidLists f;
            f.scope = static_cast<admin::FlushAvoidLists::Scope>(*scope);
            if (f.scope != admin::FlushAvoidLists::Scope::Global) {
                QEL_TRY(node, r.get_u64());
                f.node = *node;
            }
            return f;
        }
        case 12: {
            QEL_TRY(chain, r.get_u64());
            QEL_TRY(victim, r.get_u64());
            return admin::ForceEvictReplica{*chain, *victim};
        }
        case 13: {
            QEL_TRY(id, r.get_u64());
            QEL_TRY(name, r.get_string());
            return admin::ForceRestartDaemon{*id, std::move(*name)};
        }
        case 14: {
            QEL_TRY(chain, r.get_u64());
            QEL_TRY(target, r.get_u64());
            return admin::ForceCutover{*chain, *target};
        }
        case 15: {
            QEL_TRY(m, r.get_u64());
            return admin::KillMigration{*m};
        }
        default: return std::unexpected(RecordError{RecordError::Kind::InvalidValue});
    }
}

#undef QEL_TRY

}  // namespace

void encode_admin_event(RecordWriter& w, const AdminEvent& e) {
    w.put_variant(static_cast<uint32_t>(e.index()));
    put_fields(w, e);
}

Result<AdminEvent, RecordError> decode_admin_event(RecordReader& r) {
    auto index = r.get_variant(16);
    if (!index) return std::unexpected(index.error());
    return get_fields(r, *index);
}

void encode_ice_action(RecordWriter& w, const AdminEvent& e) {
    QEL_INVARIANT(e.index() >= kFirstIceKind, "an ordinary admin command is not an ICE action");
    w.put_variant(static_cast<uint32_t>(e.index() - kFirstIceKind));
    put_fields(w, e);
}

Result<AdminEvent, RecordError> decode_ice_action(RecordReader& r) {
    auto index = r.get_variant(7);
    if (!index) return std::unexpected(index.error());
    return get_fields(r, *index + kFirstIceKind);
}

}  // namespace qel::zereos
