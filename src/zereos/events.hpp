#pragma once
// The vocabulary of a ZereOS runtime: instants, daemon keys, operator commands, the eighteen kinds of
// event on the loop's source channel and the eleven kinds of action the reconciler plans.
//
// Time inside the runtime is the node clock's monotonic nanoseconds (`Instant`); durations are
// nanosecond counts. Arithmetic on instants saturates in one of two ways, named below, because the
// rules differ by place: a back-off or avoid expiry that would overflow falls back to its base instant,
// a deadline or freeze end stops at the largest instant.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/record_codec.hpp"
#include "base/result.hpp"

namespace qel::zereos {

using Instant = uint64_t;  // monotonic nanoseconds of the node clock

inline constexpr uint64_t kNsPerMs = 1'000'000ULL;
inline constexpr uint64_t kNsPerSec = 1'000'000'000ULL;

// t + d, or t itself when the sum is out of range.
constexpr Instant add_or_base(Instant t, uint64_t d) noexcept { return t > UINT64_MAX - d ? t : t + d; }
// t + d, stopping at the largest instant.
constexpr Instant add_saturating(Instant t, uint64_t d) noexcept { return t > UINT64_MAX - d ? UINT64_MAX : t + d; }
// a - b, 0 when a is earlier.
constexpr uint64_t since(Instant a, Instant b) noexcept { return a > b ? a - b : 0; }
// Whole milliseconds of a nanosecond difference a - b, 0 when a is earlier.
constexpr uint64_t ms_since(Instant a, Instant b) noexcept { return since(a, b) / kNsPerMs; }
constexpr uint64_t ms_of(uint64_t ns) noexcept { return ns / kNsPerMs; }

// A duration as operators and the command encoding carry it: whole seconds and nanoseconds.
struct Span {
    uint64_t secs = 0;
    uint32_t nanos = 0;
    // Nanoseconds, stopping at the largest count.
    uint64_t as_ns_saturating() const noexcept {
        if (secs > (UINT64_MAX - nanos) / kNsPerSec) return UINT64_MAX;
        return secs * kNsPerSec + nanos;
    }
    static Span from_ms(uint64_t ms) noexcept { return Span{ms / 1000, static_cast<uint32_t>((ms % 1000) * kNsPerMs)}; }
    friend bool operator==(const Span&, const Span&) = default;
};

// A daemon as the daemon table and the desired tables name it.
struct DaemonKey {
    std::string name;
    uint64_t id = 0;
    // The id first: it nearly always decides, and costs no string compare.
    friend bool operator==(const DaemonKey& a, const DaemonKey& b) noexcept { return a.id == b.id && a.name == b.name; }
    friend auto operator<=>(const DaemonKey& a, const DaemonKey& b) {
        if (auto c = a.id <=> b.id; c != 0) return c;
        return a.name <=> b.name;
    }
};

// Hashes the id alone (an origin hash, already well spread); keys that share an id differ by name
// only in equality.
struct DaemonKeyHash {
    size_t operator()(const DaemonKey& k) const noexcept;
};

// ---- daemon reports ---------------------------------------------------------------------------------

enum class HealthKind : uint8_t { Healthy = 0, Degraded = 1, Unhealthy = 2 };

struct DaemonHealth {
    HealthKind kind = HealthKind::Healthy;
    std::string reason;  // Degraded only
    friend bool operator==(const DaemonHealth&, const DaemonHealth&) = default;
};

enum class ReportKind : uint32_t { Started = 0, Stopped = 1, Failed = 2, Health = 3, Saturation = 4 };

struct DaemonReport {
    std::string name;
    uint64_t id = 0;
    ReportKind kind = ReportKind::Started;
    Instant at = 0;           // Started, Stopped, Failed
    std::string reason;       // Failed
    DaemonHealth health;      // Health
    float saturation = 0.0f;  // Saturation
    bool requested = false;   // Stopped: the stop was asked for (a stop action or a graceful shutdown)
};

// ---- maintenance --------------------------------------------------------------------------------------

enum class MaintenanceKind : uint8_t {
    Active = 0,
    EnteringMaintenance = 1,
    Maintenance = 2,
    ExitingMaintenance = 3,
    DrainFailed = 4,
    Recovery = 5,
};
const char* maintenance_name(MaintenanceKind k) noexcept;

struct LocalMaintenance {
    MaintenanceKind kind = MaintenanceKind::Active;
    Instant since = 0;                // every variant but Active
    std::optional<Instant> deadline;  // EnteringMaintenance: the drain deadline
    std::string reason;               // DrainFailed
    friend bool operator==(const LocalMaintenance&, const LocalMaintenance&) = default;
};

// ---- operator commands ----------------------------------------------------------------------------------

namespace admin {
struct EnterMaintenance {
    uint64_t node = 0;
    std::optional<Span> drain_for;
    friend bool operator==(const EnterMaintenance&, const EnterMaintenance&) = default;
};
struct ExitMaintenance {
    uint64_t node = 0;
    friend bool operator==(const ExitMaintenance&, const ExitMaintenance&) = default;
};
struct Drain {
    uint64_t node = 0;
    Span drain_for;
    friend bool operator==(const Drain&, const Drain&) = default;
};
struct Cordon {
    uint64_t node = 0;
    friend bool operator==(const Cordon&, const Cordon&) = default;
};
struct Uncordon {
    uint64_t node = 0;
    friend bool operator==(const Uncordon&, const Uncordon&) = default;
};
struct RestartAllDaemons {
    uint64_t node = 0;
    friend bool operator==(const RestartAllDaemons&, const RestartAllDaemons&) = default;
};
struct ClearAvoidList {
    uint64_t node = 0;
    friend bool operator==(const ClearAvoidList&, const ClearAvoidList&) = default;
};
struct DropReplicas {
    uint64_t node = 0;
    std::vector<uint64_t> chains;
    friend bool operator==(const DropReplicas&, const DropReplicas&) = default;
};
struct InvalidatePlacement {
    uint64_t node = 0;
    friend bool operator==(const InvalidatePlacement&, const InvalidatePlacement&) = default;
};
struct FreezeCluster {
    Span ttl;
    friend bool operator==(const FreezeCluster&, const FreezeCluster&) = default;
};
struct ThawCluster {
    friend bool operator==(const ThawCluster&, const ThawCluster&) = default;
};
// Scope of an avoid-list flush: Local(node), OnPeer(peer) or Global.
struct FlushAvoidLists {
    enum class Scope : uint8_t { Local = 0, OnPeer = 1, Global = 2 };
    Scope scope = Scope::Global;
    uint64_t node = 0;  // Local: the node; OnPeer: the peer
    friend bool operator==(const FlushAvoidLists&, const FlushAvoidLists&) = default;
};
struct ForceEvictReplica {
    uint64_t chain = 0;
    uint64_t victim = 0;
    friend bool operator==(const ForceEvictReplica&, const ForceEvictReplica&) = default;
};
struct ForceRestartDaemon {
    uint64_t id = 0;
    std::string name;
    friend bool operator==(const ForceRestartDaemon&, const ForceRestartDaemon&) = default;
};
struct ForceCutover {
    uint64_t chain = 0;
    uint64_t target = 0;
    friend bool operator==(const ForceCutover&, const ForceCutover&) = default;
};
struct KillMigration {
    uint64_t migration = 0;
    friend bool operator==(const KillMigration&, const KillMigration&) = default;
};
}  // namespace admin

// The sixteen operator commands; the index is the variant index (0-8 ordinary, 9-15 ICE).
using AdminEvent =
    std::variant<admin::EnterMaintenance, admin::ExitMaintenance, admin::Drain, admin::Cordon, admin::Uncordon,
                 admin::RestartAllDaemons, admin::ClearAvoidList, admin::DropReplicas, admin::InvalidatePlacement,
                 admin::FreezeCluster, admin::ThawCluster, admin::FlushAvoidLists, admin::ForceEvictReplica,
                 admin::ForceRestartDaemon, admin::ForceCutover, admin::KillMigration>;

inline constexpr uint32_t kFirstIceKind = 9;
const char* admin_kind_name(const AdminEvent& e) noexcept;  // "EnterMaintenance", ...

// The compact record form of a command (the body operators sign after their domain tag and time).
void encode_admin_event(RecordWriter& w, const AdminEvent& e);
Result<AdminEvent, RecordError> decode_admin_event(RecordReader& r);
// An ICE action alone: the same fields, variant indices 0-6 for admin kinds 9-15. Encoding a command
// below kind 9 as an ICE action is a programming fault.
void encode_ice_action(RecordWriter& w, const AdminEvent& e);
Result<AdminEvent, RecordError> decode_ice_action(RecordReader& r);

struct OperatorSignature {
    uint64_t operator_id = 0;
    std::vector<uint8_t> signature;  // 64 bytes when well formed
    friend bool operator==(const OperatorSignature&, const OperatorSignature&) = default;
};

// ---- source events -----------------------------------------------------------------------------------

enum class LogLevel : uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// Peer resource figures as a peer-info source reports them.
struct PeerMetrics {
    std::optional<double> cpu_load_1m;
    std::optional<uint64_t> mem_used_bytes, mem_total_bytes, disk_used_bytes, disk_total_bytes;
    std::optional<float> saturation_trend;
    std::vector<std::string> capability_set;
    std::optional<std::string> software_version;
    std::optional<uint64_t> forked_from;
};

namespace ev {
struct Tick {};
struct HolderChange {
    uint32_t kind = 0;
    uint64_t chain = 0;
    uint64_t node = 0;
};  // kinds 1, 2 remove
struct PeerRtt {
    uint64_t node = 0;
    uint64_t rtt_ns = 0;
};
struct PeerHealth {
    uint64_t node = 0;
    uint8_t health = 0;
};
struct AdminCommand {
    AdminEvent event;
};
struct IceCommit {
    std::vector<OperatorSignature> signatures;
    AdminEvent action;  // an ICE kind (index >= 9)
    std::array<uint8_t, 32> blast_hash{};
    uint64_t issued_at_ms = 0;
};
struct SignedAdminCommand {
    AdminEvent event;
    OperatorSignature signature;
    uint64_t issued_at_ms = 0;
};
struct DaemonLog {
    std::optional<uint64_t> daemon_id;
    LogLevel level = LogLevel::Info;
    std::string message;
};
struct MemberListChange {
    uint64_t key = 0;
    uint64_t member = 0;
    uint64_t value = 0;
    bool add = true;
};
struct DesiredReplicaCount {
    uint64_t chain = 0;
    uint32_t count = 0;
};
// Intent byte (0 run, anything else stop) and an optional placement node.
struct DaemonTableEntry {
    DaemonKey daemon;
    uint8_t intent = 0;
    std::optional<uint64_t> placement;
};
struct ChainFlag {
    uint64_t chain = 0;
    uint8_t flag = 0;
};
struct LeaderUpdate {
    uint64_t chain = 0;
    std::optional<uint64_t> leader;
};
struct LeaderLost {
    uint64_t chain = 0;
    uint64_t node = 0;
};
struct LeaderElected {
    uint64_t chain = 0;
    uint64_t node = 0;
};
struct MaintenanceReport {
    uint64_t node = 0;
    LocalMaintenance state;
};
struct LoopShutdown {};
}  // namespace ev

// Tags 0-17 are the variant indices.
using ZereOsEvent =
    std::variant<ev::Tick, ev::HolderChange, DaemonReport, ev::PeerRtt, ev::PeerHealth, ev::AdminCommand, ev::IceCommit,
                 ev::SignedAdminCommand, ev::DaemonLog, ev::MemberListChange, ev::DesiredReplicaCount,
                 ev::DaemonTableEntry, ev::ChainFlag, ev::LeaderUpdate, ev::LeaderLost, ev::LeaderElected,
                 ev::MaintenanceReport, ev::LoopShutdown>;

// ---- actions -----------------------------------------------------------------------------------------

namespace act {
struct StartDaemon {
    std::string name;
    uint64_t id = 0;
    friend bool operator==(const StartDaemon&, const StartDaemon&) = default;
};
struct StopDaemon {
    std::string name;
    uint64_t id = 0;
    std::string reason;
    Instant deadline = 0;
    friend bool operator==(const StopDaemon&, const StopDaemon&) = default;
};
struct PullReplica {
    uint64_t chain = 0;
    uint64_t source = 0;
    friend bool operator==(const PullReplica&, const PullReplica&) = default;
};
struct DropReplica {
    uint64_t chain = 0;
    friend bool operator==(const DropReplica&, const DropReplica&) = default;
};
struct RequestPlacement {
    std::optional<uint64_t> preferred;
    std::vector<uint64_t> holders;
    uint64_t chain = 0;
    friend bool operator==(const RequestPlacement&, const RequestPlacement&) = default;
};
struct RequestEviction {
    uint64_t chain = 0;
    uint64_t victim = 0;
    friend bool operator==(const RequestEviction&, const RequestEviction&) = default;
};
struct MigrateBlob {
    uint64_t blob = 0;
    uint64_t target = 0;
    friend bool operator==(const MigrateBlob&, const MigrateBlob&) = default;
};
struct ReduceHeat {
    uint64_t chain = 0;
    uint64_t node = 0;
    friend bool operator==(const ReduceHeat&, const ReduceHeat&) = default;
};
struct MarkAvoid {
    std::string reason;
    uint64_t ttl_ns = 0;
    uint64_t node = 0;
    friend bool operator==(const MarkAvoid&, const MarkAvoid&) = default;
};
struct ApplyBackoff {
    std::string name;
    uint64_t id = 0;
    Instant until = 0;
    friend bool operator==(const ApplyBackoff&, const ApplyBackoff&) = default;
};
// Target: Maintenance, DrainFailed (with reason), Recovery or Active.
struct CommitMaintenanceTransition {
    MaintenanceKind target = MaintenanceKind::Active;
    std::string reason;
    uint64_t node = 0;
    friend bool operator==(const CommitMaintenanceTransition&, const CommitMaintenanceTransition&) = default;
};
}  // namespace act

using ZereOsAction = std::variant<act::StartDaemon, act::StopDaemon, act::PullReplica, act::DropReplica,
                                  act::RequestPlacement, act::RequestEviction, act::MigrateBlob, act::ReduceHeat,
                                  act::MarkAvoid, act::ApplyBackoff, act::CommitMaintenanceTransition>;

// "start_daemon", "stop_daemon", ... by variant index; "" outside 0-10.
const char* action_kind_name(size_t index) noexcept;
inline const char* action_kind_name(const ZereOsAction& a) noexcept { return action_kind_name(a.index()); }

}  // namespace qel::zereos
