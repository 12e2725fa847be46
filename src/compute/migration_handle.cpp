#include "compute/migration_handle.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/invariant.hpp"

namespace qel::compute {

namespace {

DaemonRuntimeError no_link() {
    return DaemonRuntimeError::from(MigrationError::state_failed("no migration layer attached to this runtime"));
}

MigrationFailureReason reason_text(std::string text) { return MigrationFailureReason::state_failed(std::move(text)); }

uint64_t add_or_panic(uint64_t now_ns, std::chrono::nanoseconds d) {
    const uint64_t step = d.count() < 0 ? 0 : static_cast<uint64_t>(d.count());
    if (step > UINT64_MAX - now_ns) QEL_BUG("overflow when adding duration to instant");
    return now_ns + step;
}

// What a phase waits for: the message, which peer sends it and the likely cause of its absence.
struct PhaseWait {
    const char* message;
    bool from_source;
    const char* cause;
};

PhaseWait phase_wait(MigrationPhase phase) {
    switch (phase) {
        case MigrationPhase::Snapshot:
            return {"SnapshotReady", true,
                    "the source runs no started compute runtime, does not host the daemon, or is unreachable"};
        case MigrationPhase::Transfer:
            return {"RestoreComplete", false,
                    "the target runs no started compute runtime, or the snapshot did not reach it"};
        case MigrationPhase::Restore:
        case MigrationPhase::Replay:
            return {"ReplayComplete", false, "the target stopped answering while it replayed the daemon's events"};
        case MigrationPhase::Cutover:
            return {"CleanupComplete", true, "the source stopped answering after the cutover was announced to it"};
        case MigrationPhase::Complete:
            return {"ActivateAck", false,
                    "the target did not acknowledge the activation: it stopped, or its answer was lost"};
    }
    return {"answer", false, "unknown"};
}

DaemonRuntimeError phase_timed_out(uint64_t origin, uint64_t source, uint64_t target, MigrationPhase phase,
                                   std::chrono::nanoseconds deadline) {
    const PhaseWait w = phase_wait(phase);
    std::string text = fmt::format(
        "migration of daemon {:#x} stalled in phase {}: no {} from the {} node {:#x} within {} ms (likely cause: {})",
        origin, phase_name(phase), w.message, w.from_source ? "source" : "target", w.from_source ? source : target,
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline).count(), w.cause);
    if (phase >= MigrationPhase::Cutover)
        text += "; past cutover the migration is not undone: it completes if the answer still comes (phase() tells)";
    return DaemonRuntimeError::from(MigrationError::state_failed(std::move(text)));
}

DaemonRuntimeError ended_unacknowledged(uint64_t origin, uint64_t target, std::optional<MigrationPhase> seen) {
    std::string text = fmt::format(
        "migration of daemon {:#x} ended{}{} without an activation acknowledgement from the target node {:#x}", origin,
        seen ? " in phase " : "", seen ? phase_name(*seen) : "", target);
    if (!seen || *seen < MigrationPhase::Cutover) text += "; the daemon stays on its source";
    return DaemonRuntimeError::from(MigrationError::state_failed(std::move(text)));
}

}  // namespace

std::chrono::milliseconds not_ready_backoff(uint8_t attempts) noexcept {
    const uint32_t shift = std::min<uint32_t>(attempts == 0 ? 0 : attempts - 1u, kNotReadyBackoffMaxShift);
    return kNotReadyBackoffBase * (1u << shift);
}

std::optional<MigrationPhase> MigrationHandle::phase() const { return runtime_->migration_phase(origin_); }

rt::Task<Result<void, DaemonRuntimeError>> MigrationHandle::wait() const { return wait_until(*this, std::nullopt); }

rt::Task<Result<void, DaemonRuntimeError>> MigrationHandle::wait_with_timeout(std::chrono::nanoseconds timeout) const {
    auto link = runtime_->migration_link();
    if (!link)
        return [](DaemonRuntimeError e) -> rt::Task<Result<void, DaemonRuntimeError>> {
            co_return std::unexpected(std::move(e));
        }(no_link());
    return wait_until(*this, add_or_panic(link->clock()->monotonic_ns(), timeout));
}

