#include "zereos/compute_migrations.hpp"

#include <algorithm>

#include "compute/migration/handler.hpp"
#include "compute/migration/orchestrator.hpp"
#include "compute/migration/transport.hpp"

namespace qel::zereos {

namespace cm = compute::migration;

Result<void, TextError> ComputeMigrationAborter::abort_migration(uint64_t migration) {
    // The hook's own failures print as "migration-abort dispatcher failed: {}".
    auto transport = transport_.lock();
    if (!transport) return std::unexpected(TextError{"migration-abort dispatcher failed: migration layer stopped"});
    auto r = transport->abort(migration, compute::MigrationFailureReason::state_failed(kKilledMigrationReason));
    if (!r) return std::unexpected(TextError{"migration-abort dispatcher failed: " + r.error().to_string()});
    return {};
}

MigrationRecordView migration_view(const cm::MigrationRecord& record, uint64_t now_ns) {
    MigrationRecordView v;
    v.daemon_origin = record.daemon_origin;
    v.phase = static_cast<MigrationPhaseView>(static_cast<uint8_t>(record.phase));
    v.elapsed_ms = ms_since(now_ns, record.started_at);
    v.source_node = record.source_node;
    v.target_node = record.target_node;
    v.age_in_phase_ms = ms_since(now_ns, record.phase_entered_at);
    if (record.snapshot) v.snapshot_bytes = record.snapshot->state.size();
    // The orchestrator counts no retries, no progress and buffers nothing itself.
    return v;
}

std::function<std::vector<MigrationRecordView>()> compute_in_flight(
    std::weak_ptr<cm::MigrationOrchestrator> orchestrator) {
    return [weak = std::move(orchestrator)]() {
        std::vector<MigrationRecordView> out;
        auto o = weak.lock();
        if (!o) return out;
        const uint64_t now = o->clock()->monotonic_ns();
        auto origins = o->origins();
        std::sort(origins.begin(), origins.end());
        out.reserve(origins.size());
        // A record may finish between the listing and its copy; it is then left out.
        for (uint64_t origin : origins)
            if (auto rec = o->record_of(origin)) out.push_back(migration_view(*rec, now));
        return out;
    };
}

void install_compute_migrations(LoopHooks& hooks, const std::shared_ptr<cm::MigrationTransport>& transport) {
    hooks.aborter = std::make_shared<ComputeMigrationAborter>(transport);
    hooks.in_flight = compute_in_flight(transport->handler()->orchestrator());
}

}  // namespace qel::zereos
