#include "zereos/source_step.hpp"

#include "base/invariant.hpp"

namespace qel::zereos {

SourceStep::SourceStep(uint64_t this_node, std::shared_ptr<rt::NodeClock> clock,
                       std::shared_ptr<FailureRecorder> failures)
    : this_node_(this_node),
      clock_(std::move(clock)),
      failures_(std::move(failures)),
      aborter_(std::make_shared<NoopMigrationAborter>()) {}

namespace {

// The node an ordinary command is aimed at (every kind below 9 names one).
std::optional<uint64_t> target_node(const AdminEvent& e) {
    return std::visit(
        [](const auto& v) -> std::optional<uint64_t> {
            if constexpr (requires { v.node; }) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (!std::is_same_v<T, admin::FlushAvoidLists>) return v.node;
            }
            return std::nullopt;
        },
        e);
}

AuditOutcome unverified() { return AuditOutcome{AuditOutcome::Kind::Unverified, {}, {}}; }

bool applied_outcome(const AuditOutcome& o) { return o.kind != AuditOutcome::Kind::Rejected; }

AuditOutcome frozen() { return AuditOutcome{AuditOutcome::Kind::Rejected, "freeze_in_effect", kFreezeGateMessage}; }

}  // namespace

void SourceStep::restore_sequences(uint64_t audit_seq, uint64_t log_seq) {
    audit_seq_ = audit_seq;
    log_seq_ = log_seq;
}

void SourceStep::append_audit(AdminAuditRecord record, const CommandProvenance& provenance) {
    QEL_INVARIANT(audit_seq_ != UINT64_MAX, "admin_audit_seq overflowed u64 — runaway producer or counter corruption");
    record.seq = ++audit_seq_;
    record.committed_at_ms = wall_now_ms();
    record.chain_pending = false;
    audit_.push_back(record);
    while (audit_.size() > kAuditRingCapacity) audit_.pop_front();
    ++audit_version_;
    if (audit_sink_ && !audit_sink_->append(record, provenance)) audit_.back().chain_pending = true;
}

void SourceStep::append_log(const ev::DaemonLog& line) {
    QEL_INVARIANT(log_seq_ != UINT64_MAX, "log_seq overflowed u64 — runaway producer or counter corruption");
    LogRecord rec{++log_seq_, wall_now_ms(), line.level, line.daemon_id, this_node_, line.message, false};
    log_.push_back(std::move(rec));
    while (log_.size() > kLogRingCapacity) log_.pop_front();
    ++log_version_;
    if (log_sink_ && !log_sink_->append(log_.back())) log_.back().chain_pending = true;
}

void SourceStep::apply_command(ClusterState& state, const AdminEvent& event, uint64_t audit_seq) {
    if (const auto* d = std::get_if<admin::DropReplicas>(&event); d && d->node == this_node_)
        for (uint64_t chain : d->chains) desired_.chain_flags[chain] = 1;
    state.apply_admin(event, this_node_, clock_->monotonic_ns());
    switch (event.index()) {
        case 2:  // Drain
        case 3:  // Cordon
        case 4:  // Uncordon
        case 5:  // RestartAllDaemons
        case 8:  // InvalidatePlacement
            // Nothing on this node acts on these: say so instead of letting the commit look effective.
            if (target_node(event) == this_node_)
                failures_->record_failure("admin-audit:" + std::to_string(audit_seq),
                                          std::string(admin_kind_name(event)) + " has no effect on this node");
            break;
        case 15: {
            const uint64_t id = std::get<admin::KillMigration>(event).migration;
            const std::string source = "kill-migration:" + std::to_string(id);
            if (aborter_->is_noop()) {
                failures_->record_failure(
                    source, verifier_ && verifier_->enforces_signatures()
                                ? "no-op migration aborter installed while admin verifier is wired — chain commit "
                                  "landed but KillMigration is a no-op on this node"
                                : "KillMigration has no effect on this node");
            } else if (auto r = aborter_->abort_migration(id); !r) {
                failures_->record_failure(source, "migration-abort dispatcher error: " + r.error().to_string());
            }
            break;
        }
        default: break;
    }
    notify_maintenance(state);
}

void SourceStep::handle_command(ClusterState& state, const AdminEvent& event, std::vector<uint64_t> operator_ids,
                                AuditOutcome outcome, CommandProvenance provenance, AuditOutcome* verdict) {
    const bool apply = applied_outcome(outcome);
    if (verdict) *verdict = outcome;
    append_audit(AdminAuditRecord{event, std::move(operator_ids), std::move(outcome), 0, 0, false}, provenance);
    if (apply) apply_command(state, event, audit_seq_);
}

void SourceStep::notify_maintenance(const ClusterState& state) {
    const MaintenanceKind m = state.local_maintenance.kind;
    if (!notifier_) {
        last_notified_ = m;
        return;
    }
    if (last_notified_ == m) return;
    if (m == MaintenanceKind::EnteringMaintenance) {
        // A deadline past the clock's range stops at the last instant instead of ending the loop.
        const Instant deadline = state.local_maintenance.deadline.value_or(
            add_saturating(state.state_now(clock_->monotonic_ns()), default_drain_ns_));
        notifier_->notify(MaintenanceNotice{1, 0.0f, deadline});
    } else if (last_notified_ == MaintenanceKind::EnteringMaintenance &&
               (m == MaintenanceKind::Maintenance || m == MaintenanceKind::DrainFailed)) {
        notifier_->notify(MaintenanceNotice{2, 0.0f, 0});
    }
    last_notified_ = m;
}

