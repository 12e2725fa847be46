#pragma once
// The running budget of one execution: rows out of one step, bytes read or built, wall time on the

// at every 4096 rows and between steps, so a cross product or a long scan stops early.

#include <cstdint>
#include <memory>

#include "zeredb/query.hpp"

namespace qel::rt {
class NodeClock;
}

namespace qel::zeredb {

// Bytes a row counts against the scan budget and the cache: its payload and 40 for origin, seq and
// bookkeeping.
inline constexpr uint64_t kRowOverheadBytes = 40;
inline constexpr uint64_t kCheckEveryRows = 4096;

class Budget {
public:
    // A null clock means the system clock; a null token is never set.
    Budget(QueryLimits limits, std::shared_ptr<rt::NodeClock> clock, std::shared_ptr<CancelToken> cancel);
    // An unlimited budget for steps called on their own.
    static Budget unlimited();

    const QueryLimits& limits() const noexcept { return limits_; }

    // Time and cancellation.
    DbResult<void> check();
    // One input row looked at (no row made): a check every 4096 calls.
    DbResult<void> tick() {
        if (++ticks_ % kCheckEveryRows == 0) return check();
        return {};
    }
    // A row made by a step whose output now holds `made` rows; `payload_bytes` counts against the
    // scan budget when the row was read or built (not when a filter keeps an existing row).
    DbResult<void> row_out(uint64_t made, uint64_t payload_bytes, bool counts_bytes = true);

    uint64_t bytes_scanned() const noexcept { return bytes_; }

private:
    QueryLimits limits_;
    std::shared_ptr<rt::NodeClock> clock_;
    std::shared_ptr<CancelToken> cancel_;
    uint64_t start_ns_ = 0;
    uint64_t bytes_ = 0;
    uint64_t ticks_ = 0;
};

}  // namespace qel::zeredb
