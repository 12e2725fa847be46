#pragma once
// The cluster state of one node's ZereOS runtime and its state machine.
//
// `ClusterState::apply` is a synchronous reducer: it changes the state and nothing else. The loop
// hands it every source event that reached the state machine, in channel order, with the clock's
// current instant (read only on a tick, and as the state's now before the first tick).

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "zereos/events.hpp"

namespace qel::zereos {

enum class Lifecycle : uint8_t { Stopped = 0, Starting = 1, Running = 2, Stopping = 3 };

struct RestartState {
    enum class Kind : uint8_t { Idle = 0, BackingOff = 1, CrashLooping = 2 };
    Kind kind = Kind::Idle;
    Instant until = 0;
    friend bool operator==(const RestartState&, const RestartState&) = default;
};

struct DaemonEntry {
    DaemonKey key;
    RestartState restart;
    std::deque<Instant> failures;
    uint64_t initial_backoff_ns = 500 * kNsPerMs;
    uint64_t max_backoff_ns = 60 * kNsPerSec;
    uint64_t failure_window_ns = 60 * kNsPerSec;
    uint64_t crash_loop_cooldown_ns = 300 * kNsPerSec;
    uint64_t stable_after_ns = 60 * kNsPerSec;
    float backoff_multiplier = 2.0f;
    uint32_t max_failures = 5;
    uint64_t current_backoff_ns = 500 * kNsPerMs;
    std::optional<Instant> last_started;
    std::optional<DaemonHealth> health;
    std::optional<Instant> started_at;
    std::optional<Instant> stopped_at;
    std::optional<Instant> failed_at;
    float saturation = 0.0f;
    Lifecycle lifecycle = Lifecycle::Stopped;
};

struct AvoidEntry {
    std::string reason;
    Instant until = 0;
};

struct MemberList {
    std::vector<uint64_t> members;
    uint64_t value = 0;
};

struct ClusterState {
    std::vector<std::pair<uint64_t, uint64_t>> pending_evictions;  // (chain, victim)
    std::vector<std::pair<uint64_t, uint64_t>> pending_cutovers;   // (chain, target)
    LocalMaintenance local_maintenance;
    std::optional<Instant> now;
    std::optional<Instant> freeze_until;
    std::unordered_map<DaemonKey, DaemonEntry, DaemonKeyHash> daemons;
    std::unordered_map<uint64_t, std::set<uint64_t>> holders;
    std::unordered_map<uint64_t, uint64_t> leaders;
    std::unordered_map<uint64_t, uint64_t> peer_rtt;  // node -> round trip, ns
    std::unordered_map<uint64_t, uint8_t> peer_health;
    std::unordered_map<uint64_t, uint8_t> peer_maintenance;
    std::unordered_map<uint64_t, PeerMetrics> peer_metrics;
    std::unordered_map<uint64_t, MemberList> member_lists;
    std::unordered_map<uint64_t, AvoidEntry> avoid_list;
    std::unordered_map<uint64_t, Instant> last_eviction_at;
    std::unordered_map<DaemonKey, Instant, DaemonKeyHash> backoff_notices;

    // The state's now: the last tick, else the clock's current instant.
    Instant state_now(Instant clock_now) const noexcept { return now.value_or(clock_now); }
    bool frozen(Instant clock_now) const noexcept { return freeze_until && state_now(clock_now) < *freeze_until; }

    void apply(const ZereOsEvent& event, uint64_t this_node, Instant clock_now);
    void apply_admin(const AdminEvent& event, uint64_t this_node, Instant clock_now);
};

// True when the local maintenance state may move from `from` to `to` on a report.
bool maintenance_move_allowed(MaintenanceKind from, MaintenanceKind to) noexcept;

}  // namespace qel::zereos
