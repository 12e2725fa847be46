#pragma once
// The target side of a migration: restoring the daemon from its reassembled snapshot, applying the
// events it was sent meanwhile, and activating it.
//
// TargetEntry, one per daemon restored here and not yet active. Migrated events (BufferedEvents from
// the source) are kept and applied in arrival order: their links belong to their publishers' chains,
// so their sequences say nothing about the daemon's own chain. Deliveries made on this node while the
// entry exists wait behind them and are applied at activation, after everything migrated so far. The
// entry's `cursor` is the daemon's chain head sequence after the last application (the snapshot's
// `through_seq` at first). Pending events are bounded: 1,000,000 events and 64 MiB of payload.
// ActivatedEntry remembers an activation, to answer a repeated ActivateTarget and to apply a
// BufferedEvents that arrives after it.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "base/result.hpp"
#include "base/sharded_map.hpp"
#include "compute/errors.hpp"
#include "compute/expectation.hpp"
#include "compute/migration/ticket.hpp"
#include "compute/migration/vocab.hpp"
#include "compute/snapshot.hpp"
#include "runtime/node_clock.hpp"

namespace qel::compute {
class DaemonRegistry;
}

namespace qel::compute::migration {

inline constexpr uint64_t kTargetPendingMaxEvents = 1'000'000;
inline constexpr uint64_t kTargetPendingMaxBytes = 67'108'864;

enum class TargetState : uint8_t { Restored, Replaying, Active };

struct TargetEntry {
    uint64_t restored_at = 0;
    uint64_t daemon_origin = 0;
    uint64_t reply_node = 0;
    uint64_t cursor = 0;
    std::deque<CausalEvent> pending;       // migrated, in arrival order
    std::deque<CausalEvent> local;         // delivered here before activation
    std::deque<TicketHold> local_tickets;  // one per local event: applied at activation
    uint64_t pending_bytes = 0;            // payload bytes of both queues
    TargetState state = TargetState::Restored;
    // The source closed its hand-over (the empty BufferedEvents after its held events) and it was
    // replayed: this node holds everything the source took in, and is the daemon's home.
    bool handed_over = false;
};

struct ActivatedEntry {
    uint64_t reply_node = 0;
    uint64_t cursor = 0;
    uint64_t activated_at = 0;
};

class MigrationTarget {
public:
    using OutputsHook = std::function<void(uint64_t daemon_origin, std::vector<CausalEvent> outputs)>;

    MigrationTarget(std::shared_ptr<DaemonRegistry> registry, std::shared_ptr<MigrationExpectations> expectations,
                    std::shared_ptr<rt::NodeClock> clock);

    const std::shared_ptr<MigrationExpectations>& expectations() const noexcept { return expectations_; }
    void set_outputs_hook(OutputsHook hook);

    std::optional<uint64_t> reply_node_of(uint64_t daemon_origin) const;
    bool has_entry(uint64_t daemon_origin) const { return entries_.contains(daemon_origin); }
    bool is_activated(uint64_t daemon_origin) const { return activated_.contains(daemon_origin); }
    std::optional<TargetState> state_of(uint64_t daemon_origin) const;
    bool handed_over(uint64_t daemon_origin) const;
    // The entry's cursor, else the activation's.
    std::optional<uint64_t> cursor_of(uint64_t daemon_origin) const;

    // Builds the host from the object, keypair and snapshot, registers it and opens the entry.
    Result<void, MigrationError> restore_target(uint64_t daemon_origin, std::unique_ptr<ZereDaemon> daemon,
                                                zere::EntityKeypair keypair, StateSnapshot snapshot,
                                                DaemonHostConfig config, uint64_t reply_node);
    // Takes in migrated events (BufferFull past the limits: those before the offending one stay) and
    // applies them; returns `replayed_seq`. With only an ActivatedEntry they are applied directly.
    Result<uint64_t, MigrationError> buffered_events(uint64_t daemon_origin, std::vector<CausalEvent> events);
    // Applies what is pending and activates; returns `replayed_seq` (a repeated activation: the
    // activation's cursor).
    Result<uint64_t, MigrationError> activate(uint64_t daemon_origin);
    // Removes the entry, the daemon from the registry, and the ActivatedEntry.
    void clear_target_state(uint64_t daemon_origin);
    // Restored daemons whose reply node is `node` (for a failed orchestrator).
    std::vector<uint64_t> entries_replying_to(uint64_t node) const;
    std::set<uint64_t> reply_nodes() const;

    // The chain head of the daemon's host, read under the host's lock (read-twice).
    Result<CausalLink, MigrationError> head_link(uint64_t daemon_origin) const;

    // A delivery made on this node to a daemon with an entry that is not active yet: queued behind the
    // migrated events, with the ticket its producer waits on (applied at activation, refused when the
    // entry is discarded). Nothing (not taken) when there is no such entry.
    std::optional<Result<std::shared_ptr<DeliveryTicket>, MigrationError>> queue_local(uint64_t daemon_origin,
                                                                                       CausalEvent event);

    size_t size() const { return entries_.size(); }
    size_t activated_size() const { return activated_.size(); }
    // Drops every entry (the runtime shutting down): producers of queued events are refused.
    void drop_all() {
        entries_.retain([](const uint64_t&, const std::shared_ptr<Cell>&) { return false; });
    }

private:
    struct Cell {
        std::mutex mutex;
        TargetEntry entry;
    };
    std::shared_ptr<Cell> cell(uint64_t daemon_origin) const;
    // Applies the entry's migrated queue (and with `with_local` its local queue) to the daemon, under
    // the entry's mutex; a failing delivery stops, the failing event and the rest stay queued.
    Result<void, MigrationError> replay_pending(TargetEntry& entry, bool with_local);
    Result<std::vector<CausalEvent>, DaemonError> deliver_one(uint64_t daemon_origin, const CausalEvent& event);
    void emit(uint64_t daemon_origin, std::vector<CausalEvent> outputs);

    std::shared_ptr<DaemonRegistry> registry_;
    std::shared_ptr<MigrationExpectations> expectations_;
    std::shared_ptr<rt::NodeClock> clock_;
    ShardedMap<uint64_t, std::shared_ptr<Cell>> entries_;
    ShardedMap<uint64_t, ActivatedEntry> activated_;
    mutable std::mutex hook_mutex_;
    OutputsHook outputs_hook_;
};

}  // namespace qel::compute::migration
