#pragma once
// Peer liveness: the per-peer liveness record and the two hooks it calls. The heartbeat task declares
// a peer failed and calls the failure hook, which makes the node forget the peer everywhere; the
// receive path hears a failed peer again and calls the recovery hook, which restores its routes and
// asks for a (debounced) session refresh.
//
// The peer's identity binding (entity id, origin entry, subnet) goes with the rest at the failure,
// but the liveness entry keeps what was taken for as long as the peer stays failed. A peer heard again
// on the session it had then (its keys prove the same peer) gets exactly that binding back from the
// recovery hook; nothing else announces it again. A peer back on a new session, or evicted, gets
// nothing back: the new session's own announcement binds it.
//
// Construction, in phase 4, after the peers component (peers.hpp) and the phase-3 tables:
//   1. makes PeerFailureHook from PeerFailureHook::Parts (settings, the peers component's tables, and the
//      steps other components perform on their own tables, PeerFailureSteps),
//   2. makes PeerRecoveryHook from PeerRecoveryHook::Parts (interval, route lookup, session_refresh_cell,
//      the SessionRefresh registration point, clock, runtime),
//   3. calls build_peer_liveness with the settings and both hooks; that stores the LivenessLookup once
//      into the route lookup.
// Each hook holds handles to exactly the parts it works on, never the node.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "zere/node/config.hpp"
#include "zere/peers/peers.hpp"

namespace qel::zere::peers {

using Duration = node::Duration;

// Puts back what one failure step took of a peer in its component's tables (empty: nothing).
using PeerRestore = std::function<void()>;

// What a failure took of a peer's identity binding, with the session the peer had when it failed.
struct RetainedBinding {
    uint64_t session_id = 0;
    EntityId entity{};
    bool origin = false;             // the entity's origin entry named the peer (and was erased)
    std::optional<uint32_t> subnet;  // the peer's subnet, when it had one
    // What the failure took of the peer elsewhere (its channel-roster places, its capability entries),
    // put back with the binding: the peer does not know it was failed, so it would not subscribe or
    // announce that version again. Each holds at most what the peer held then, within its table's caps.
    std::vector<PeerRestore> rest;
};

// One peer's change of liveness, as the liveness table hands it to a hook.
struct PeerLivenessEvent {
    SocketAddr addr;  // where the peer was last heard from
    uint64_t node_id = 0;
    uint64_t session_id = 0;  // recorded with the peer's last heartbeat; 0 when none
    uint64_t generation = 0;  // the liveness generation this event was given
    bool recovered = false;
    // A recovery on the session of the binding its failure took: that binding, to be put back.
    std::optional<RetainedBinding> binding;
};

struct PeerLivenessEntry {
    uint64_t last_heard_ns = 0;   // node clock, monotonic
    uint64_t first_heard_ns = 0;  // when the entry was made; never reset
    uint64_t sightings = 0;       // 1 on creation, plus 1 per refresh
    SocketAddr addr;
    uint64_t session_id = 0;
    uint32_t misses = 0;
    // The failure hook took the peer's routes and tables: its recovery puts them back. Not the peer's
    // state (PeerLives::state_of holds that), only what was taken; set at every failure the record
    // tells (whatever made it) and cleared only once the record let the peer go, so the two agree. (An
    // unproven failure that the record's full table does not hold takes the tables all the same, and
    // the next traffic gives them back: nothing holds that peer for failed.)
    bool withdrawn = false;
    uint64_t generation = 0;  // of the last failure or recovery event
    // Only while failed: the binding the failure took, until the peer is heard again or evicted.
    std::optional<RetainedBinding> retained;
    // Silence before this instant (node clock, monotonic) is not counted against the peer; 0: none.
    // Set for a session this node just dialled, cleared when the peer is heard (expect_quiet).
    uint64_t quiet_until_ns = 0;
};

struct PeerLivenessSettings {
    Duration failure_timeout = Duration::from_secs(30);  // the node's session_timeout
    Duration eviction_timeout = Duration::from_secs(60);
    uint32_t failure_misses = 3;
    uint32_t suspect_misses = 2;
};

// ---- session refresh ----------------------------------------------------------------------------

// The debounce state of the session refresh: the last run's instant and whether a delayed run waits.
struct SessionRefreshCell {
    std::mutex mutex;
    std::optional<uint64_t> last_refresh_ns;  // node clock, monotonic
    bool armed = false;
};

// Where a session refresh runs. Until the pingwave burst exists it only counts the runs; the burst, once
// installed, is called with the number of rounds.
class SessionRefresh {
public:
    using Burst = std::function<void(uint8_t rounds)>;

