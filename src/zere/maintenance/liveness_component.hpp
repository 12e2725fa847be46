#pragma once
// Peer liveness with its hooks, the heartbeat tables, the session refresh and the departure filter:
// what the heartbeat and maintenance loop works on.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "zere/maintenance/maintenance.hpp"
#include "zere/node/departures.hpp"
#include "zere/node/tables.hpp"
#include "zere/peers/liveness.hpp"
#include "zere/peers/peers.hpp"

namespace qel::zere::connect {
class AnnouncementPush;
class Redials;
}  // namespace qel::zere::connect

namespace qel::zere::maintenance {

struct LivenessComponent {
    template <class K, class V>
    using NodeMap = node::NodeMap<K, V>;

    std::shared_ptr<NodeMap<uint64_t, uint64_t>> heartbeat_map;
    // Keyed by node id, shared by the receive path and the heartbeat task (was peer_map_a); nothing
    // fills it yet. The failure hook removes a failed node's entry after its `heartbeat_map` entry.
    std::shared_ptr<NodeMap<uint64_t, uint64_t>> receive_peer_map;
    std::shared_ptr<NodeMap<uint64_t, uint64_t>> send_path_map;
    std::shared_ptr<peers::SessionRefreshCell> session_refresh_cell;
    std::shared_ptr<peers::SessionRefresh> session_refresh;
    std::shared_ptr<const peers::PeerFailureHook> failure_hook;
    std::shared_ptr<const peers::PeerRecoveryHook> recovery_hook;
    std::shared_ptr<peers::PeerLiveness> peer_liveness;
    // (sender of a departure notice, departed node) -> (highest notice sequence, use tick).
    std::shared_ptr<peers::DepartureFilter> departures_seen;
    std::shared_ptr<std::atomic<uint64_t>> departure_tasks;
    // Tells the other peers that a lost peer is gone; filled by the control layer (empty: no notice).
    std::shared_ptr<node::Slot<const std::function<void(uint64_t)>>> departure_notice =
        std::make_shared<node::Slot<const std::function<void(uint64_t)>>>();
    // What a session bring-up pushes to a new peer (zere/connect/announce.hpp); made by the node's
    // assembly, filled by the capability layer, read by connect below it.
    std::shared_ptr<connect::AnnouncementPush> announcement_push;
    // The heartbeat and maintenance loop's registration points (stream sweep, sensing upkeep).
    std::shared_ptr<MaintenanceHooks> maintenance_hooks;
    // The re-dials of evicted peers (zere/connect/redial.hpp); made by the node's assembly, handed
    // the loop's evictions by start.
    std::shared_ptr<connect::Redials> redials;
    // Advances the sensing component's change notifier; set by the assembly. A session bring-up calls
    // it (only with `sensing_admission_flag`) without reaching up to the sensing component.
    std::function<void()> notify_peer_change;
};

}  // namespace qel::zere::maintenance
