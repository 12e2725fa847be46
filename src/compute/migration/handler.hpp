#pragma once
// MigrationHandler: the node's handler of migration messages. It plays orchestrator, source and target
// at once (for different daemons or for one), never sends and never waits: every call returns the
// messages to send, each with its destination node, or a MigrationError that goes nowhere.
//
// Beyond the message steps it answers to time and to node liveness (`tick`, `on_node_failure`), which
// return messages the same way. Source S, target T and orchestrator O each watch the nodes they share
// a migration with; a survivor acts on a failure by the phase it is in:
//
//   phase (as the survivor sees it)         failed  action
//   --------------------------------------  ------  ------------------------------------------------
//   S: entry open, before the cutover       O       S resumes: entry dropped, held events applied in order
//                                                   (and tells O)
//   S: entry open, before the cutover       T       S resumes (and tells O)
//   S: cutover, hand-over not confirmed     T       S resumes: the handed-over events applied here
//   S: cutover, hand-over not confirmed     O       S asks T (CutoverNotify, every tick) and follows its
//                                                   answer: ActivateAck -> S stops, MigrationFailed -> S resumes
//   T: reassembling                         sender  the half-received snapshot is dropped (and the
//                                                   sender told)
//   T: restored, hand-over not closed       O       T discards what it restored (S still runs the daemon)
//                                                   and tells O
//   T: holds the closed hand-over           O       T activates: it is the daemon's home (and tells O,
//                                                   ActivateAck)
//   O: before T restored                    S       abort; S and T told (MigrationFailed)
//   O: T restored                           S       O activates T (the source's copy is gone)
//   O: any phase                            T       abort; S told, and resumes; T told as well
//
// The one rule both S and T apply after T restored: T is the daemon's home exactly when it holds the
// source's closed hand-over (its held events followed by an empty BufferedEvents, replayed), and S
// stops only once T confirmed that (the cutover announced again by O, or T's ActivateAck to S's
// question). Until then S keeps the daemon, frozen, and its held events; producers of held events are
// answered only then (DeliveryTicket). When the source orchestrates itself and fails before its
// hand-over, T cannot tell a failed source from a cut-off one and discards: the migration fails, and
// the daemon with its node. The 300 s expiry of a source entry without cutover stays as the last resort.
// An abort tells the source and the target with MigrationFailed, the failed one as well: a target
// that was only cut off gets it behind the chunks queued to it before and drops its half-received
// snapshot, rather than keep it until its 300 s staleness (see on_node_failure). A survivor that gives up on a failed
// orchestrator tells it too: one that was only cut off (a partition, a stalled process) ends its
// record when that reaches it, rather than waiting for steps nobody takes any more. An orchestrator
// that ends its record on its target's notice answers the target with MigrationFailed too: whatever
// it forwarded before reading the notice reaches the target after it gave up, and the answer, queued
// behind those chunks, drops the half-received snapshot they opened again.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "compute/errors.hpp"
#include "compute/expectation.hpp"
#include "compute/migration/messages.hpp"
#include "compute/migration/orchestrator.hpp"
#include "compute/migration/reassembly.hpp"
#include "compute/migration/source.hpp"
#include "compute/migration/target.hpp"
#include "compute/migration/ticket.hpp"
#include "runtime/node_clock.hpp"

namespace qel::compute::migration {

// Which nodes may ask this node for a snapshot.
struct OrchestratorPolicy {
    enum class Kind : uint8_t { LocalOnly, AllowList, Any };
    Kind kind = Kind::LocalOnly;
    std::set<uint64_t> allowed;

