#include "dataforts/greedy/metrics.hpp"

#include <algorithm>

#include "base/prometheus_text.hpp"

namespace qel::dataforts::greedy {

std::string_view to_string(AdmitReason r) noexcept {
    static constexpr std::array<std::string_view, 5> kNames = {"scope", "intent", "colocation", "capacity",
                                                               "bandwidth"};
    return kNames[static_cast<size_t>(r)];
}

std::string_view to_string(PullReason r) noexcept {
    static constexpr std::array<std::string_view, 5> kNames = {"no_storage", "greedy_disabled", "proximity_zero",
                                                               "unhealthy", "scope_mismatch"};
    return kNames[static_cast<size_t>(r)];
}

std::shared_ptr<ChannelCounters> GreedyMetrics::channel(std::string_view name) {
    std::string key(name);
    if (auto found = channels_.get(key)) return *found;
    // New names are admitted one at a time, so the limit holds exactly under concurrent first uses.
    std::lock_guard g(insert_mu_);
    if (auto found = channels_.get(key)) return *found;
    if (names_ >= kMaxMetricChannels) {
        key = std::string(kOverflowChannel);
        if (auto found = channels_.get(key)) return *found;
    }
    auto made = std::make_shared<ChannelCounters>();
    channels_.insert_or_assign(key, made);
    ++names_;
    return made;
}

GreedyMetricsSnapshot GreedyMetrics::snapshot() const {
    GreedyMetricsSnapshot s;
    channels_.for_each([&](const std::string& name, const std::shared_ptr<ChannelCounters>& c) {
        s.rows.push_back({name, c->cache_hits.load(std::memory_order_relaxed),
                          c->serve_count.load(std::memory_order_relaxed), c->evictions.load(std::memory_order_relaxed),
                          c->bytes_resident.load(std::memory_order_relaxed)});
    });
    std::sort(s.rows.begin(), s.rows.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    auto& t = s.totals;
    for (size_t i = 0; i < 5; ++i) t.admit_rejected[i] = admit_rejected_[i].load(std::memory_order_relaxed);
    t.io_budget_used_bytes = io_budget_used_.load(std::memory_order_relaxed);
    t.observer_dropped_overloaded = dropped_overloaded_.load(std::memory_order_relaxed);
    t.gravity_heat_unattributed = heat_unattributed_.load(std::memory_order_relaxed);
    t.blob_pulls_admitted = pulls_admitted_.load(std::memory_order_relaxed);
    for (size_t i = 0; i < 5; ++i) t.blob_pulls_rejected[i] = pulls_rejected_[i].load(std::memory_order_relaxed);
    for (size_t i = 0; i < 2; ++i) t.blob_prefetches[i] = prefetches_[i].load(std::memory_order_relaxed);
    return s;
}

namespace {

// A sample with one label (`label` empty: none).
void sample(prom::TextWriter& w, std::string_view name, std::string_view label, std::string_view value_text,
            uint64_t v) {
    if (label.empty())
        w.sample(name, {}, v);
    else
        w.sample(name, {{label, value_text}}, v);
}

}  // namespace

std::string GreedyMetrics::render_prometheus(const GreedyMetricsSnapshot& s) {
    prom::TextWriter out;
    const auto per_channel =
        [&](std::string_view name, prom::MetricType type, std::string_view help, uint64_t GreedyMetricsRow::*field) {
        out.family(name, type, help);
        for (const auto& r : s.rows) sample(out, name, "channel", r.name, r.*field);
    };
    per_channel("dataforts_greedy_cache_hits_total", prom::MetricType::Counter,
                "Cumulative greedy-cache hits \u2014 substrate read resolved to a cached holder.",
                &GreedyMetricsRow::cache_hits);
    per_channel("dataforts_greedy_serve_count_total", prom::MetricType::Counter,
                "Cumulative reads served from this node's greedy cache.", &GreedyMetricsRow::serve_count);
    per_channel("dataforts_greedy_evictions_total", prom::MetricType::Counter,
                "Cumulative greedy-cache evictions under cluster-cap pressure.", &GreedyMetricsRow::evictions);
    per_channel("dataforts_greedy_bytes_resident", prom::MetricType::Gauge,
                "Current bytes resident in the channel's cache.", &GreedyMetricsRow::bytes_resident);

    const auto& t = s.totals;
    constexpr std::string_view kAdmit = "dataforts_greedy_admit_rejected_total";
    out.family(kAdmit, prom::MetricType::Counter, "Cumulative greedy-cache admission rejections, split by axis.");
    for (size_t i = 0; i < 5; ++i)
        sample(out, kAdmit, "reason", to_string(static_cast<AdmitReason>(i)), t.admit_rejected[i]);
    constexpr std::string_view kBudget = "dataforts_greedy_io_budget_used_bytes";
    out.family(kBudget, prom::MetricType::Gauge,
               "Bytes consumed from the greedy I/O token bucket since the last refill.");
    sample(out, kBudget, "", "", t.io_budget_used_bytes);
    constexpr std::string_view kDropped = "dataforts_greedy_observer_dropped_total";
    out.family(kDropped, prom::MetricType::Counter,
               "Cumulative events dropped at the observe_event hot path, split by reason.");
    sample(out, kDropped, "reason", "overloaded", t.observer_dropped_overloaded);
    constexpr std::string_view kHeat = "dataforts_greedy_gravity_heat_unattributed_total";
    out.family(
        kHeat, prom::MetricType::Counter,
        "Cumulative gravity note_read bumps skipped because origin_hash was zero (publisher didn't stamp identity).");
    sample(out, kHeat, "", "", t.gravity_heat_unattributed);
    constexpr std::string_view kPulls = "dataforts_greedy_blob_pulls_admitted_total";
    out.family(kPulls, prom::MetricType::Counter, "Cumulative G-1 blob-pull verdicts that returned Admit.");
    sample(out, kPulls, "", "", t.blob_pulls_admitted);
    constexpr std::string_view kRejected = "dataforts_greedy_blob_pulls_rejected_total";
    out.family(kRejected, prom::MetricType::Counter, "Cumulative G-1 blob-pull rejections, split by reason.");
    for (size_t i = 0; i < 5; ++i)
        sample(out, kRejected, "reason", to_string(static_cast<PullReason>(i)), t.blob_pulls_rejected[i]);
    constexpr std::string_view kPrefetch = "dataforts_greedy_blob_prefetches_total";
    out.family(kPrefetch, prom::MetricType::Counter,
               "Cumulative BlobAdapter::prefetch invocations from the G-1 admit path, split by outcome.");
    sample(out, kPrefetch, "outcome", "ok", t.blob_prefetches[0]);
    sample(out, kPrefetch, "outcome", "err", t.blob_prefetches[1]);
    return std::move(out).text();
}

}  // namespace qel::dataforts::greedy