void SourceStep::apply_table(ClusterState& state, const ZereOsEvent& event, Instant clock_now) {
    if (const auto* c = std::get_if<ev::DesiredReplicaCount>(&event)) {
        desired_.counts[c->chain] = c->count;
    } else if (const auto* f = std::get_if<ev::ChainFlag>(&event)) {
        desired_.chain_flags[f->chain] = f->flag;
    } else if (const auto* d = std::get_if<ev::DaemonTableEntry>(&event)) {
        desired_.intents[d->daemon] = d->intent;
        if (d->placement)
            desired_.placements[d->daemon] = *d->placement;
        else
            desired_.placements.erase(d->daemon);
    }
    state.apply(event, this_node_, clock_now);
}

bool SourceStep::handle(ClusterState& state, ZereOsEvent event, AuditOutcome* verdict) {
    const Instant clock_now = clock_->monotonic_ns();
    switch (event.index()) {
        case 5: {  // unsigned admin command
            auto& cmd = std::get<ev::AdminCommand>(event);
            if (cmd.event.index() < kFirstIceKind && state.frozen(clock_now)) {
                handle_command(state, cmd.event, {}, frozen(), {}, verdict);
                return true;
            }
            // An installed operator policy is not bypassed by leaving the signature off.
            AuditOutcome outcome = verifier_ ? verifier_->verify_unsigned(cmd.event, wall_now_ms()) : unverified();
            handle_command(state, cmd.event, {}, std::move(outcome), {}, verdict);
            return true;
        }
        case 7: {  // signed admin command
            auto& cmd = std::get<ev::SignedAdminCommand>(event);
            CommandProvenance prov{cmd.issued_at_ms, std::nullopt, {cmd.signature}};
            if (cmd.event.index() < kFirstIceKind && state.frozen(clock_now)) {
                handle_command(state, cmd.event, {cmd.signature.operator_id}, frozen(), std::move(prov), verdict);
                return true;
            }
            AuditOutcome outcome = verifier_ ? verifier_->verify_signed(cmd, wall_now_ms()) : unverified();
            handle_command(state, cmd.event, {cmd.signature.operator_id}, std::move(outcome), std::move(prov), verdict);
            return true;
        }
        case 6: {  // ICE commit
            auto& c = std::get<ev::IceCommit>(event);
            std::vector<uint64_t> ids;
            ids.reserve(c.signatures.size());
            for (const auto& s : c.signatures) ids.push_back(s.operator_id);
            AuditOutcome outcome = verifier_ ? verifier_->verify_ice(c, wall_now_ms()) : unverified();
            CommandProvenance prov{c.issued_at_ms, c.blast_hash, c.signatures};
            handle_command(state, c.action, std::move(ids), std::move(outcome), std::move(prov), verdict);
            return true;
        }
        case 8: append_log(std::get<ev::DaemonLog>(event)); return true;
        case 10:
        case 11:
        case 12:
            if (table_journal_ && !table_journal_(event)) return false;
            apply_table(state, event, clock_now);
            notify_maintenance(state);
            return true;
        case 16: {
            const auto& r = std::get<ev::MaintenanceReport>(event);
            const bool moves = r.node == this_node_ && r.state != state.local_maintenance &&
                               (r.state.kind == state.local_maintenance.kind ||
                                maintenance_move_allowed(state.local_maintenance.kind, r.state.kind));
            if (moves && table_journal_ && !table_journal_(event)) return false;
            state.apply(event, this_node_, clock_now);
            notify_maintenance(state);
            return true;
        }
        default:
            state.apply(event, this_node_, clock_now);
            notify_maintenance(state);
            return true;
    }
}

void SourceStep::replay_audit(ClusterState& state, AdminAuditRecord record, Instant at) {
    const bool apply = applied_outcome(record.outcome);
    AdminEvent event = record.event;
    audit_seq_ = std::max(audit_seq_, record.seq);
    audit_.push_back(std::move(record));
    while (audit_.size() > kAuditRingCapacity) audit_.pop_front();
    ++audit_version_;
    if (!apply) return;
    if (const auto* d = std::get_if<admin::DropReplicas>(&event); d && d->node == this_node_)
        for (uint64_t chain : d->chains) desired_.chain_flags[chain] = 1;
    state.apply_admin(event, this_node_, at);
    last_notified_ = state.local_maintenance.kind;
}

void SourceStep::restore_checkpoint(const ClusterState& state, DesiredState desired,
                                    const std::vector<AdminAuditRecord>& ring, uint64_t audit_seq) {
    desired_ = std::move(desired);
    audit_.assign(ring.begin(), ring.end());
    while (audit_.size() > kAuditRingCapacity) audit_.pop_front();
    audit_seq_ = std::max(audit_seq_, audit_seq);
    ++audit_version_;
    last_notified_ = state.local_maintenance.kind;
}

void SourceStep::replay_table(ClusterState& state, const ZereOsEvent& event, Instant at) {
    if (event.index() == 16)
        state.apply(event, this_node_, at);
    else
        apply_table(state, event, at);
    last_notified_ = state.local_maintenance.kind;
}

}  // namespace qel::zereos
