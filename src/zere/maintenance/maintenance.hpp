#pragma once
// The heartbeat and maintenance loop: once per heartbeat interval it
//   1. sends an 84-byte heartbeat on every peer session, to the peer's path address;
//   2. checks liveness (any authenticated packet of the peer's session since the previous pass counts
//      as hearing it, refresh_from_traffic): a peer unheard since the previous check misses once more; suspected at
//      `suspect_misses`, failed at `failure_misses` with `failure_timeout` of silence (the failure
//      hook is called once per peer, with the next generation, after the liveness table is
//      released); a failed peer silent for `eviction_timeout` is evicted from the peer tables and
//      its liveness entry removed (a peer heard again before that reports a recovery). Every
//      installed session records its peer as heard, so peers of routed handshakes, and peers that
//      never send after their handshake, fail and go by the same rule; a failed peer is also failed
//      on the node's peer-failure board (peers/peer_lives.hpp), which ends every wait on it;
//   3. sends the node's own pingwave to its direct peers;
//   4. expires routes, proximity edges and the graph's `seen` and `nodes` entries older than the
//      routing maximum age;
//   5. runs the registration points below: the stream sweep (idle time-out and stream limit from the
//      configuration, 300 s and 4096 by default) and the sensing upkeep.
// Every evicted peer is handed to `on_evicted` once the peer tables are released (with the address the
// node reached it at and the static key it dialled it with, when it did), so the side that can dial
// the peer again does. A peer whose handshake this node answered left no static key in it; the key its
// signed announcement named when it failed (read before the failure takes its announcements out of the
// index) is handed on instead, so either end of a pair can dial it again: after a one-way cut the end
// that stopped hearing evicts first, and it is as often the answering end as the dialling one.
//
// Who fills what: the streams layer installs `stream_sweep`, the sensing plane `sensing_upkeep`
// (MaintenanceHooks, held by the node's liveness component); lifecycle builds MaintenanceParts from
// the node, with the re-dial of evicted peers as `on_evicted` (connect/redial.hpp), and spawns
// `heartbeat_loop`.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include <array>

#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "zere/node/config.hpp"
#include "zere/node/departures.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/peers/liveness.hpp"
#include "zere/peers/peers.hpp"
#include "zere/wire/routing_table.hpp"
#include "zere/wire/session.hpp"
#include "zere/wire/transport.hpp"

namespace qel::zere::maintenance {

using node::Duration;

// ---- registration points -------------------------------------------------------------------------

// A peer the loop evicted: where the node reached it (the path's address) and the static key it knew
// it by: the one it dialled it with, or, for a session it answered, the one the peer's signed
// announcement named (all zero when neither is known).
struct EvictedPeer {
    uint64_t node_id = 0;
    SocketAddr addr;
    std::array<uint8_t, 32> static_key{};
};

class MaintenanceHooks {
public:
    // Sweeps the streams of every session: idle time-out and the per-session stream limit.
    using StreamSweep = std::function<void(const std::vector<std::shared_ptr<Session>>& sessions,
                                           uint64_t idle_timeout_ns, uint64_t stream_limit)>;
    // The sensing plane's upkeep, with the node clock's monotonic now.
    using SensingUpkeep = std::function<void(uint64_t now_ns)>;

    // Each installs once; false (and nothing changes) when already filled.
    bool install_stream_sweep(StreamSweep sweep);
    bool install_sensing_upkeep(SensingUpkeep upkeep);

