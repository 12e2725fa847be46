#pragma once
// The node's listener on its revocation store. The store calls its listeners outside its own locks,
// from whichever thread reopened the state file, possibly several at once, and possibly after the
// node has started to unregister the listener. A ListenerGate sits in front of the callback: once the
// registration handle closes it, later calls do nothing, and the handle waits for the calls that got
// past the gate before it. A per-thread dispatch stack records the gates whose callback runs on the
// thread, so that a handle dropped from inside its own callback (directly or further down) returns
// instead of waiting for itself.
//
// The callback's work per notification (apply_raised_floors): retract the ownership the raised floors
// revoke in the capability index, advance the node's organisation revocation epoch (saturating, and
// invalidating the organisation routing entries made under an older epoch), and drop the scoped
// organisation index entries below the floors. The index parts are reached through OrgFloorHooks,
// which node assembly sets once the capability and organisation indexes exist.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "zere/authority/node_authority.hpp"
#include "zere/authority/revocation_state.hpp"

namespace qel::zere::authority {

struct AuthorityTables;

class ListenerGate {
public:
    // Passes the gate: false (nothing counted) once it is closed.
    bool enter();
    // Leaves it, waking a closer that waits for the last call in flight.
    void leave();
    // Closes the gate, then waits until no call is in flight, unless this thread runs one of this
    // gate's calls (then it returns at once; the running call still completes).
    void close();

    bool is_closed() const;
    size_t in_flight() const;

private:
    mutable std::mutex mu_;
    std::condition_variable closer_;
    bool closed_ = false;
    size_t in_flight_ = 0;
};

// The calling thread's dispatch stack.
struct ListenerDispatchStack {
    static void push(const ListenerGate* gate);
    // Removes the innermost entry of `gate`.
    static void pop(const ListenerGate* gate);
    static bool contains(const ListenerGate* gate);
};

// A listener registration: dropping (or releasing) it closes the gate, waits for calls in flight
// (except its own thread's) and removes the listener from the store when the store still exists.
class ListenerHandle {
public:
    ListenerHandle(std::weak_ptr<RevocationStateCore> store, std::shared_ptr<ListenerGate> gate, uint64_t id);
    ListenerHandle(const ListenerHandle&) = delete;
    ListenerHandle& operator=(const ListenerHandle&) = delete;
    ~ListenerHandle() { release(); }

    void release();
    uint64_t id() const noexcept { return id_; }
    const std::shared_ptr<ListenerGate>& gate() const noexcept { return gate_; }
    const std::weak_ptr<RevocationStateCore>& store() const noexcept { return store_; }

private:
    std::weak_ptr<RevocationStateCore> store_;
    std::shared_ptr<ListenerGate> gate_;
    uint64_t id_ = 0;
    bool released_ = false;
};

// `body` behind `gate`: a call that passes the gate runs with the gate on this thread's dispatch
// stack and leaves the gate afterwards; a call on a closed gate does nothing.
FloorListener gate_listener(std::shared_ptr<ListenerGate> gate, FloorListener body);

// Registers `body` on `store` behind a fresh gate; the store calls it only while the gate is open.
std::unique_ptr<ListenerHandle> register_gated_listener(const std::shared_ptr<RevocationStateCore>& store,
                                                        FloorListener body);

// What floors need of the node's indexes beyond the authority records.
class OrgFloorHooks {
public:
    virtual ~OrgFloorHooks() = default;
    // Drops the ownership claims certified under `org` below `floor` of `member`'s node from the
    // capability index.
    virtual void retract_ownership(const Id32& org, const Id32& member, uint32_t floor) = 0;
    // Removes the scoped organisation index entries below the floors and publishes the index's new
    // generation when it moved.
    virtual void apply_scoped_floors(const std::vector<RaisedFloor>& floors) = 0;
    // Drops the organisation routing entries recorded under an epoch below `epoch` (every entry when
    // `all`), queues their keys and wakes the routing task when anything is pending.
    virtual void invalidate_routing(uint64_t epoch, bool all) = 0;
};
using OrgFloorHooksSlot = std::atomic<std::shared_ptr<OrgFloorHooks>>;

// The epoch step of a notification: +1, or at the largest value the saturated flag (set once).
struct EpochAdvance {
    uint64_t epoch = 0;
    bool invalidate = false;  // entries below `epoch` (or all) go
    bool all = false;         // the saturation: every entry goes, once
};
EpochAdvance advance_revocation_epoch(AuthorityTables& tables);

// Held weakly throughout: the store holds the listener, and the installed authority holds the store,
// so a strong reference here would keep the node's state alive through its own store.
struct FloorListenerContext {
    std::weak_ptr<std::atomic<std::shared_ptr<NodeAuthority>>> installed;
    // The store the listener is registered on: a notification counts only while the installed
    // authority's store is this one.
    std::weak_ptr<RevocationStateCore> store;
    std::weak_ptr<AuthorityTables> tables;
    std::weak_ptr<OrgFloorHooksSlot> hooks;
};

// One notification's work (the gate is the caller's). True when it applied (the installed authority
// uses the listener's store), false when it only passed through.
bool apply_raised_floors(const FloorListenerContext& ctx, const std::vector<RaisedFloor>& raised);

}  // namespace qel::zere::authority
