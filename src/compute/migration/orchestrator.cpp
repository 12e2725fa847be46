#include "compute/migration/orchestrator.hpp"

#include <fmt/format.h>

#include "compute/migration/source.hpp"
#include "compute/migration/vocab.hpp"

namespace qel::compute::migration {

Result<void, MigrationError> MigrationRecord::record_snapshot(StateSnapshot s, uint64_t now_ns) {
    if (phase != MigrationPhase::Snapshot) return std::unexpected(wrong_phase(MigrationPhase::Snapshot, phase));
    const uint64_t origin = snapshot_origin(s);
    if (origin != daemon_origin)
        return std::unexpected(
            state_failed(fmt::format("snapshot origin {:#x} does not match daemon {:#x}", origin, daemon_origin)));
    snapshot = std::move(s);
    phase = MigrationPhase::Transfer;
    phase_entered_at = now_ns;
    return {};
}

bool MigrationRecord::step(MigrationPhase from, MigrationPhase to, uint64_t now_ns) {
    if (phase != from) return false;
    phase = to;
    phase_entered_at = now_ns;
    return true;
}

MigrationOrchestrator::MigrationOrchestrator(uint64_t local_node, std::shared_ptr<DaemonRegistry> registry,
                                             std::shared_ptr<MigrationSource> source,
                                             std::shared_ptr<rt::NodeClock> clock)
    : local_node_(local_node), registry_(std::move(registry)), source_(std::move(source)), clock_(std::move(clock)) {}

Result<std::vector<MigrationMessage>, MigrationError> MigrationOrchestrator::start_migration(uint64_t origin,
                                                                                             uint64_t source_node,
                                                                                             uint64_t target_node) {
    const uint64_t now = clock_->monotonic_ns();
    auto fresh = [&] {
        auto c = std::make_shared<Cell>();
        c->record.daemon_origin = origin;
        c->record.source_node = source_node;
        c->record.target_node = target_node;
        c->record.started_at = now;
        c->record.phase_entered_at = now;
        c->record.source_head = CausalLink{origin, 0, 0, 0};
        c->record.target_head = c->record.source_head;
        return c;
    };

    if (source_node != local_node_) {
        const bool inserted = records_.try_emplace(origin, fresh());
        if (!inserted) return std::unexpected(already_migrating(origin));
        std::vector<MigrationMessage> out;
        out.emplace_back(TakeSnapshot{origin, target_node});
        return out;
    }

    if (records_.contains(origin)) return std::unexpected(already_migrating(origin));
    // The local source opens its entry with the snapshot, so deliveries from here on are held for the
    // target; without one the registry snapshots alone.
    std::optional<StateSnapshot> snap;
    if (source_) {
        auto s = source_->take_snapshot(origin, target_node, local_node_);
        if (!s) return std::unexpected(s.error());
        snap = std::move(*s);
    } else {
        auto s = snapshot_locked(*registry_, origin, {});
        if (!s) return std::unexpected(state_failed(daemon_error_text(s.error())));
        if (!*s) return std::unexpected(state_failed("daemon is stateless or snapshot failed"));
        snap = std::move(**s);
    }
    auto give_back = [&] {
        if (source_) source_->remove(origin);
    };
    auto encoded = encode_snapshot(*snap);
    if (!encoded) {
        give_back();
        return std::unexpected(state_failed(encoded.error()));
    }
    // A multi-chunk snapshot above one reassembly set's bound would never complete at the target.
    if (encoded->size() > kMaxPendingSnapshotBytes) {
        give_back();
        return std::unexpected(snapshot_too_large(encoded->size(), kMaxPendingSnapshotBytes));
    }
    const uint64_t through = snap->through_seq;
    auto chunks = chunk_snapshot(origin, std::move(*encoded), through);
    if (!chunks) {
        give_back();
        return std::unexpected(chunks.error());
    }
    auto cell = fresh();
    cell->record.source_head = snap->head;
    cell->record.target_head = snap->head;
    if (auto r = cell->record.record_snapshot(std::move(*snap), now); !r) {
        give_back();
        return std::unexpected(r.error());
    }
    if (!records_.try_emplace(origin, cell)) {
        give_back();
        return std::unexpected(already_migrating(origin));
    }
    std::vector<MigrationMessage> out;
    out.reserve(chunks->size());
    for (auto& c : *chunks) out.emplace_back(std::move(c));
    return out;
}

std::shared_ptr<MigrationOrchestrator::Cell> MigrationOrchestrator::cell(uint64_t origin) const {
    auto c = records_.get(origin);
    return c ? *c : nullptr;
}

std::optional<MigrationPhase> MigrationOrchestrator::phase_of(uint64_t origin) const {
    auto c = cell(origin);
    if (!c) return std::nullopt;
    std::lock_guard lock(c->mutex);
    return c->record.phase;
}

uint8_t MigrationOrchestrator::phase_byte(uint64_t origin) const {
    auto p = phase_of(origin);
    return p ? static_cast<uint8_t>(*p) : kNoPhase;
}

std::optional<uint64_t> MigrationOrchestrator::source_of(uint64_t origin) const {
    auto c = cell(origin);
    if (!c) return std::nullopt;
    std::lock_guard lock(c->mutex);
    return c->record.source_node;
}

std::optional<uint64_t> MigrationOrchestrator::target_of(uint64_t origin) const {
    auto c = cell(origin);
    if (!c) return std::nullopt;
    std::lock_guard lock(c->mutex);
    return c->record.target_node;
}

std::optional<MigrationRecord> MigrationOrchestrator::record_of(uint64_t origin) const {
    auto c = cell(origin);
    if (!c) return std::nullopt;
    std::lock_guard lock(c->mutex);
    return c->record;
}

std::optional<MigrationRecord> MigrationOrchestrator::remove(uint64_t origin) {
    auto c = records_.erase(origin);
    if (!c) return std::nullopt;
    std::lock_guard lock((*c)->mutex);
    return std::move((*c)->record);
}

Result<MigrationMessage, MigrationError> MigrationOrchestrator::abort(uint64_t origin, MigrationFailureReason reason) {
    auto c = records_.erase(origin);
    if (!c) return std::unexpected(daemon_not_found(origin));
    c->reset();
    // The source side's entry goes too; its buffer is applied to the daemon here.
    if (source_) source_->remove(origin);
    return MigrationMessage(MigrationFailed{origin, std::move(reason)});
}

std::vector<uint64_t> MigrationOrchestrator::origins() const {
    std::vector<uint64_t> out;
    records_.for_each([&](uint64_t o, const std::shared_ptr<Cell>&) { out.push_back(o); });
    return out;
}

}  // namespace qel::compute::migration
