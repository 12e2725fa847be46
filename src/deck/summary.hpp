#pragma once
// The Deck's rolled-up view of a snapshot: counts instead of tables.

#include <cstdint>
#include <optional>

#include "zereos/snapshot.hpp"

namespace qel::deck {

struct StatusSummary {
    std::optional<uint64_t> freeze_remaining_ms;
    uint64_t peers_healthy = 0;
    uint64_t peers_degraded = 0;
    uint64_t peers_unreachable = 0;
    uint64_t peers_unknown = 0;
    uint64_t daemons_running = 0;
    uint64_t daemons_starting = 0;
    uint64_t daemons_stopping = 0;
    uint64_t daemons_stopped = 0;
    uint64_t daemons_backing_off = 0;    // across lifecycles
    uint64_t daemons_crash_looping = 0;  // across lifecycles
    uint64_t replica_chains = 0;
    uint64_t avoid_list_entries = 0;
    uint64_t recently_emitted_count = 0;
    uint64_t recent_failure_count = 0;
    uint64_t admin_audit_ring_depth = 0;
    bool local_maintenance_active = false;  // any state but Active
    friend bool operator==(const StatusSummary&, const StatusSummary&) = default;
};

StatusSummary summarize(const zereos::ZereOsSnapshot& snapshot);

}  // namespace qel::deck