    // Installs the burst once; a later call leaves the first in place and returns false.
    bool install(Burst burst);
    void run(uint8_t rounds, bool delayed);

    uint64_t immediate_runs() const noexcept { return immediate_.load(std::memory_order_relaxed); }
    uint64_t delayed_runs() const noexcept { return delayed_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::shared_ptr<const Burst>> burst_;
    std::atomic<uint64_t> immediate_{0};
    std::atomic<uint64_t> delayed_{0};
};

// At most one refresh per `interval`: outside the interval one runs now, of 1 + `extra_rounds` rounds;
// inside it one delayed run of 1 round is armed for the interval's end, unless one already is. The
// largest interval turns refreshes off. The delayed run is a detached task on `runtime` that sleeps on
// `clock`. The node's pingwave burst requests go through here (connect and accept ask 1 extra round).
void schedule_session_refresh(const std::shared_ptr<SessionRefreshCell>& cell, Duration interval,
                              const std::shared_ptr<SessionRefresh>& refresh,
                              const std::shared_ptr<rt::NodeClock>& clock, const rt::RuntimeHandle& runtime,
                              uint8_t extra_rounds = 0);

// ---- the failure hook ---------------------------------------------------------------------------

// The steps of a peer failure that work on the tables of other components. Each is given by the
// component that owns those tables, as a callable holding its own handles to them. An empty step
// belongs to a component that does not exist yet and is skipped.
struct PeerFailureSteps {
    // Sensing plane, only with `sensing_admission_flag`: the node ids its delivery tables and its
    // interest record know; closing one node's sensing entries (reason 0, and its open interest
    // entries); forgetting the failed peer's interests and subscriptions (time taken at the start);
    // advancing the change notifier and waking its watchers.
    std::function<std::vector<uint64_t>()> sensing_tracked_nodes;
    std::function<void(uint64_t node)> close_sensing_entries;
    std::function<void(uint64_t failed, uint64_t now_ns)> forget_sensing_peer;
    std::function<void()> notify_sensing_change;
    // Channels: removes the peer from every channel roster; how to put its places back.
    std::function<PeerRestore(uint64_t failed)> remove_from_channel_rosters;
    // Heartbeat state: removes the peer from `heartbeat_map`, then from `receive_peer_map`.
    std::function<void(uint64_t failed)> remove_heartbeat_state;
    // Organisation routing: under the lock of `authority_snapshot_cell` calls `take_entity_id` (which
    // removes the peer from `peer_entity_ids` and returns the entity id it had); when there was one,
    // recomputes the routing value; releases the lock; then hands the outcome to the routing component.
    std::function<void(uint64_t failed, const std::function<std::optional<EntityId>()>& take_entity_id)>
        org_peer_departed;
    // Capability index: removes every entry of the peer (counted as purged) and wakes watchers once;
    // how to put the entries back.
    std::function<PeerRestore(uint64_t failed)> purge_capabilities;
    // Sensing plane maps (`channel_auth_map`, `peer_buffers`, `peer_handlers`, `departure_generations`).
    std::function<void(uint64_t failed)> purge_sensing_maps;
    // Starts the sensing send task for the peer; only with `sensing_send_on_peer_failure`.
    std::function<void(uint64_t failed)> spawn_sensing_send;
    // Removes the peer from `lost_peer_entries`.
    std::function<void(uint64_t failed)> remove_lost_peer_entries;
};

class PeerFailureHook {
public:
    struct Parts {
        Duration sensing_admission_window;
        uint64_t own_node_id = 0;
        EntityId local_entity_id{};
        bool sensing_admission_flag = false;
        bool sensing_send_on_peer_failure = true;
        std::shared_ptr<rt::NodeClock> clock;
        std::shared_ptr<PeersComponent> peers;  // its tables are taken one by one
        PeerFailureSteps steps;
    };

