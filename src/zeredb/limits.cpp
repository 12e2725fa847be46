#include "zeredb/limits.hpp"

#include "base/clock.hpp"
#include "base/saturating.hpp"
#include "runtime/node_clock.hpp"

namespace qel::zeredb {

Budget::Budget(QueryLimits limits, std::shared_ptr<rt::NodeClock> clock, std::shared_ptr<CancelToken> cancel)
    : limits_(limits), clock_(std::move(clock)), cancel_(std::move(cancel)) {
    start_ns_ = clock_ ? clock_->monotonic_ns() : monotonic_ns();
}

Budget Budget::unlimited() {
    QueryLimits l;
    l.max_rows = UINT64_MAX;
    l.max_bytes_scanned = UINT64_MAX;
    l.max_duration_ms = UINT64_MAX;
    return Budget(l, nullptr, nullptr);
}

DbResult<void> Budget::check() {
    if (cancel_ && cancel_->is_cancelled()) return std::unexpected(ZereDbError::cancelled());
    if (limits_.max_duration_ms == UINT64_MAX) return {};
    const uint64_t now = clock_ ? clock_->monotonic_ns() : monotonic_ns();
    const uint64_t elapsed_ms = now > start_ns_ ? (now - start_ns_) / 1'000'000 : 0;
    if (elapsed_ms > limits_.max_duration_ms)
        return std::unexpected(
            ZereDbError::query_budget_exceeded(BudgetKind::MaxDuration, elapsed_ms, limits_.max_duration_ms));
    return {};
}

DbResult<void> Budget::row_out(uint64_t made, uint64_t payload_bytes, bool counts_bytes) {
    if (made > limits_.max_rows)
        return std::unexpected(ZereDbError::query_budget_exceeded(BudgetKind::MaxRows, made, limits_.max_rows));
    if (counts_bytes) {
        bytes_ = saturating_add(bytes_, saturating_add(payload_bytes, kRowOverheadBytes));
        if (bytes_ > limits_.max_bytes_scanned)
            return std::unexpected(
                ZereDbError::query_budget_exceeded(BudgetKind::MaxBytesScanned, bytes_, limits_.max_bytes_scanned));
    }
    return tick();
}

}  // namespace qel::zeredb