    static OrchestratorPolicy local_only() { return {}; }
    static OrchestratorPolicy any() { return {Kind::Any, {}}; }
    static OrchestratorPolicy allow_list(std::set<uint64_t> nodes) { return {Kind::AllowList, std::move(nodes)}; }
    bool admits(uint64_t sender, uint64_t local) const;
};

// The identity transport: opens a snapshot's envelope (a keypair, nothing, or an error text). Its
// presence also makes a remote source seal the daemon's identity to the target.
class MigrationIdentity {
public:
    virtual ~MigrationIdentity() = default;
    virtual Result<std::optional<zere::EntityKeypair>, std::string> unseal_snapshot(const StateSnapshot& snapshot) = 0;
};

struct MigrationHooks {
    std::shared_ptr<MigrationIdentity> identity;
    // The node's X25519 static key, when known.
    std::function<std::optional<std::array<uint8_t, 32>>(uint64_t node)> peer_static_key;
    std::function<void(uint64_t daemon_origin)> on_restored;
    std::function<void(uint64_t daemon_origin)> on_cutover;
    std::function<bool()> readiness_gate;
    std::function<void(uint64_t daemon_origin, const MigrationFailureReason& reason)> failure_observer;
    // A migration orchestrated here whose target acknowledged the activation, just before its record goes.
    std::function<void(uint64_t daemon_origin)> completion_observer;
};

struct Outgoing {
    MigrationMessage message;
    uint64_t destination = 0;
    // The orchestrator record this message was made under (a forwarded snapshot chunk); none for the
    // rest. Whoever sends it sends it only while that record is still the daemon's: an abort that ends
    // the record between the making and the queueing has already queued the failure, and the message
    // would reach its peer behind it.
    std::shared_ptr<MigrationOrchestrator::Cell> under_record;
};
using OutgoingList = std::vector<Outgoing>;

class MigrationHandler {
public:
    struct Parts {
        uint64_t local_node = 0;
        std::shared_ptr<DaemonRegistry> registry;
        std::shared_ptr<rt::NodeClock> clock;
        OrchestratorPolicy policy;
        MigrationHooks hooks;
        std::shared_ptr<MigrationExpectations> expectations;  // none: a fresh table
        uint64_t reassembly_node_cap_bytes = kReassemblyNodeCapBytes;
    };

    explicit MigrationHandler(Parts parts);

    uint64_t local_node() const noexcept { return local_node_; }
    const std::shared_ptr<MigrationOrchestrator>& orchestrator() const noexcept { return orchestrator_; }
    const std::shared_ptr<MigrationSource>& source() const noexcept { return source_; }
    const std::shared_ptr<MigrationTarget>& target() const noexcept { return target_; }
    const std::shared_ptr<MigrationExpectations>& expectations() const noexcept { return expectations_; }
    ReassemblyTable& reassembly() noexcept { return reassembly_; }

    // Decodes and handles one message from `sender` (the authenticated peer, or this node).
    Result<OutgoingList, MigrationError> handle_migration_message(uint64_t sender, std::span<const uint8_t> payload);
    Result<OutgoingList, MigrationError> handle(uint64_t sender, MigrationMessage message);

    // Starts a migration here as orchestrator; the first messages with their destinations.
    Result<OutgoingList, MigrationError> start_migration(uint64_t daemon_origin, uint64_t source_node,
                                                         uint64_t target_node);
    // Aborts a migration this node orchestrates; MigrationFailed for the source and the target (the
    // local ones handled like any other message by whoever sends the list).
    Result<OutgoingList, MigrationError> abort(uint64_t daemon_origin, MigrationFailureReason reason);
    // A refused seal. `resealed` marks a failure after the envelope was sealed (the sealed snapshot could
    // not be cut into chunks again): its text is then the migration's whole failure reason.
    struct SealRefusal {
        MigrationError error;
        bool resealed = false;
    };
    // Seals the daemon's identity into the snapshot carried by the start's chunks.
    Result<std::vector<MigrationMessage>, SealRefusal> seal_migration_snapshot(std::vector<MigrationMessage> chunks,
                                                                               uint64_t target_node);

    // A delivery to a daemon of this node, as the runtime makes it: into a source entry's buffer, behind
    // a target entry's migrated events, refused as moved, or straight to the daemon.
    // `daemon_error` (when given) receives the registry's or the daemon's own refusal.
    // An event held or queued is not applied yet: `ticket` (when given) receives its ticket, decided
    // once the event's fate is known; its producer is answered then, not before.
    Result<std::vector<CausalEvent>, MigrationError> deliver(uint64_t daemon_origin, CausalEvent event,
                                                             std::optional<DaemonError>* daemon_error = nullptr,
                                                             std::shared_ptr<DeliveryTicket>* ticket = nullptr);

