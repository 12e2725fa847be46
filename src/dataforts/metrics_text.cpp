#include "dataforts/metrics_text.hpp"

#include <fmt/format.h>

namespace qel::dataforts {

namespace {

struct Metric {
    size_t cell;
    std::string_view name;
    std::string_view type;
    std::string_view help;
};

constexpr Metric kMetrics[] = {
    {kCellBlobsStored, "dataforts_blobs_stored_total", "counter", "Successful blob stores."},
    {kCellBlobsFetched, "dataforts_blobs_fetched_total", "counter", "Successful blob fetches."},
    {kCellBytesStored, "dataforts_blob_bytes_stored_total", "counter", "Bytes accepted by store."},
    {kCellGcSwept, "dataforts_blob_gc_swept_total", "counter", "Blobs removed by GC sweep."},
    {kCellDiskUsed, "dataforts_blob_disk_used_bytes", "gauge", "Bytes the adapter currently holds."},
    {kCellDiskCapacity, "dataforts_blob_disk_capacity_bytes", "gauge", "Operator-configured disk cap."},
    {kCellPushesAdmitted, "dataforts_blob_overflow_pushes_admitted_total", "counter",
     "Successful overflow pushes (Accepted ack)."},
    {kCellPushErrors, "dataforts_blob_overflow_push_errors_total", "counter",
     "Send-side overflow failures (non-Accepted ack + transport errors)."},
    {kCellPushedBytes, "dataforts_blob_overflow_pushed_bytes_total", "counter",
     "Bytes pushed via overflow (sum of size_bytes on Accepted)."},
    {kCellRejectedNoTarget, "dataforts_blob_overflow_rejected_no_target_total", "counter",
     "Tick computed a cold candidate but no overflow-enabled peer was reachable."},
};

constexpr std::string_view kRejectReasons[6] = {"no_storage_cap", "not_participating", "sender_not_overflowing",
                                                "unhealthy", "scope_mismatch", "insufficient_disk"};

std::string escape_label(std::string_view v) {
    std::string out;
    out.reserve(v.size());
    for (char c : v) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else out += c;
    }
    return out;
}

void header(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

}  // namespace

std::string render_blob_metrics(std::string_view adapter_id, const BlobMetrics& m, uint64_t gc_pending) {
    const std::string label = escape_label(adapter_id);
    std::string out;
    for (const Metric& x : kMetrics) {
        // The GC gauge has no cell: it follows the GC counter, counted at this moment.
        if (x.cell == kCellDiskUsed) {
            header(out, "dataforts_blob_gc_pending", "gauge", "Zero-refcount blobs waiting on retention floor.");
            out += fmt::format("dataforts_blob_gc_pending{{adapter=\"{}\"}} {}\n", label, gc_pending);
        }
        header(out, x.name, x.type, x.help);
        out += fmt::format("{}{{adapter=\"{}\"}} {}\n", x.name, label, m.get(x.cell));
    }
    header(out, "dataforts_blob_overflow_rejected_total", "counter", "Receive-side admission rejections by reason.");
    for (size_t i = 0; i < 6; ++i)
        out += fmt::format("dataforts_blob_overflow_rejected_total{{adapter=\"{}\",reason=\"{}\"}} {}\n", label,
                           kRejectReasons[i], m.get(kCellRejectedFirst + i));
    header(out, "dataforts_blob_overflow_high_water_triggered_total", "counter",
           "Hysteresis transitions from inactive to active (false -> true).");
    out += fmt::format("dataforts_blob_overflow_high_water_triggered_total{{adapter=\"{}\"}} {}\n", label,
                       m.get(kCellHighWaterTriggered));
    header(out, "dataforts_blob_overflow_low_water_cleared_total", "counter",
           "Hysteresis transitions from active to inactive (true -> false).");
    out += fmt::format("dataforts_blob_overflow_low_water_cleared_total{{adapter=\"{}\"}} {}\n", label,
                       m.get(kCellLowWaterCleared));
    header(out, "dataforts_blob_overflow_active", "gauge", "1 iff the overflow tick is actively shedding (hysteresis high).");
    out += fmt::format("dataforts_blob_overflow_active{{adapter=\"{}\"}} {}\n", label, m.get(kCellActive) != 0 ? 1 : 0);
    header(out, "dataforts_blob_overflow_disk_ratio", "gauge", "Local disk usage ratio observed at the most recent tick.");
    // Thousandths as a decimal with exactly three digits after the point, from the integer itself.
    const uint64_t ratio = m.get(kCellDiskRatio);
    out += fmt::format("dataforts_blob_overflow_disk_ratio{{adapter=\"{}\"}} {}.{:03}\n", label, ratio / 1000,
                       ratio % 1000);
    return out;
}

}  // namespace qel::dataforts
