#include "dataforts/metrics_text.hpp"

#include <fmt/format.h>

#include "base/prometheus_text.hpp"

namespace qel::dataforts {

namespace {

struct Metric {
    size_t cell;
    std::string_view name;
    prom::MetricType type;
    std::string_view help;
};

constexpr Metric kMetrics[] = {
    {kCellBlobsStored, "dataforts_blobs_stored_total", prom::MetricType::Counter, "Successful blob stores."},
    {kCellBlobsFetched, "dataforts_blobs_fetched_total", prom::MetricType::Counter, "Successful blob fetches."},
    {kCellBytesStored, "dataforts_blob_bytes_stored_total", prom::MetricType::Counter, "Bytes accepted by store."},
    {kCellGcSwept, "dataforts_blob_gc_swept_total", prom::MetricType::Counter, "Blobs removed by GC sweep."},
    {kCellDiskUsed, "dataforts_blob_disk_used_bytes", prom::MetricType::Gauge, "Bytes the adapter currently holds."},
    {kCellDiskCapacity, "dataforts_blob_disk_capacity_bytes", prom::MetricType::Gauge, "Operator-configured disk cap."},
    {kCellPushesAdmitted, "dataforts_blob_overflow_pushes_admitted_total", prom::MetricType::Counter,
     "Successful overflow pushes (Accepted ack)."},
    {kCellPushErrors, "dataforts_blob_overflow_push_errors_total", prom::MetricType::Counter,
     "Send-side overflow failures (non-Accepted ack + transport errors)."},
    {kCellPushedBytes, "dataforts_blob_overflow_pushed_bytes_total", prom::MetricType::Counter,
     "Bytes pushed via overflow (sum of size_bytes on Accepted)."},
    {kCellRejectedNoTarget, "dataforts_blob_overflow_rejected_no_target_total", prom::MetricType::Counter,
     "Tick computed a cold candidate but no overflow-enabled peer was reachable."},
};

constexpr std::string_view kRejectReasons[6] = {"no_storage_cap", "not_participating", "sender_not_overflowing",
                                                "unhealthy",      "scope_mismatch",    "insufficient_disk"};

}  // namespace

std::string render_blob_metrics(std::string_view adapter_id, const BlobMetrics& m, uint64_t gc_pending) {
    using prom::MetricType;
    prom::TextWriter w(prom::LabelEscape::WithCarriageReturn);
    const prom::Label adapter{"adapter", adapter_id};
    for (const Metric& x : kMetrics) {
        // The GC gauge has no cell: it follows the GC counter, counted at this moment.
        if (x.cell == kCellDiskUsed) {
            w.family("dataforts_blob_gc_pending", MetricType::Gauge, "Zero-refcount blobs waiting on retention floor.");
            w.sample("dataforts_blob_gc_pending", {adapter}, gc_pending);
        }
        w.family(x.name, x.type, x.help);
        w.sample(x.name, {adapter}, m.get(x.cell));
    }
    w.family("dataforts_blob_overflow_rejected_total", MetricType::Counter,
             "Receive-side admission rejections by reason.");
    for (size_t i = 0; i < 6; ++i)
        w.sample("dataforts_blob_overflow_rejected_total", {adapter, {"reason", kRejectReasons[i]}},
                 m.get(kCellRejectedFirst + i));
    w.family("dataforts_blob_overflow_high_water_triggered_total", MetricType::Counter,
             "Hysteresis transitions from inactive to active (false -> true).");
    w.sample("dataforts_blob_overflow_high_water_triggered_total", {adapter}, m.get(kCellHighWaterTriggered));
    w.family("dataforts_blob_overflow_low_water_cleared_total", MetricType::Counter,
             "Hysteresis transitions from active to inactive (true -> false).");
    w.sample("dataforts_blob_overflow_low_water_cleared_total", {adapter}, m.get(kCellLowWaterCleared));
    w.family("dataforts_blob_overflow_active", MetricType::Gauge,
             "1 iff the overflow tick is actively shedding (hysteresis high).");
    w.sample("dataforts_blob_overflow_active", {adapter}, uint64_t{m.get(kCellActive) != 0 ? 1u : 0u});
    w.family("dataforts_blob_overflow_disk_ratio", MetricType::Gauge,
             "Local disk usage ratio observed at the most recent tick.");
    // Thousandths as a decimal with exactly three digits after the point, from the integer itself.
    const uint64_t ratio = m.get(kCellDiskRatio);
    w.sample("dataforts_blob_overflow_disk_ratio", {adapter}, fmt::format("{}.{:03}", ratio / 1000, ratio % 1000));
    return std::move(w).text();
}

}  // namespace qel::dataforts