    // Time-outs of the source entries and of half-received snapshots whose chunks stopped (300 s);
    // called now and then by whoever drives the handler.
    OutgoingList tick();
    // A node this one had state with has failed; `cause`, when known, is the node's own text of the
    // failure ("peer 0x... failed: ..."), carried into the waiter's error.
    OutgoingList on_node_failure(uint64_t node, std::string_view cause = {});
    // Nodes this handler has migration state with (the peers whose liveness matters).
    std::set<uint64_t> involved_nodes() const;

    // Hostile or stray chunks refused before they reach the reassembly table.
    uint64_t refused_unexpected_chunks() const noexcept { return refused_unexpected_.load(std::memory_order_relaxed); }
    // Messages refused because their sender takes no part in the migration they name (WrongPeer).
    uint64_t refused_peers() const noexcept { return refused_peers_.load(std::memory_order_relaxed); }

private:
    Result<OutgoingList, MigrationError> dispatch(uint64_t sender, MigrationMessage message);
    Result<OutgoingList, MigrationError> on_take_snapshot(uint64_t sender, const TakeSnapshot& m);
    Result<OutgoingList, MigrationError> on_snapshot_ready(uint64_t sender, SnapshotReady m);
    Result<OutgoingList, MigrationError> target_snapshot(uint64_t sender, SnapshotReady m);
    Result<OutgoingList, MigrationError> on_restore_complete(uint64_t sender, const RestoreComplete& m);
    Result<OutgoingList, MigrationError> on_replay_complete(uint64_t sender, const ReplayComplete& m);
    Result<OutgoingList, MigrationError> on_cutover_notify(uint64_t sender, const CutoverNotify& m);
    Result<OutgoingList, MigrationError> on_cleanup_complete(uint64_t sender, const CleanupComplete& m);
    Result<OutgoingList, MigrationError> on_activate_ack(uint64_t sender, const ActivateAck& m);
    Result<OutgoingList, MigrationError> on_failed(uint64_t sender, const MigrationFailed& m);
    Result<OutgoingList, MigrationError> on_buffered(uint64_t sender, BufferedEvents m);
    Result<OutgoingList, MigrationError> on_activate_target(uint64_t sender, const ActivateTarget& m);
    Result<OutgoingList, MigrationError> settlement_answer(uint64_t sender, uint64_t daemon_origin);
    // Ends a record whose target failed once the source had let go: the target is the daemon's only
    // home, so it is told to activate (one only cut off reads it), never to drop it.
    OutgoingList settle_on_failed_target(uint64_t daemon_origin, uint64_t target, std::string_view cause);
    bool has_migration_state(uint64_t daemon_origin) const;
    void forget_reassembly(uint64_t daemon_origin);
    OutgoingList reject(uint64_t daemon_origin, MigrationFailureReason reason, uint64_t to);
    uint64_t target_reply(uint64_t daemon_origin, uint64_t fallback) const;
    bool is_expected(uint64_t daemon_origin) const;
    std::optional<uint64_t> expected_node(uint64_t daemon_origin) const;

    uint64_t local_node_;
    std::shared_ptr<DaemonRegistry> registry_;
    std::shared_ptr<rt::NodeClock> clock_;
    OrchestratorPolicy policy_;
    MigrationHooks hooks_;
    std::shared_ptr<MigrationExpectations> expectations_;
    std::shared_ptr<MigrationSource> source_;
    std::shared_ptr<MigrationTarget> target_;
    std::shared_ptr<MigrationOrchestrator> orchestrator_;
    ReassemblyTable reassembly_;
    // The node delivering each snapshot being reassembled (bounded by the reassembly table, which only
    // takes expected origins): a half-received snapshot from a failed node is dropped.
    mutable std::mutex reassembly_from_mutex_;
    std::map<uint64_t, uint64_t> reassembly_from_;
    std::atomic<uint64_t> refused_unexpected_{0};
    std::atomic<uint64_t> refused_peers_{0};
};

}  // namespace qel::compute::migration
