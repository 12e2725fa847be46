#include "dataforts/overflow.hpp"

#include <cmath>

namespace qel::dataforts {

std::string_view overflow_scope_text(OverflowScope s) noexcept {
    switch (s) {
        case OverflowScope::Node: return "node";
        case OverflowScope::Zone: return "zone";
        case OverflowScope::Region: return "region";
        case OverflowScope::Zere: break;
    }
    return "zere";
}

std::optional<OverflowScope> parse_overflow_scope(std::string_view t) noexcept {
    if (t == "node") return OverflowScope::Node;
    if (t == "zone") return OverflowScope::Zone;
    if (t == "region") return OverflowScope::Region;
    if (t == "zere") return OverflowScope::Zere;
    return std::nullopt;
}

void overflow_tick(const OverflowConfig& config, uint64_t used, uint64_t capacity, BlobMetrics& metrics,
                   std::atomic<bool>& active) {
    if (capacity == 0) return;
    const double ratio = static_cast<double>(used) / static_cast<double>(capacity);
    metrics.set(kCellDiskUsed, used);
    metrics.set(kCellDiskCapacity, capacity);
    metrics.set(kCellDiskRatio, static_cast<uint64_t>(std::llround(ratio * 1000.0)));
    bool now_active = active.load(std::memory_order_acquire);
    if (!now_active && ratio >= config.high_water_ratio) {
        now_active = true;
        active.store(true, std::memory_order_release);
        metrics.add(kCellHighWaterTriggered, 1);
    } else if (now_active && ratio <= config.low_water_ratio) {
        now_active = false;
        active.store(false, std::memory_order_release);
        metrics.add(kCellLowWaterCleared, 1);
    }
    metrics.set(kCellActive, now_active ? 1 : 0);
    // Shedding would start here; with no peer protocol to push to, every active tick has no target.
    if (now_active) metrics.add(kCellRejectedNoTarget, 1);
}

}  // namespace qel::dataforts