    explicit PeerFailureHook(Parts parts);

    // Forgets the failed peer: sensing routes through it (with the flag), its routes (unless the event
    // is stale), channel rosters, subnet, heartbeat state, entity id and origin entry, capabilities,
    // sensing maps, the sensing send (with the flag), the proximity edge to it and `lost_peer_entries`.
    // Returns the binding it took (entity id, origin entry, subnet) when there was one and the event
    // names the peer's session; the liveness record keeps it for a recovery on that session.
    std::optional<RetainedBinding> operator()(const PeerLivenessEvent& event) const;

private:
    void repair_sensing_routes(uint64_t failed) const;

    Duration sensing_admission_window_;
    std::shared_ptr<PeerMap> peers_;
    std::shared_ptr<AddrIndex> addr_index_;
    std::shared_ptr<RouteLookup> route_lookup_;
    std::shared_ptr<PeerSubnetMap> peer_subnets_;
    std::shared_ptr<PeerEntityMap> peer_entity_ids_;
    std::shared_ptr<OriginNodeMap> origin_nodes_;
    std::shared_ptr<proximity::ProximityGraph> proximity_graph_;
    std::shared_ptr<rt::NodeClock> clock_;
    PeerFailureSteps steps_;
    uint64_t own_node_id_;
    bool sensing_admission_flag_;
    bool sensing_send_on_peer_failure_;
};

// ---- the recovery hook --------------------------------------------------------------------------

class PeerRecoveryHook {
public:
    struct Parts {
        Duration session_refresh_interval = Duration::from_millis(250);
        std::shared_ptr<RouteLookup> route_lookup;
        std::shared_ptr<SessionRefreshCell> session_refresh_cell;
        std::shared_ptr<SessionRefresh> session_refresh;
        std::shared_ptr<rt::NodeClock> clock;
        rt::RuntimeHandle runtime;
        // Advances `change_notifier` and wakes its watchers; only with `sensing_admission_flag`.
        std::function<void()> notify_peer_change;
        bool sensing_admission_flag = false;
        // The peer tables a retained binding is put back into; none: bindings are not restored.
        std::shared_ptr<PeersComponent> peers;
    };

    explicit PeerRecoveryHook(Parts parts);

    // Re-admits the peer's routes (unless the event is stale), puts back the binding the event carries
    // (unless the event is stale) and schedules a session refresh.
    void operator()(const PeerLivenessEvent& event) const;
    // Puts `binding` back, only while the peer's session in `peers` is still the binding's: the entity
    // id when the node id has none, the origin entry when it was the peer's and is free, the subnet
    // when the peer has none, then the rest the failure took. True when the entity id is bound
    // afterwards.
    bool restore_binding(uint64_t node_id, const RetainedBinding& binding) const;

private:
    Parts parts_;
};

// ---- the liveness record ------------------------------------------------------------------------

class PeerLiveness {
public:
    using EntryMap = ConcurrentMap<uint64_t, PeerLivenessEntry>;

    // `states` is the node's record of peer states (the peers component's); none: a record of its own.
    PeerLiveness(PeerLivenessSettings settings, std::shared_ptr<const PeerFailureHook> failure_hook,
                 std::shared_ptr<const PeerRecoveryHook> recovery_hook, uint64_t created_at_ns,
                 std::shared_ptr<PeerLives> states = nullptr);

    const PeerLivenessSettings& settings() const noexcept { return settings_; }
    EntryMap& entries() noexcept { return entries_; }
    const EntryMap& entries() const noexcept { return entries_; }
    uint64_t created_at_ns() const noexcept { return created_at_ns_; }
    // The record of peer states this table's silences are reported to.
    PeerLives& states() const noexcept { return *states_; }
    // The peer's state, as the record holds it.
    PeerState state_of(uint64_t node_id) const { return states_->state_of(node_id); }

    // The generation of the next liveness event (1 first).
    uint64_t next_generation() noexcept { return generation_.fetch_add(1, std::memory_order_relaxed); }
    // True when the peer has an entry at exactly `generation`.
    bool generation_matches(uint64_t node_id, uint64_t generation) const;

