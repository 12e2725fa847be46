#pragma once
// The cluster view a ZereOS loop publishes after every tick: an immutable value built from the state
// against one reference instant, with every map ordered by id so that equality and any written form
// are deterministic. The four long lists are shared immutable arrays, so copying a snapshot is cheap.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "zereos/events.hpp"
#include "zereos/state.hpp"

namespace qel::zereos {

struct FailureRecord {
    uint64_t seq = 0;
    std::string source;
    std::string reason;
    uint64_t recorded_at_ms = 0;
    friend bool operator==(const FailureRecord&, const FailureRecord&) = default;
};

struct LogRecord {
    uint64_t seq = 0;
    uint64_t ts_ms = 0;
    LogLevel level = LogLevel::Info;
    std::optional<uint64_t> daemon_id;
    std::optional<uint64_t> node_id;
    std::string message;
    bool chain_pending = false;
    friend bool operator==(const LogRecord&, const LogRecord&) = default;
};

struct AuditOutcome {
    enum class Kind : uint8_t { Accepted = 0, Rejected = 1, Unverified = 2 };
    Kind kind = Kind::Unverified;
    std::string reject_kind;     // Rejected
    std::string reject_message;  // Rejected
    friend bool operator==(const AuditOutcome&, const AuditOutcome&) = default;
};

struct AdminAuditRecord {
    AdminEvent event;
    std::vector<uint64_t> operator_ids;
    AuditOutcome outcome;
    uint64_t seq = 0;
    uint64_t committed_at_ms = 0;
    bool chain_pending = false;
    friend bool operator==(const AdminAuditRecord&, const AdminAuditRecord&) = default;
};

enum class MigrationPhaseView : uint8_t { Snapshot, Transfer, Restore, Replay, Cutover, Complete };

struct MigrationRecordView {
    uint64_t daemon_origin = 0;
    MigrationPhaseView phase = MigrationPhaseView::Snapshot;
    uint64_t elapsed_ms = 0;
    uint64_t source_node = 0;
    uint64_t target_node = 0;
    uint64_t age_in_phase_ms = 0;
    std::optional<uint64_t> snapshot_bytes;
    uint32_t retries = 0;
    std::optional<uint8_t> progress_pct;
    uint32_t buffered_events = 0;
    friend bool operator==(const MigrationRecordView&, const MigrationRecordView&) = default;
};

struct RestartView {
    RestartState::Kind kind = RestartState::Kind::Idle;
    uint64_t until_ms = 0;  // remaining, BackingOff and CrashLooping
    friend bool operator==(const RestartView&, const RestartView&) = default;
};

struct DaemonView {
    std::string name;
    Lifecycle lifecycle = Lifecycle::Stopped;
    std::optional<DaemonHealth> health;
    float saturation = 0.0f;
    RestartView restart_state;
    uint64_t placement = 0;
    uint64_t age_ms = 0;
};

struct ReplicaView {
    std::optional<uint64_t> leader;
    std::vector<uint64_t> holders;
    std::optional<uint32_t> desired_count;
    friend bool operator==(const ReplicaView&, const ReplicaView&) = default;
};

struct PeerView {
    std::optional<uint64_t> rtt_ms;
    std::optional<uint8_t> health;       // 0 Healthy, 1 Degraded, 2 Unreachable
    std::optional<uint8_t> maintenance;  // MaintenanceKind index
    std::optional<double> cpu_load_1m;
    std::optional<uint64_t> mem_used_bytes, mem_total_bytes, disk_used_bytes, disk_total_bytes;
    std::optional<float> saturation_trend;
    std::set<std::string> capability_set;
    std::optional<std::string> software_version;
    std::optional<uint64_t> forked_from;
};

struct AvoidEntryView {
    std::string reason;
    uint64_t ttl_ms = 0;
    friend bool operator==(const AvoidEntryView&, const AvoidEntryView&) = default;
};

struct LocalMaintenanceView {
    MaintenanceKind kind = MaintenanceKind::Active;
    uint64_t since_ms = 0;
    std::optional<uint64_t> deadline_remaining_ms;
    std::string reason;
    friend bool operator==(const LocalMaintenanceView&, const LocalMaintenanceView&) = default;
};

struct RecentAction {
    uint64_t id = 0;
    std::string kind;
    uint64_t age_ms = 0;
    friend bool operator==(const RecentAction&, const RecentAction&) = default;
};

// An action the loop handed to the executor, kept in its emitted-action history.
struct ActionEnvelope {
    ZereOsAction action;
    Instant emitted_at = 0;
    uint64_t id = 0;
};

template <class T>
using SharedArray = std::shared_ptr<const std::vector<T>>;

struct ZereOsSnapshot {
    std::map<uint64_t, DaemonView> daemons;
    std::map<uint64_t, ReplicaView> replicas;
    std::map<uint64_t, PeerView> peers;
    std::map<uint64_t, AvoidEntryView> avoid_list;
    LocalMaintenanceView local_maintenance;
    SharedArray<RecentAction> recently_emitted;
    std::deque<FailureRecord> recent_failures;
    std::optional<uint64_t> freeze_remaining_ms;
    SharedArray<AdminAuditRecord> admin_audit;
    SharedArray<LogRecord> log_ring;
    SharedArray<MigrationRecordView> in_flight_migrations;
    uint64_t runtime_epoch_id = 0;

    ZereOsSnapshot();  // empty, with empty shared arrays

    struct Inputs {
        const ClusterState& state;
        const std::unordered_map<uint64_t, uint32_t>& desired_counts;
        const std::deque<ActionEnvelope>& recent;
        std::vector<FailureRecord> failures;
        std::vector<MigrationRecordView> migrations;
        // The rings, already copied into shared arrays (the loop copies a ring only when it changed).
        SharedArray<AdminAuditRecord> audit;
        SharedArray<LogRecord> log;
        uint64_t this_node = 0;
    };
    // Pure: reads no clock. Ages and remaining times are taken against `at`.
    static ZereOsSnapshot build(const Inputs& in, Instant at);
};

// Field-by-field; two NaNs compare equal, so a NaN reading does not count as a change on every tick.
bool operator==(const ZereOsSnapshot& a, const ZereOsSnapshot& b);
bool operator==(const DaemonView& a, const DaemonView& b);
bool operator==(const PeerView& a, const PeerView& b);

}  // namespace qel::zereos
