#pragma once
// The source side of a migration: on the node that runs a daemon being moved away, one SourceEntry per
// daemon from its snapshot until the cutover.
//
// The entry is inserted under the daemon host's mutex together with the snapshot, so the snapshot and
// the point from which deliveries are held back are one point of the daemon's chain. From then on a
// delivery to the daemon on this node goes into the entry's buffer (at most 1,000,000 events and
// 64 MiB, payloads of at most 7000 bytes) instead of the daemon; at cutover the buffer goes to the
// target in BufferedEvents, each within one message's size; after the cutover this node answers
// "daemon {:#x} moved to node {:#x}" for 300 s. An abort (MigrationSource::remove) applies the buffer
// to the daemon here, in arrival order, so nothing delivered meanwhile is lost.
//
// A held event is answered to its producer only when its fate is known (DeliveryTicket): handed over
// once the target confirmed it holds the whole hand-over, applied here when the migration gave the
// daemon back. At cutover the buffer moves into the entry's hand-over, which stays (and the daemon
// stays registered here, frozen: deliveries are answered as moved) until the target confirms it; so a
// target that never got it, or gave up, leaves the daemon and its events here to resume.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "base/sharded_map.hpp"
#include "compute/errors.hpp"
#include "compute/migration/ticket.hpp"
#include "compute/snapshot.hpp"
#include "runtime/node_clock.hpp"

namespace qel::compute {
class DaemonRegistry;
}

namespace qel::compute::migration {

inline constexpr uint64_t kSourceBufferMaxEvents = 1'000'000;
inline constexpr uint64_t kSourceBufferMaxBytes = 67'108'864;
inline constexpr uint32_t kSourceBufferMaxPayload = 7000;
// How long a source entry waits for its cutover, and how long a moved daemon is answered for.
inline constexpr uint64_t kSourceEntryTimeoutNs = 300ULL * 1'000'000'000ULL;
inline constexpr uint64_t kMovedAnswerNs = 300ULL * 1'000'000'000ULL;
// The encoded size one BufferedEvents message of the cutover keeps within (13 + 44 + payload per event):
// one message travels as one stream event, so it stays below the stream's largest event (8104 bytes).
// A single event of the largest payload (7000) makes 7057 bytes.
inline constexpr size_t kBufferedEventsMessageBytes = 8000;

struct SourceEntry {
    uint64_t daemon_origin = 0;
    uint64_t target_node = 0;
    uint64_t reply_node = 0;
    StateSnapshot snapshot;
    uint64_t through_seq = 0;
    std::vector<CausalEvent> buffered_events;
    std::vector<TicketHold> buffered_tickets;  // one per buffered event
    uint64_t buffered_bytes = 0;
    // Taken out at cutover and sent to the target; kept until the target confirms them.
    std::vector<CausalEvent> handed_events;
    std::vector<TicketHold> handed_tickets;
    // The reply node failed after the cutover: the target is asked directly how it settled.
    bool orphaned = false;
    MigrationPhase phase = MigrationPhase::Snapshot;
    uint64_t created_at = 0;  // monotonic ns
};

// What a delivery to a daemon became.
struct SourceDelivery {
    enum class Kind : uint8_t { Delivered, Buffered };
    Kind kind = Kind::Delivered;
    std::vector<CausalEvent> outputs;        // Delivered only
    std::shared_ptr<DeliveryTicket> ticket;  // Buffered only
};

class MigrationSource {
public:
    // Outputs the daemon produced for events applied on the abort path (the buffer given back).
    using OutputsHook = std::function<void(uint64_t daemon_origin, std::vector<CausalEvent> outputs)>;

    MigrationSource(std::shared_ptr<DaemonRegistry> registry, std::shared_ptr<rt::NodeClock> clock);

    void set_outputs_hook(OutputsHook hook);