rt::Task<Result<void, DaemonRuntimeError>> MigrationHandle::wait_until(MigrationHandle self,
                                                                       std::optional<uint64_t> deadline_ns) {
    auto link = self.runtime_->migration_link();
    if (!link) co_return std::unexpected(no_link());
    auto clock = link->clock();
    std::optional<uint64_t> restart_limit;
    if (self.opts_.retry_not_ready) restart_limit = add_or_panic(clock->monotonic_ns(), *self.opts_.retry_not_ready);
    uint8_t attempts = 1;
    const std::chrono::nanoseconds phase_deadline = self.opts_.phase_deadline.value_or(link->phase_deadline());
    // The phase this wait last saw and since when (its own observation: the record's stamp stays inside).
    std::optional<MigrationPhase> seen;
    uint64_t seen_since = clock->monotonic_ns();
    for (;;) {
        // A failed send of the first messages ends the wait with the send's error (a first start's
        // record is aborted already; a restart's stays).
        if (auto e = link->take_send_failure(self.origin_))
            co_return std::unexpected(DaemonRuntimeError::from(std::move(*e)));
        auto phase = link->phase_of(self.origin_);
        if (!phase) {
            // The outcome, kept for the handle's later waits; none for a NotReady to restart after.
            std::optional<Result<void, DaemonRuntimeError>> ended;
            {
                std::lock_guard lock(self.outcome_->mu);
                if (!self.outcome_->value) {
                    // Only the target's acknowledgement is a success; a record that went without it
                    // (or without a reported failure) ended in some way nobody told this wait about.
                    if (self.runtime_->take_migration_success(self.origin_)) {
                        (void)self.runtime_->take_migration_failure(self.origin_);
                        self.outcome_->value.emplace();
                    } else if (auto failure = self.runtime_->take_migration_failure(self.origin_); !failure) {
                        self.outcome_->value.emplace(
                            std::unexpected(ended_unacknowledged(self.origin_, self.target_, seen)));
                    } else if (failure->kind != MigrationFailureReason::Kind::NotReady || !restart_limit) {
                        self.outcome_->value.emplace(std::unexpected(DaemonRuntimeError::from(std::move(*failure))));
                    } else if (const uint64_t now = clock->monotonic_ns();
                               (deadline_ns && now >= *deadline_ns) || now >= *restart_limit) {
                        self.outcome_->value.emplace(std::unexpected(
                            DaemonRuntimeError::from(MigrationFailureReason::not_ready_timeout(attempts))));
                    }
                }
                ended = self.outcome_->value;
            }
            if (ended) co_return std::move(*ended);
            // The target was not ready: ask it again after a growing pause, while time allows.
            co_await clock->sleep(not_ready_backoff(attempts));
            if (attempts < 255) ++attempts;
            // A restart's own failure (a record already there again, a refused seal) ends the wait;
            // the record, when one was made, stays for its own handle.
            if (auto r = link->start(self.origin_, self.source_, self.target_, self.opts_.transport_identity, true); !r)
                co_return std::unexpected(DaemonRuntimeError::from(std::move(r.error())));
            seen.reset();  // a new record: its phases count afresh
            continue;
        }
        const uint64_t now = clock->monotonic_ns();
        if (seen != phase) {
            seen = phase;
            seen_since = now;
        } else if (now - seen_since >= static_cast<uint64_t>(std::max<int64_t>(phase_deadline.count(), 0))) {
            Result<void, DaemonRuntimeError> stalled =
                std::unexpected(phase_timed_out(self.origin_, self.source_, self.target_, *phase, phase_deadline));
            // Before Cutover nothing is lost by undoing; from it on the source may have stopped its daemon.
            if (*phase < MigrationPhase::Cutover &&
                link->abort(self.origin_, reason_text(fmt::format("phase {} timed out", phase_name(*phase)))))
                self.keep_outcome(stalled);
            co_return stalled;
        }
        if (deadline_ns && now >= *deadline_ns) {
            Result<void, DaemonRuntimeError> late =
                std::unexpected(DaemonRuntimeError::from(MigrationError::state_failed(
                    fmt::format("migration timed out in phase Some({})", phase_name(*phase)))));
            if (link->abort(self.origin_, reason_text("timeout"))) self.keep_outcome(late);
            co_return late;
        }
        co_await clock->sleep(kMigrationPollPeriod);
    }
}

void MigrationHandle::keep_outcome(const Result<void, DaemonRuntimeError>& outcome) const {
    // The abort that ended the record reported its own, shorter reason: this wait's text stands.
    (void)runtime_->take_migration_failure(origin_);
    std::lock_guard lock(outcome_->mu);
    if (!outcome_->value) outcome_->value = outcome;
}

Result<void, DaemonRuntimeError> MigrationHandle::cancel() const {
    auto link = runtime_->migration_link();
    if (!link) return std::unexpected(no_link());
    auto phase = link->phase_of(origin_);
    if (!phase) return std::unexpected(DaemonRuntimeError::from(MigrationError::daemon_not_found(origin_)));
    // Past Cutover the source already routes to the target; aborting now would leave two copies or
    // none, so the migration is left to finish.
    if (*phase >= MigrationPhase::Cutover) return {};
    if (auto r = link->abort(origin_, reason_text("cancel requested")); !r)
        return std::unexpected(DaemonRuntimeError::from(std::move(r.error())));
    return {};
}

}  // namespace qel::compute
