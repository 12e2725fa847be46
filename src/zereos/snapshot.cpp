#include "zereos/snapshot.hpp"

#include <algorithm>
#include <cmath>

namespace qel::zereos {

namespace {

template <class T>
SharedArray<T> empty_array() {
    static const SharedArray<T> empty = std::make_shared<const std::vector<T>>();
    return empty;
}

bool same_f(float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); }
bool same_d(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }
template <class F, class Eq>
bool same_opt(const std::optional<F>& a, const std::optional<F>& b, Eq eq) {
    if (a.has_value() != b.has_value()) return false;
    return !a || eq(*a, *b);
}

template <class T>
bool same_array(const SharedArray<T>& a, const SharedArray<T>& b) {
    if (a == b) return true;
    if (!a || !b) return false;
    return *a == *b;
}

}  // namespace

ZereOsSnapshot::ZereOsSnapshot()
    : recently_emitted(empty_array<RecentAction>()),
      admin_audit(empty_array<AdminAuditRecord>()),
      log_ring(empty_array<LogRecord>()),
      in_flight_migrations(empty_array<MigrationRecordView>()) {}

bool operator==(const DaemonView& a, const DaemonView& b) {
    return a.name == b.name && a.lifecycle == b.lifecycle && a.health == b.health &&
           same_f(a.saturation, b.saturation) && a.restart_state == b.restart_state && a.placement == b.placement &&
           a.age_ms == b.age_ms;
}

bool operator==(const PeerView& a, const PeerView& b) {
    return a.rtt_ms == b.rtt_ms && a.health == b.health && a.maintenance == b.maintenance &&
           same_opt(a.cpu_load_1m, b.cpu_load_1m, same_d) && a.mem_used_bytes == b.mem_used_bytes &&
           a.mem_total_bytes == b.mem_total_bytes && a.disk_used_bytes == b.disk_used_bytes &&
           a.disk_total_bytes == b.disk_total_bytes && same_opt(a.saturation_trend, b.saturation_trend, same_f) &&
           a.capability_set == b.capability_set && a.software_version == b.software_version &&
           a.forked_from == b.forked_from;
}

bool operator==(const ZereOsSnapshot& a, const ZereOsSnapshot& b) {
    return a.daemons == b.daemons && a.replicas == b.replicas && a.peers == b.peers && a.avoid_list == b.avoid_list &&
           a.local_maintenance == b.local_maintenance && same_array(a.recently_emitted, b.recently_emitted) &&
           a.recent_failures == b.recent_failures && a.freeze_remaining_ms == b.freeze_remaining_ms &&
           same_array(a.admin_audit, b.admin_audit) && same_array(a.log_ring, b.log_ring) &&
           same_array(a.in_flight_migrations, b.in_flight_migrations) && a.runtime_epoch_id == b.runtime_epoch_id;
}

ZereOsSnapshot ZereOsSnapshot::build(const Inputs& in, Instant at) {
    const ClusterState& s = in.state;
    ZereOsSnapshot out;

    // Views sorted by id first, so that the map is filled at its end (no search, no rebalancing walk).
    std::vector<std::pair<uint64_t, const DaemonEntry*>> order;
    order.reserve(s.daemons.size());
    for (const auto& [key, d] : s.daemons) order.emplace_back(key.id, &d);
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [id, dp] : order) {
        const DaemonEntry& d = *dp;
        DaemonView v;
        v.name = d.key.name;
        v.lifecycle = d.lifecycle;
        v.health = d.health;
        v.saturation = d.saturation;
        v.restart_state.kind = d.restart.kind;
        if (d.restart.kind != RestartState::Kind::Idle) v.restart_state.until_ms = ms_since(d.restart.until, at);
        v.placement = in.this_node;
        std::optional<Instant> ended;
        if (d.stopped_at) ended = d.stopped_at;
        if (d.failed_at && (!ended || *d.failed_at > *ended)) ended = d.failed_at;
        if (d.lifecycle == Lifecycle::Stopped && ended)
            v.age_ms = ms_since(at, *ended);
        else if (d.started_at)
            v.age_ms = ms_since(at, *d.started_at);
        // Two entries with one id: the last one stays.
        out.daemons.insert_or_assign(out.daemons.end(), id, std::move(v));
    }

    for (const auto& [chain, hs] : s.holders) {
        ReplicaView r;
        r.holders.assign(hs.begin(), hs.end());
        if (auto it = in.desired_counts.find(chain); it != in.desired_counts.end()) r.desired_count = it->second;
        if (auto it = s.leaders.find(chain); it != s.leaders.end()) r.leader = it->second;
        out.replicas.emplace(chain, std::move(r));
    }
    for (const auto& [chain, count] : in.desired_counts) out.replicas[chain].desired_count = count;

    for (const auto& [node, rtt] : s.peer_rtt) out.peers[node].rtt_ms = ms_of(rtt);
    for (const auto& [node, h] : s.peer_health) out.peers[node].health = h;
    for (const auto& [node, m] : s.peer_maintenance) out.peers[node].maintenance = m;
    for (const auto& [node, m] : s.peer_metrics) {
        PeerView& p = out.peers[node];
        p.cpu_load_1m = m.cpu_load_1m;
        p.mem_used_bytes = m.mem_used_bytes;
        p.mem_total_bytes = m.mem_total_bytes;
        p.disk_used_bytes = m.disk_used_bytes;
        p.disk_total_bytes = m.disk_total_bytes;
        p.saturation_trend = m.saturation_trend;
        p.forked_from = m.forked_from;
        p.capability_set = std::set<std::string>(m.capability_set.begin(), m.capability_set.end());
        p.software_version = m.software_version;
    }

    for (const auto& [node, e] : s.avoid_list)
        out.avoid_list.emplace(node, AvoidEntryView{e.reason, ms_since(e.until, at)});

    const LocalMaintenance& lm = s.local_maintenance;
    out.local_maintenance.kind = lm.kind;
    if (lm.kind != MaintenanceKind::Active) out.local_maintenance.since_ms = ms_since(at, lm.since);
    if (lm.kind == MaintenanceKind::EnteringMaintenance && lm.deadline)
        out.local_maintenance.deadline_remaining_ms = ms_since(*lm.deadline, at);
    if (lm.kind == MaintenanceKind::DrainFailed) out.local_maintenance.reason = lm.reason;

    if (!in.recent.empty()) {
        auto recent = std::make_shared<std::vector<RecentAction>>();
        recent->reserve(in.recent.size());
        for (const auto& e : in.recent)
            recent->push_back(RecentAction{e.id, action_kind_name(e.action), ms_since(at, e.emitted_at)});
        out.recently_emitted = std::move(recent);
    }
    out.recent_failures.assign(in.failures.begin(), in.failures.end());
    if (s.freeze_until) out.freeze_remaining_ms = ms_since(*s.freeze_until, at);
    if (in.audit) out.admin_audit = in.audit;
    if (in.log) out.log_ring = in.log;
    if (!in.migrations.empty())
        out.in_flight_migrations = std::make_shared<const std::vector<MigrationRecordView>>(in.migrations);
    out.runtime_epoch_id = 0;
    return out;
}

}  // namespace qel::zereos
