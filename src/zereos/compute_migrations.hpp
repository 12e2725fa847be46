#pragma once
// ZereOS's two migration hooks over this node's Compute migration layer: KillMigration aborts the
// migration this node orchestrates for that daemon origin (a migration is named by the origin of the
// daemon it moves, one at a time per daemon), and the in-flight list is the orchestrator's records as
// the snapshot shows them.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/result.hpp"
#include "zereos/runtime.hpp"
#include "zereos/snapshot.hpp"
#include "zereos/source_step.hpp"

namespace qel::compute::migration {
class MigrationOrchestrator;
class MigrationTransport;
struct MigrationRecord;
}  // namespace qel::compute::migration

namespace qel::zereos {

// The reason a killed migration's source and target are told.
inline constexpr const char* kKilledMigrationReason = "migration killed by operator command";

// Aborts through the transport: the record goes and the source and target hear MigrationFailed.
// Holds the transport weakly. Errors print as "migration-abort dispatcher failed: {}" with the
// migration layer's text (an unknown origin: its DaemonNotFound; a transport gone: "migration layer
// stopped").
class ComputeMigrationAborter final : public MigrationAbortDispatcher {
public:
    explicit ComputeMigrationAborter(std::weak_ptr<compute::migration::MigrationTransport> transport)
        : transport_(std::move(transport)) {}
    bool is_noop() const override { return false; }
    Result<void, TextError> abort_migration(uint64_t migration) override;

private:
    std::weak_ptr<compute::migration::MigrationTransport> transport_;
};

// One orchestrator record as the snapshot shows it, ages against `now_ns` (monotonic, saturating at 0).
MigrationRecordView migration_view(const compute::migration::MigrationRecord& record, uint64_t now_ns);

// The records of `orchestrator` in origin order, read on its clock; empty once it is gone.
std::function<std::vector<MigrationRecordView>()> compute_in_flight(
    std::weak_ptr<compute::migration::MigrationOrchestrator> orchestrator);

// Both hooks for a node's migration transport (its handler's orchestrator gives the list).
void install_compute_migrations(LoopHooks& hooks,
                                const std::shared_ptr<compute::migration::MigrationTransport>& transport);

}  // namespace qel::zereos
