#pragma once
// Disk-pressure overflow of the mesh blob adapter: its settings, the twenty counter cells the adapter
// reports, and the local half of the overflow tick (measure, compare against the water marks, flip
// the active flag with hysteresis). Nothing is pushed to peers: no push protocol exists, so the push
// and admission cells (6-8, 10-15) stay 0.

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>

namespace qel::dataforts {

enum class OverflowScope : uint8_t { Node = 0, Zone = 1, Region = 2, Zere = 3 };

// "node", "zone", "region", "zere".
std::string_view overflow_scope_text(OverflowScope s) noexcept;
std::optional<OverflowScope> parse_overflow_scope(std::string_view text) noexcept;

struct OverflowConfig {
    bool enabled = false;
    double high_water_ratio = 0.85;
    double low_water_ratio = 0.70;
    uint64_t max_pushes_per_tick = 16;
    OverflowScope scope = OverflowScope::Zere;
    uint64_t tick_interval_ms = 30000;
    friend bool operator==(const OverflowConfig&, const OverflowConfig&) = default;
};

// The settings behind a read-write lock, held only to copy in or out: a reader sees a whole config.
class OverflowSettings {
public:
    explicit OverflowSettings(OverflowConfig c = {}) : config_(c) {}
    OverflowConfig get() const {
        std::shared_lock lock(mu_);
        return config_;
    }
    bool enabled() const {
        std::shared_lock lock(mu_);
        return config_.enabled;
    }
    void set(const OverflowConfig& c) {
        std::unique_lock lock(mu_);
        config_ = c;
    }
    void set_enabled(bool e) {
        std::unique_lock lock(mu_);
        config_.enabled = e;
    }

private:
    mutable std::shared_mutex mu_;
    OverflowConfig config_;
};

// The adapter's counter cells, in their fixed order.
enum BlobMetricCell : size_t {
    kCellBlobsStored = 0,
    kCellBlobsFetched = 1,
    kCellBytesStored = 2,
    kCellGcSwept = 3,
    kCellDiskUsed = 4,
    kCellDiskCapacity = 5,
    kCellPushesAdmitted = 6,
    kCellPushErrors = 7,
    kCellPushedBytes = 8,
    kCellRejectedNoTarget = 9,
    kCellRejectedFirst = 10,  // 10-15: one per admission-rejection reason
    kCellHighWaterTriggered = 16,
    kCellLowWaterCleared = 17,
    kCellActive = 18,
    kCellDiskRatio = 19,  // thousandths
    kBlobMetricCells = 20,
};

struct BlobMetrics {
    std::array<std::atomic<uint64_t>, kBlobMetricCells> cells{};
    void add(size_t cell, uint64_t v) noexcept { cells[cell].fetch_add(v, std::memory_order_relaxed); }
    void set(size_t cell, uint64_t v) noexcept { cells[cell].store(v, std::memory_order_relaxed); }
    uint64_t get(size_t cell) const noexcept { return cells[cell].load(std::memory_order_relaxed); }
};

// One local tick: with `used` of `capacity` bytes it sets the disk cells and the ratio (thousandths),
// turns `active` on at ratio >= high water (counting a trigger) and off at <= low water (counting a
// clear), and counts a tick with no push target while active (nothing can be pushed). A capacity of
// 0 measures nothing.
void overflow_tick(const OverflowConfig& config, uint64_t used, uint64_t capacity, BlobMetrics& metrics,
                   std::atomic<bool>& active);

// 0 ms ticks every second.
inline uint64_t overflow_tick_ms(const OverflowConfig& c) noexcept {
    return c.tick_interval_ms == 0 ? 1000 : c.tick_interval_ms;
}

}  // namespace qel::dataforts