    std::shared_ptr<const StreamSweep> stream_sweep() const { return stream_sweep_.load(std::memory_order_acquire); }
    std::shared_ptr<const SensingUpkeep> sensing_upkeep() const {
        return sensing_upkeep_.load(std::memory_order_acquire);
    }

private:
    std::atomic<std::shared_ptr<const StreamSweep>> stream_sweep_;
    std::atomic<std::shared_ptr<const SensingUpkeep>> sensing_upkeep_;
};

// ---- liveness ------------------------------------------------------------------------------------

struct LivenessCheck {
    std::vector<peers::PeerLivenessEvent> failed;  // in the order the check found them
    std::vector<uint64_t> evict;                   // failed peers silent for the eviction time-out
    // The earliest instant after the check at which the silence of a peer that has missed its
    // `failure_misses` reaches the session time-out (UINT64_MAX: none).
    uint64_t next_verdict_ns = UINT64_MAX;
};

// One liveness check at `now_ns`; `last_check_ns` is the previous check's instant. Changes the entries
// only; the caller reports `failed` to the failure hook once the table is released.
LivenessCheck check_liveness(peers::PeerLiveness& liveness, uint64_t last_check_ns, uint64_t now_ns);
// The check of a verdict between passes: fails the peers whose silence reached the session time-out
// by `now_ns` and that have missed their `failure_misses` already; counts no miss, tells no
// suspicion and evicts nobody (those are the passes').
LivenessCheck check_verdicts(peers::PeerLiveness& liveness, uint64_t now_ns);

// ---- the loop ------------------------------------------------------------------------------------

// Clones of everything the loop reads or writes; never the node.
struct MaintenanceParts {
    node::NodeShutdown shutdown;
    std::shared_ptr<rt::NodeClock> clock;
    Duration heartbeat_interval;
    // A session this node answered is first heard on when the initiator's proof has come back, one
    // round trip after the answer: until nothing has been heard on it for this long (the node's
    // handshake time-out), it is not evicted, only failed.
    Duration handshake_timeout = Duration::from_secs(5);
    std::shared_ptr<Transport> transport;
    std::shared_ptr<peers::PeersComponent> peers;
    std::shared_ptr<peers::PeerLiveness> liveness;
    std::shared_ptr<peers::DepartureFilter> departures;
    std::shared_ptr<RoutingTable> routing_table;
    uint64_t route_max_age_ns = UINT64_MAX;  // UINT64_MAX: nothing ages out
    // What the stream sweep is given: the idle time-out and the per-session stream limit.
    Duration stream_idle_timeout = Duration::from_secs(300);
    uint64_t stream_limit = 4096;
    std::shared_ptr<MaintenanceHooks> hooks;
    // The node's own pingwave to its direct peers (the proximity layer's send); skipped while empty.
    // Sent at the first pass and then at the first pass at least `own_pingwave_period` after the one
    // before (zero: every pass).
    std::function<rt::Task<void>()> send_own_pingwave;
    Duration own_pingwave_period = Duration::from_nanos(0);
    // Told of each evicted peer, outside every table lock; it must not wait. Held as long as the loop
    // runs, with whatever it holds. Empty: nothing.
    std::function<void(const EvictedPeer& peer)> on_evicted;
    // The static key a peer's signed announcement names in the index, if any. Empty: only the keys of
    // sessions this node dialled are handed on, and `on_new_key` is never called.
    std::function<std::optional<std::array<uint8_t, 32>>(uint64_t peer)> announced_key;
    // Told of a peer whose session this node dialled, silent since the previous pass, whose signed
    // announcement names another static key than that session's (the peer restarted as a new process:
    // the old session can never answer again), with the session's address and old key; called every
    // pass while that holds, outside every table lock, and must not wait. The side that can dial the
    // new key does so then, not a session time-out and an eviction later. Empty: nothing.
    std::function<void(const EvictedPeer& peer)> on_new_key;
};

// Removes an evicted peer from `peers`, `peer_addrs`, `addr_index`, `session_index` and the liveness
// record, purges its departure notices and refreshes and publishes the peer view, serialised with
// session installation. Does nothing (nullopt) unless the peer's liveness entry is still failed and
// silent for the eviction time-out at `now_ns` and the peer is still in the tables; otherwise the
// evicted peer (its address and key as its `peers` entry held them; the address from `peer_addrs` and
// no key when it had no entry). `on_evicted` is the caller's to call.
std::optional<EvictedPeer> evict_peer(const MaintenanceParts& parts, uint64_t node_id, uint64_t now_ns);

// The state one loop keeps between passes.
struct MaintenanceState {
    uint64_t last_check_ns = 0;
    // Per peer: its session and the session's authenticated packets at the previous pass. A count that
    // grew means the peer was heard since, by any packet of the session, not only its heartbeats.
    struct Traffic {
        uint64_t session_id = 0;
        uint64_t accepted = 0;
    };
    std::unordered_map<uint64_t, Traffic> traffic;
    // Per failed peer of a session this node answered: the static key its signed announcement named
    // when it failed, for its eviction. An entry goes with the eviction or once the peer is no longer
    // failed, so there are never more than the liveness table's failed entries.
    std::unordered_map<uint64_t, std::array<uint8_t, 32>> announced_keys;
    // The peers of sessions this node dialled that the latest refresh found silent since the pass before.
    std::vector<uint64_t> silent_dialled;
    // When the next verdict between passes is due (LivenessCheck::next_verdict_ns).
    uint64_t next_verdict_ns = UINT64_MAX;
    // When the node's own pingwave last went (none yet).
    std::optional<uint64_t> last_pingwave_ns;
};

// How often a node sends its own pingwave: its heartbeat interval, but no more often than every 5 s
// while its session time-out allows (the graph and the hop routes pingwaves feed keep an entry three
// session time-outs). Every node of a mesh forwards each pingwave it hears once to each of its direct
// peers, so a round of pingwaves costs the mesh one datagram per origin per peer of each node: with
// 50 nodes that all hold sessions with each other and a 1 s heartbeat, 125,000 datagrams a second,
// which starved the sockets of whatever else the nodes said.
Duration own_pingwave_period(Duration heartbeat_interval, Duration session_timeout);

// Records as heard every peer whose session authenticated packets since the previous pass (so a peer
// busy with data between its heartbeats, or whose heartbeats were lost among them, stays alive), at
// the instant the receive path took the latest of them (the pass's `now_ns` when that instant is
// older than the previous pass: its store had not come yet), and clears a failure the node held for
// it from before the previous pass (the packets may predate a later one). The silent peers of
// sessions this node dialled go to `state.silent_dialled`.
void refresh_from_traffic(const MaintenanceParts& parts, MaintenanceState& state, uint64_t now_ns);

// One pass of the loop at the clock's now.
rt::Task<void> maintenance_pass(const MaintenanceParts& parts, MaintenanceState& state);

// A verdict between passes at the clock's now: every peer's entry takes the instant its session last
// heard it, then the peers whose silence reached the session time-out are failed, as a pass fails them.
void verdict_turn(const MaintenanceParts& parts, MaintenanceState& state);

// The loop: one pass per heartbeat interval (0 runs as 1 s; the largest duration turns it off), until
// the node shuts down. A peer's failure is not left to the pass after its session time-out: when a
// peer that has missed its `failure_misses` reaches the time-out before the next pass, the loop wakes
// at that instant for its verdict. A node whose peers talk has no such peer, and wakes no more often
// than its heartbeats.
rt::Task<void> heartbeat_loop(MaintenanceParts parts);

}  // namespace qel::zere::maintenance