    // The peer was heard (a verified heartbeat, or a finished handshake): stamps its entry `now_ns`
    // (the instant it was heard, which may lie before the entry's stamp: the later one stays),
    // counts one sighting, clears its misses, records `addr`, and `session_id` unless it is 0
    // (unknown: the stored one stays). A new entry starts with one sighting. A peer whose tables were
    // taken gets them back only when the record no longer holds it for failed (traffic that does not
    // prove the peer leaves it failed, and its tables taken): then it gets the next generation and the
    // recovery hook is called (after the entry is released) with that event, which is also returned.
    // The event carries the binding the failure took when the peer is heard on the session it failed
    // on; the entry lets go of that binding either way.
    std::optional<PeerLivenessEvent> record_heard(uint64_t node_id, const SocketAddr& addr, uint64_t session_id,
                                                  uint64_t now_ns);
    // The same without calling the recovery hook: for a caller that holds locks the hook must not run
    // under (session installation); it calls notify() with the returned event once it let go of them.
    std::optional<PeerLivenessEvent> record_heard_deferred(uint64_t node_id, const SocketAddr& addr,
                                                           uint64_t session_id, uint64_t now_ns);
    // The peer may stay quiet on its new session `session_id` until `until_ns`: a responder that held
    // a live session for this node probes that one before it takes the new one, and says nothing on the
    // new one meanwhile. Its silence counts from `until_ns`, until it is heard; no-op for another session.
    void expect_quiet(uint64_t node_id, uint64_t session_id, uint64_t until_ns);
    // Forgets an evicted peer's entry, but only while its tables are still withdrawn (a peer heard
    // again since keeps it); true when it went.
    bool forget_failed(uint64_t node_id);

    // The record failed the peer (on `session_id`), however: its session timed out, the probe got no
    // answer, a stream gave up. Its tables are taken as at a time-out (the failure hook), unless they
    // already were. The record's failure listener calls it: whatever fails a peer purges it.
    void withdraw(uint64_t node_id, uint64_t session_id);
    // The record may have let the peer go (a session that proves it, its fresh signed announcement,
    // traffic on the session it failed on): its tables come back (the recovery hook) when they were
    // taken and the record no longer holds it for failed. The record's back listener calls it.
    void restore(uint64_t node_id);

    // Peers heard again after a failure, and entries ever created.
    uint64_t recoveries() const noexcept { return recoveries_.load(std::memory_order_relaxed); }
    uint64_t entries_created() const noexcept { return entries_created_.load(std::memory_order_relaxed); }

    // Calls the hook of the event's kind; an empty slot means no call. The binding a failure hook
    // took is kept in the peer's entry while it stays failed on that session; a peer heard again on
    // it while the hook ran gets the binding back at once.
    void notify(const PeerLivenessEvent& event);

private:
    void keep_binding(const PeerLivenessEvent& event, RetainedBinding binding);

    PeerLivenessSettings settings_;
    EntryMap entries_;
    std::shared_ptr<const PeerFailureHook> failure_hook_;
    std::shared_ptr<const PeerRecoveryHook> recovery_hook_;
    std::shared_ptr<PeerLives> states_;
    uint64_t created_at_ns_;
    std::atomic<uint64_t> generation_{1};
    std::atomic<uint64_t> recoveries_{0};
    std::atomic<uint64_t> entries_created_{0};
};

// Builds the liveness record with its two hooks and stores its LivenessLookup into `route_lookup`
// (kept there only when the cell was still empty).
std::shared_ptr<PeerLiveness> build_peer_liveness(PeerLivenessSettings settings,
                                                  std::shared_ptr<const PeerFailureHook> failure_hook,
                                                  std::shared_ptr<const PeerRecoveryHook> recovery_hook,
                                                  uint64_t created_at_ns, RouteLookup& route_lookup,
                                                  std::shared_ptr<PeerLives> states = nullptr);

// True when `node_id` is a connected direct peer still reachable at its recorded address.
bool is_live_direct_peer(const PeerMap& peers, const AddrIndex& addr_index, uint64_t node_id);

}  // namespace qel::zere::peers
