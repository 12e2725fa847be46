#pragma once
// The counters of one greedy placement runtime and their Prometheus text.
//
// Per-channel counters live in a sharded map by channel name; a name gets its own counters only while
// the map holds fewer than 1024 names, later names share those of "__overflow__". The totals are plain
// atomics. The text writes eleven metrics in a fixed order, each as its HELP and TYPE lines and its
// samples; the four per-channel metrics have one sample per row, rows in ascending byte order of the
// name, label values escaped (backslash, double quote, line feed).

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/keyed_hash.hpp"
#include "base/sharded_map.hpp"

namespace qel::dataforts::greedy {

inline constexpr size_t kMaxMetricChannels = 1024;
inline constexpr std::string_view kOverflowChannel = "__overflow__";

struct ChannelCounters {
    std::atomic<uint64_t> cache_hits{0};
    std::atomic<uint64_t> serve_count{0};
    std::atomic<uint64_t> evictions{0};
    std::atomic<uint64_t> bytes_resident{0};
};

enum class AdmitReason : uint8_t { Scope = 0, Intent = 1, Colocation = 2, Capacity = 3, Bandwidth = 4 };
enum class PullReason : uint8_t {
    NoStorage = 0,
    GreedyDisabled = 1,
    ProximityZero = 2,
    Unhealthy = 3,
    ScopeMismatch = 4
};
enum class PrefetchOutcome : uint8_t { Ok = 0, Err = 1 };

std::string_view to_string(AdmitReason r) noexcept;
std::string_view to_string(PullReason r) noexcept;

struct GreedyTotals {
    std::array<uint64_t, 5> admit_rejected{};
    uint64_t io_budget_used_bytes = 0;
    uint64_t observer_dropped_overloaded = 0;
    uint64_t gravity_heat_unattributed = 0;
    uint64_t blob_pulls_admitted = 0;
    std::array<uint64_t, 5> blob_pulls_rejected{};
    std::array<uint64_t, 2> blob_prefetches{};
    friend bool operator==(const GreedyTotals&, const GreedyTotals&) = default;
};

struct GreedyMetricsRow {
    std::string name;
    uint64_t cache_hits = 0;
    uint64_t serve_count = 0;
    uint64_t evictions = 0;
    uint64_t bytes_resident = 0;
};

struct GreedyMetricsSnapshot {
    std::vector<GreedyMetricsRow> rows;  // ascending byte order of the name
    GreedyTotals totals;
};

class GreedyMetrics {
public:
    GreedyMetrics() = default;
    GreedyMetrics(const GreedyMetrics&) = delete;
    GreedyMetrics& operator=(const GreedyMetrics&) = delete;

    // The counters of `name`, made at zero on first use (beyond 1024 names: those of "__overflow__").
    std::shared_ptr<ChannelCounters> channel(std::string_view name);

    void admit_rejected(AdmitReason r) noexcept {
        admit_rejected_[static_cast<size_t>(r)].fetch_add(1, std::memory_order_relaxed);
    }
    void pull_rejected(PullReason r) noexcept {
        pulls_rejected_[static_cast<size_t>(r)].fetch_add(1, std::memory_order_relaxed);
    }
    void prefetch(PrefetchOutcome o) noexcept {
        prefetches_[static_cast<size_t>(o)].fetch_add(1, std::memory_order_relaxed);
    }
    void pull_admitted() noexcept { pulls_admitted_.fetch_add(1, std::memory_order_relaxed); }
    void dropped_overloaded() noexcept { dropped_overloaded_.fetch_add(1, std::memory_order_relaxed); }
    void heat_unattributed() noexcept { heat_unattributed_.fetch_add(1, std::memory_order_relaxed); }
    void set_io_budget_used(uint64_t bytes) noexcept { io_budget_used_.store(bytes, std::memory_order_relaxed); }

    GreedyMetricsSnapshot snapshot() const;
    static std::string render_prometheus(const GreedyMetricsSnapshot& snapshot);
    std::string prometheus_text() const { return render_prometheus(snapshot()); }

private:
    ShardedMap<std::string, std::shared_ptr<ChannelCounters>, KeyedHash<std::string>> channels_;
    std::mutex insert_mu_;
    size_t names_ = 0;  // under insert_mu_
    std::array<std::atomic<uint64_t>, 5> admit_rejected_{};
    std::atomic<uint64_t> io_budget_used_{0};
    std::atomic<uint64_t> dropped_overloaded_{0};
    std::atomic<uint64_t> heat_unattributed_{0};
    std::atomic<uint64_t> pulls_admitted_{0};
    std::array<std::atomic<uint64_t>, 5> pulls_rejected_{};
    std::array<std::atomic<uint64_t>, 2> prefetches_{};
};

}  // namespace qel::dataforts::greedy
