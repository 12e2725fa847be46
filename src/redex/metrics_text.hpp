#pragma once
// The replication metrics as Prometheus text (exposition format 0.0.4).
//
// One row per metrics record: a channel's own label, or "__overflow__" shared by every channel past
// the manager's label limit (one series for all of them, since a series may appear only once).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "redex/replication_slot.hpp"

namespace qel::redex {

struct MetricsRow {
    std::string channel;
    uint64_t leader_lag_us = kLagAbsent;
    uint64_t replica_lag_us = kLagAbsent;
    // In the order of the counter blocks of the text.
    uint64_t counters[12] = {};

    static MetricsRow read(std::string channel, const ReplicationMetrics& m);
};

// Renders `rows` (sorted here by channel, byte order): the lag gauge block, then the counter
// blocks, every line ended by a line feed.
std::string render_replication_metrics(std::vector<MetricsRow> rows);

// Microseconds as seconds with six decimals, trailing zeros and a trailing point stripped.
std::string format_lag_seconds(uint64_t micros);
// Backslash, double quote, line feed and carriage return escaped for a label value.
std::string escape_label_value(std::string_view value);

}  // namespace qel::redex
