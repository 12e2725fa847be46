#pragma once
// The migration orchestrator: one MigrationRecord per daemon this node is migrating, moved through the
// phases Snapshot -> Transfer -> Restore -> Replay -> Cutover -> Complete by the messages that come back
// from the source and the target, and removed on success (ActivateAck) or abort. Phases only move
// forward; a message that arrives in another phase than its own still updates `last_step` (and
// `target_head`) and still gets its reply. The orchestrator keeps no timer: time-outs, retries and
// cancellation belong to whoever started the migration and act through phase_of and abort.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/result.hpp"
#include "base/sharded_map.hpp"
#include "compute/errors.hpp"
#include "compute/migration/messages.hpp"
#include "compute/snapshot.hpp"
#include "runtime/node_clock.hpp"

namespace qel::compute {
class DaemonRegistry;
}

namespace qel::compute::migration {

class MigrationSource;

inline constexpr uint8_t kNoPhase = 255;

struct MigrationRecord {
    uint64_t daemon_origin = 0;
    uint64_t source_node = 0;
    uint64_t target_node = 0;
    MigrationPhase phase = MigrationPhase::Snapshot;
    uint64_t started_at = 0;        // monotonic ns
    uint64_t phase_entered_at = 0;  // monotonic ns, rewritten with every phase change
    std::optional<StateSnapshot> snapshot;
    CausalLink source_head{};
    CausalLink target_head{};
    uint8_t last_step = 0;  // 0 none, 1 chunk 0 accepted, 2 restore, 4 replay + cutover, 5 cleanup
    // The target replayed the closed hand-over and the source was told to let go (which it does
    // unless it gave the daemon back on its own first; its answer says which).
    bool handed_over = false;
    // The target was judged failed after that: the record waits for the source's answer only.
    bool target_failed = false;

    // Keeps a decoded snapshot; only a record in Snapshot takes one, and only of this daemon.
    Result<void, MigrationError> record_snapshot(StateSnapshot snapshot, uint64_t now_ns);
    // The transition from `from` to `to`, stamping the instant; a record in another phase keeps it.
    bool step(MigrationPhase from, MigrationPhase to, uint64_t now_ns);
};

class MigrationOrchestrator {
public:
    struct Cell {
        std::mutex mutex;
        MigrationRecord record;
    };

    MigrationOrchestrator(uint64_t local_node, std::shared_ptr<DaemonRegistry> registry,
                          std::shared_ptr<MigrationSource> source, std::shared_ptr<rt::NodeClock> clock);

    uint64_t local_node() const noexcept { return local_node_; }
    const std::shared_ptr<rt::NodeClock>& clock() const noexcept { return clock_; }

    // Creates the record and returns the first messages: TakeSnapshot for a remote source, the
    // SnapshotReady chunks for a local one (then the record starts in Transfer).
    Result<std::vector<MigrationMessage>, MigrationError> start_migration(uint64_t daemon_origin, uint64_t source_node,
                                                                          uint64_t target_node);

    std::optional<MigrationPhase> phase_of(uint64_t daemon_origin) const;
    uint8_t phase_byte(uint64_t daemon_origin) const;
    std::optional<uint64_t> source_of(uint64_t daemon_origin) const;
    std::optional<uint64_t> target_of(uint64_t daemon_origin) const;
    // A copy of the record (for observers and tests).
    std::optional<MigrationRecord> record_of(uint64_t daemon_origin) const;
    std::optional<MigrationRecord> remove(uint64_t daemon_origin);
    // Removes the record (and the source side's entry for the daemon) and returns the MigrationFailed
    // for the caller to send or discard; DaemonNotFound without a record.
    Result<MigrationMessage, MigrationError> abort(uint64_t daemon_origin, MigrationFailureReason reason);

    // The record's cell, for the handler's updates under its mutex.
    std::shared_ptr<Cell> cell(uint64_t daemon_origin) const;
    // Daemons with a record.
    std::vector<uint64_t> origins() const;
    size_t size() const { return records_.size(); }

private:
    uint64_t local_node_;
    std::shared_ptr<DaemonRegistry> registry_;
    std::shared_ptr<MigrationSource> source_;
    std::shared_ptr<rt::NodeClock> clock_;
    ShardedMap<uint64_t, std::shared_ptr<Cell>> records_;
};

}  // namespace qel::compute::migration
