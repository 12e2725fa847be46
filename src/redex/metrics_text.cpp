#include "redex/metrics_text.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/prometheus_text.hpp"

namespace qel::redex {

namespace {

struct CounterInfo {
    std::string_view name;
    std::string_view help;
};

constexpr CounterInfo kCounters[12] = {
    {"dataforts_replication_sync_bytes_total", "Cumulative bytes shipped via SYNC_RESPONSE."},
    {"dataforts_leader_changes_total", "Number of leader elections completed."},
    {"dataforts_replication_under_capacity_total", "Times the channel hit UnderCapacity policy."},
    {"dataforts_replication_skip_ahead_total", "Times a replica skipped instead of replaying a large gap."},
    {"dataforts_replication_election_thrash_total",
     "Elections triggered within 30 s of the previous one (saturation indicator)."},
    {"dataforts_replication_witness_withdrawals_total",
     "Times a peer replica issued a witness Zere::withdraw_chain for a deposed leader's tag."},
    {"dataforts_replication_announce_divergence_total",
     "Times a coordinator transitioned to Idle but its mesh-side withdraw_chain call failed; non-zero values "
     "mean the mesh may still advertise this node as a chain holder."},
    {"dataforts_replication_diverged_total",
     "Times a member's log disagreed with its leader's; its tail went to the quarantine folder."},
    {"dataforts_replication_unservable_total",
     "Sync requests this leader answered that it cannot serve an entry it holds (checksum failure, missing)."},
    {"dataforts_replication_member_fetch_total",
     "Sync responses this replica applied from another member because its leader could not serve them."},
    {"dataforts_replication_repaired_total",
     "Damaged entries this member wrote back from the copy of a member that holds them verified."},
    {"dataforts_replication_outside_stopped_total",
     "Times this node, reading the channel outside its members, found its copy differing from their log and "
     "stopped reading it."},
};

constexpr std::string_view kLagName = "dataforts_replication_lag_seconds";

}  // namespace

MetricsRow MetricsRow::read(std::string channel, const ReplicationMetrics& m) {
    MetricsRow r;
    r.channel = std::move(channel);
    r.leader_lag_us = m.leader_lag_us.load(std::memory_order_relaxed);
    r.replica_lag_us = m.replica_lag_us.load(std::memory_order_relaxed);
    r.counters[0] = m.sync_bytes_total.load(std::memory_order_relaxed);
    r.counters[1] = m.leader_changes_total.load(std::memory_order_relaxed);
    r.counters[2] = m.under_capacity_total.load(std::memory_order_relaxed);
    r.counters[3] = m.skip_ahead_total.load(std::memory_order_relaxed);
    r.counters[4] = m.election_thrash_total.load(std::memory_order_relaxed);
    r.counters[5] = m.witness_withdrawals_total.load(std::memory_order_relaxed);
    r.counters[6] = m.announce_divergence_total.load(std::memory_order_relaxed);
    r.counters[7] = m.diverged_total.load(std::memory_order_relaxed);
    r.counters[8] = m.unservable_total.load(std::memory_order_relaxed);
    r.counters[9] = m.member_fetch_total.load(std::memory_order_relaxed);
    r.counters[10] = m.repaired_total.load(std::memory_order_relaxed);
    r.counters[11] = m.outside_stopped_total.load(std::memory_order_relaxed);
    return r;
}

std::string format_lag_seconds(uint64_t micros) {
    std::string s = fmt::format("{:.6f}", static_cast<double>(micros) / 1'000'000.0);
    if (s.find('.') != std::string::npos) {
        while (!s.empty() && s.back() == '0') s.pop_back();
        if (!s.empty() && s.back() == '.') s.pop_back();
    }
    return s;
}

std::string escape_label_value(std::string_view value) {
    return prom::escape_label_value(value, prom::LabelEscape::WithCarriageReturn);
}

std::string render_replication_metrics(std::vector<MetricsRow> rows) {
    std::sort(rows.begin(), rows.end(), [](const MetricsRow& a, const MetricsRow& b) { return a.channel < b.channel; });
    prom::TextWriter w(prom::LabelEscape::WithCarriageReturn);
    w.family(kLagName, prom::MetricType::Gauge, "Replica's tail_seq lag behind leader, per role.");
    for (const auto& r : rows) {
        if (r.leader_lag_us != kLagAbsent)
            w.sample(kLagName, {{"channel", r.channel}, {"role", "leader"}}, format_lag_seconds(r.leader_lag_us));
        if (r.replica_lag_us != kLagAbsent)
            w.sample(kLagName, {{"channel", r.channel}, {"role", "replica"}}, format_lag_seconds(r.replica_lag_us));
    }
    for (size_t c = 0; c < std::size(kCounters); ++c) {
        w.family(kCounters[c].name, prom::MetricType::Counter, kCounters[c].help);
        for (const auto& r : rows) w.sample(kCounters[c].name, {{"channel", r.channel}}, r.counters[c]);
    }
    return std::move(w).text();
}

}  // namespace qel::redex
