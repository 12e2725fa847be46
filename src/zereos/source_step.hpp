#pragma once
// The loop's source-event step: every event from the source channel passes here before the state
// machine. Operator commands are gated (cluster freeze), verified when a verifier is installed,
// audited once each and applied; log lines go to the log ring; the desired-state tables are kept
// here; drains are announced to the daemons once per change of this node's maintenance state.

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "runtime/node_clock.hpp"
#include "zereos/events.hpp"
#include "zereos/reconcile.hpp"
#include "zereos/sinks.hpp"
#include "zereos/snapshot.hpp"
#include "zereos/state.hpp"

namespace qel::zereos {

inline constexpr size_t kAuditRingCapacity = 256;
inline constexpr size_t kLogRingCapacity = 2048;
inline constexpr uint64_t kDefaultDrainNs = 30 * kNsPerSec;

inline constexpr const char* kFreezeGateMessage =
    "ordinary admin commits are gated during a cluster freeze; thaw via the ICE surface to unblock";

// What a command carried besides its event: kept with its audit record by a durable audit sink.
struct CommandProvenance {
    std::optional<uint64_t> issued_at_ms;
    std::optional<std::array<uint8_t, 32>> blast_hash;
    std::vector<OperatorSignature> signatures;
};

// Checks signed commands and ICE commits; the answer is Accepted or a rejection.
class CommandVerifier {
public:
    virtual ~CommandVerifier() = default;
    virtual AuditOutcome verify_signed(const ev::SignedAdminCommand& cmd, uint64_t now_ms) = 0;
    virtual AuditOutcome verify_ice(const ev::IceCommit& commit, uint64_t now_ms) = 0;
    // An unsigned command while this verifier is installed (Unverified lets it through).
    virtual AuditOutcome verify_unsigned(const AdminEvent&, uint64_t) {
        return AuditOutcome{AuditOutcome::Kind::Unverified, {}, {}};
    }
    // Whether signatures are checked against an operator registry (not only freshness and replays).
    virtual bool enforces_signatures() const noexcept { return true; }
};

class AuditSink {
public:
    virtual ~AuditSink() = default;
    // False: the record was not taken (it stays in the ring marked chain_pending).
    virtual bool append(const AdminAuditRecord& record, const CommandProvenance& provenance) = 0;
};

class LogSink {
public:
    virtual ~LogSink() = default;
    virtual bool append(const LogRecord& record) = 0;
};

class MigrationAbortDispatcher {
public:
    virtual ~MigrationAbortDispatcher() = default;
    virtual bool is_noop() const = 0;
    virtual Result<void, TextError> abort_migration(uint64_t migration) = 0;
};

class NoopMigrationAborter final : public MigrationAbortDispatcher {
public:
    bool is_noop() const override { return true; }
    Result<void, TextError> abort_migration(uint64_t) override { return {}; }
};

// A refused or accepted command as the store replays it: the outcome is the recorded one.
struct ReplayedAudit {
    AdminAuditRecord record;
    // The command as the state machine got it (the ICE action converted), when applied.
    bool applied = false;
};

class SourceStep {
public:
    SourceStep(uint64_t this_node, std::shared_ptr<rt::NodeClock> clock, std::shared_ptr<FailureRecorder> failures);

    // Handles one event that is not a tick or a shutdown: gates, audits, applies to `state`. False
    // only when the table journal refused the event (nothing was applied). For an operator command,
    // `verdict` (when given) gets the outcome it was audited with.
    bool handle(ClusterState& state, ZereOsEvent event, AuditOutcome* verdict = nullptr);
    // After a tick reached the state machine.
    void after_tick(ClusterState& state) { notify_maintenance(state); }

    // Replay of stored history: no verification, sinks, notices or new records.
    // `at` is the monotonic instant the entry stands for (the state's now while it is applied).
    void replay_audit(ClusterState& state, AdminAuditRecord record, Instant at);
    // Loads what a journal checkpoint kept of this step, before the entries after it replay.
    void restore_checkpoint(const ClusterState& state, DesiredState desired, const std::vector<AdminAuditRecord>& ring,
                            uint64_t audit_seq);
    void replay_table(ClusterState& state, const ZereOsEvent& event, Instant at);
    // The sequences continue after replayed records.
    void restore_sequences(uint64_t audit_seq, uint64_t log_seq);

    const DesiredState& desired() const noexcept { return desired_; }
    const std::deque<AdminAuditRecord>& audit_ring() const noexcept { return audit_; }
    const std::deque<LogRecord>& log_ring() const noexcept { return log_; }
    uint64_t audit_seq() const noexcept { return audit_seq_; }
    uint64_t log_seq() const noexcept { return log_seq_; }
    // Bumped whenever a ring changes (the loop copies a ring into the snapshot only then).
    uint64_t audit_version() const noexcept { return audit_version_; }
    uint64_t log_version() const noexcept { return log_version_; }

    void set_verifier(std::shared_ptr<CommandVerifier> v) { verifier_ = std::move(v); }
    void set_audit_sink(std::shared_ptr<AuditSink> s) { audit_sink_ = std::move(s); }
    void set_log_sink(std::shared_ptr<LogSink> s) { log_sink_ = std::move(s); }
    void set_aborter(std::shared_ptr<MigrationAbortDispatcher> a) { aborter_ = std::move(a); }
    void set_notifier(std::shared_ptr<MaintenanceNotifier> n) { notifier_ = std::move(n); }
    // Called with every table event and this-node maintenance report before it is applied; false
    // refuses it (the stored journal could not take it).
    void set_table_journal(std::function<bool(const ZereOsEvent&)> j) { table_journal_ = std::move(j); }

private:
    void handle_command(ClusterState& state, const AdminEvent& event, std::vector<uint64_t> operator_ids,
                        AuditOutcome outcome, CommandProvenance provenance, AuditOutcome* verdict);
    void apply_command(ClusterState& state, const AdminEvent& event, uint64_t audit_seq);
    void append_audit(AdminAuditRecord record, const CommandProvenance& provenance);
    void append_log(const ev::DaemonLog& line);
    void apply_table(ClusterState& state, const ZereOsEvent& event, Instant clock_now);
    void notify_maintenance(const ClusterState& state);
    uint64_t wall_now_ms() const { return wall_ms(*clock_); }

    const uint64_t this_node_;
    std::shared_ptr<rt::NodeClock> clock_;
    std::shared_ptr<FailureRecorder> failures_;
    std::shared_ptr<CommandVerifier> verifier_;
    std::shared_ptr<AuditSink> audit_sink_;
    std::shared_ptr<LogSink> log_sink_;
    std::shared_ptr<MigrationAbortDispatcher> aborter_;
    std::shared_ptr<MaintenanceNotifier> notifier_;
    std::function<bool(const ZereOsEvent&)> table_journal_;
    std::optional<MaintenanceKind> last_notified_;
    DesiredState desired_;
    std::deque<AdminAuditRecord> audit_;
    std::deque<LogRecord> log_;
    uint64_t audit_seq_ = 0;
    uint64_t log_seq_ = 0;
    uint64_t audit_version_ = 0;
    uint64_t log_version_ = 0;
    uint64_t default_drain_ns_ = kDefaultDrainNs;
};

}  // namespace qel::zereos