    // Snapshots the daemon and opens its entry, in one step under the host's mutex.
    Result<StateSnapshot, MigrationError> take_snapshot(uint64_t daemon_origin, uint64_t target_node,
                                                        uint64_t reply_node);
    std::optional<uint64_t> reply_node_of(uint64_t daemon_origin) const;
    std::optional<uint64_t> target_of(uint64_t daemon_origin) const;
    bool has_entry(uint64_t daemon_origin) const { return entries_.contains(daemon_origin); }
    // Drops the entry and applies its handed-over and buffered events to the daemon here, in arrival
    // order (their producers are answered with the outcome).
    void remove(uint64_t daemon_origin);
    // The target confirmed the hand-over: its events count as handed, the daemon stops here and the
    // entry goes. Only in Cutover.
    Result<void, MigrationError> finish(uint64_t daemon_origin);
    // The cutover: phase Cutover, the buffer moved into the hand-over (and the daemon answered as moved
    // from now on); a copy of the events to send. Nothing when there is no entry or it is in Cutover.
    std::optional<std::vector<CausalEvent>> mark_cutover(uint64_t daemon_origin);
    std::optional<MigrationPhase> phase_of(uint64_t daemon_origin) const;
    // Marks an entry in Cutover whose reply node failed; false when there is none.
    bool orphan(uint64_t daemon_origin);

    // A delivery to a daemon of this node: into the entry's buffer while one exists, otherwise to the
    // daemon. Refusals: BufferFull, a payload above 7000 bytes while buffering (StateFailed), the moved
    // answer after a cutover (StateFailed "daemon {:#x} moved to node {:#x}"), or the registry's error.
    // When the registry or the daemon refused, `daemon_error` (when given) receives that error as well.
    Result<SourceDelivery, MigrationError> deliver(uint64_t daemon_origin, CausalEvent event,
                                                   std::optional<DaemonError>* daemon_error = nullptr);
    // Where a daemon that left this node went, for 300 s after its cutover.
    std::optional<uint64_t> moved_to(uint64_t daemon_origin) const;
    // The daemon came back and runs here again: no longer answered as moved.
    void forget_moved(uint64_t daemon_origin) { (void)moved_.erase(daemon_origin); }

    // Entries in Snapshot that waited 300 s or more for their cutover: removed (their buffers applied
    // here). Returns (origin, reply node, target node) of each.
    struct Expired {
        uint64_t daemon_origin, reply_node, target_node;
    };
    std::vector<Expired> expire(uint64_t now_ns);
    // Entries whose target is `node`, in either phase (for a failed target).
    std::vector<Expired> entries_for_target(uint64_t node) const;
    // Entries whose reply node is `node`, in either phase (for a failed orchestrator).
    std::vector<Expired> entries_for_reply(uint64_t node) const;
    // Entries in Cutover whose reply node failed: the target is asked how it settled.
    std::vector<Expired> orphaned_entries() const;
    // Reply and target nodes of the open entries.
    std::set<uint64_t> nodes() const;
    size_t size() const { return entries_.size(); }
    // Drops every entry without applying anything (the runtime shutting down): producers still
    // waiting on held events are answered with a refusal.
    void drop_all() {
        entries_.retain([](const uint64_t&, const std::shared_ptr<Cell>&) { return false; });
    }

private:
    struct Cell {
        std::mutex mutex;
        SourceEntry entry;
    };
    std::shared_ptr<Cell> cell(uint64_t daemon_origin) const;

    std::shared_ptr<DaemonRegistry> registry_;
    std::shared_ptr<rt::NodeClock> clock_;
    ShardedMap<uint64_t, std::shared_ptr<Cell>> entries_;
    mutable std::mutex in_progress_mutex_;
    std::set<uint64_t> in_progress_;
    struct Moved {
        uint64_t target = 0;
        uint64_t until = 0;  // monotonic ns
    };
    ShardedMap<uint64_t, Moved> moved_;
    mutable std::mutex hook_mutex_;
    OutputsHook outputs_hook_;
};

// Splits the events taken out at cutover into groups whose BufferedEvents encoding is at most
// kBufferedEventsMessageBytes, order kept.
std::vector<std::vector<CausalEvent>> split_for_messages(std::vector<CausalEvent> events);

}  // namespace qel::compute::migration
