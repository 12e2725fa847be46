#pragma once
// RoutingTable: destination node id -> up to two routes (primary, alternate), each naming the next-hop
// socket address. RouteLearner writes it from what the node knows about its peers, always through an
// optimistic update that checks the entry's sequence number, so that concurrent writers never
// overwrite a newer route.
//
// Session installation writes the two slots as the hop route and the direct route of a destination:
//   - the primary is the hop route (add_route: next hop, no tag);
//   - the alternate is the direct route, of kind Learned and tagged with the node whose session it
//     belongs to (set_direct_route: the destination's own address, tagged with the destination).
// On equal metrics the alternate wins, so a direct route beats a hop route of the same length.
// A write that changes nothing but the time stamp keeps the entry's sequence number.
//
// Control traffic writes the alternate slot as a route through a neighbour (kind Learned, tagged with
// that neighbour): `learn_route` keeps the better of what it holds and what a relayed announcement or
// a departure re-route offers, `withdraw_routes` empties what runs through a departed node's notifier
// and reports the best route before and after.
//
// Every time stamp reads the table's clock (the node clock), so route ages follow a test's manual
// clock as every other period of the node does.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>

#include "base/sharded_map.hpp"
#include "platform/net.hpp"

namespace qel::rt {
class NodeClock;
}

namespace qel::zere {

using SocketAddr = platform::SocketAddr;
using MonoTime = std::chrono::steady_clock::time_point;

struct Route {
    enum class Kind : uint8_t { Direct = 0, Learned = 1 };
    Kind kind = Kind::Direct;
    uint64_t tag_node = 0;  // meaningful for Learned routes only
    MonoTime updated_at{};
    SocketAddr next_hop;
    uint16_t metric = 1;
    bool usable = true;
};

struct RouteEntry {
    std::optional<Route> primary;
    std::optional<Route> alternate;
    uint64_t sequence = 0;

    // The next hop RoutingTable::best_route would choose at `now` under `max_age`.
    std::optional<SocketAddr> best(MonoTime now, std::chrono::nanoseconds max_age) const noexcept;
};

// A best route as withdraw_routes reports it.
struct RouteView {
    SocketAddr next_hop;
    uint16_t metric = 0;
    friend bool operator==(const RouteView&, const RouteView&) = default;
};

struct WithdrawReport {
    std::optional<RouteView> before;
    std::optional<RouteView> after;
    bool removed = false;          // some slot was emptied
    bool has_route_after = false;  // `after` is not none
};

class RoutingTable {
public:
    // Routes never age out unless a maximum age is given. Time stamps read `clock` (the system's
    // monotonic clock when none is given).
    explicit RoutingTable(std::chrono::nanoseconds route_max_age = std::chrono::nanoseconds::max(),
                          std::shared_ptr<rt::NodeClock> clock = nullptr);
    ~RoutingTable();

    // The table clock's current instant.
    MonoTime now() const noexcept;

    // The next hop for `dest`: among the usable routes no older than the maximum age, the one with the
    // smaller metric (the alternate on a tie).
    std::optional<SocketAddr> best_route(uint64_t dest) const;
    std::optional<SocketAddr> best_route_at(uint64_t dest, MonoTime now) const;

    // Sets the hop route (primary) of `dest`: untagged, next hop `addr`, metric `hops` (1 after a
    // handshake; the hop count a pingwave gives when the receive path learns the route from it),
    // usable, stamped now. The direct route is untouched. Returns the entry's sequence number after
    // the call: a new entry draws one, a changed entry draws a new one, a refresh that changes only
    // the time stamp keeps it.
    uint64_t add_route(uint64_t dest, const SocketAddr& addr, uint16_t hops = 1);
    // Sets the direct route (alternate) of `dest`: kind Learned tagged `via`, next hop `addr`, metric
    // 1, usable, stamped now; the hop route is untouched. Sequence numbers as for add_route.
    uint64_t set_direct_route(uint64_t dest, const SocketAddr& addr, uint64_t via);

    // A peer moved from `old_addr` to `new_addr`: every direct route tagged `via` and every hop route
    // whose next hop is `old_addr` now names `new_addr` (stamped now); each entry changed draws a new
    // sequence number. Returns the number of entries changed.
    size_t rewrite_next_hop(uint64_t via, const SocketAddr& old_addr, const SocketAddr& new_addr);
    // A peer is no longer reached directly: clears every direct route tagged `via`. An entry changed
    // draws a new sequence number; an entry left without routes is removed. Returns the number of
    // entries changed (removed ones included).
    size_t clear_direct_routes_via(uint64_t via);
    // The maintenance expiry pass: clears every route older than `age_limit` at the table clock's now;
    // an entry left without routes is removed, one that keeps a route draws a new sequence number.
    // Returns the number of routes cleared.
    size_t expire_routes(std::chrono::nanoseconds age_limit);

    std::optional<RouteEntry> entry(uint64_t dest) const { return routes_.get(dest); }
    uint64_t route_count() const noexcept { return route_count_.load(std::memory_order_relaxed); }
    bool sequence_exhausted() const noexcept { return exhausted_.load(std::memory_order_relaxed); }
    std::chrono::nanoseconds route_max_age() const noexcept { return max_age_; }

    // Records or improves the route to `dest` through neighbour `via` at `next_hop` with `metric`, in
    // the alternate slot: an empty slot takes it; a strictly smaller metric replaces what is there; the
    // same neighbour at the same address only renews the time stamp; anything else (a worse or equal
    // route through another neighbour or address, even over a stale one) changes nothing. The primary
    // slot is never touched. A change of the routes draws a new sequence number, a renewal does not.
    void learn_route(uint64_t dest, const SocketAddr& next_hop, uint64_t via, uint16_t metric);
    // Removes the routes to `dest` through neighbour `via`: the alternate when it was learned through
    // `via`, and with `check_primary` the primary when its next hop is `next_hop`. An entry left
    // without routes disappears; no entry is ever created. Reports the best route (fresh slots only)
    // before and after.
    WithdrawReport withdraw_routes(uint64_t dest, uint64_t via, const SocketAddr& next_hop, bool check_primary);
    // The best route of `dest` with its metric, as withdraw_routes reports it.
    std::optional<RouteView> best_route_view(uint64_t dest) const;

    // Next value of the table-wide sequence (1 first). Wrapping marks the table exhausted.
    uint64_t next_sequence() noexcept;

    // A peer failed: every usable route through it becomes unusable. A route goes through `peer` when it
    // is the direct route of the peer's own entry, its next hop is `via` (the peer's address, when
    // known), or it was learned through the peer. Each entry changed gets a new sequence. Returns the
    // number of entries changed.
    size_t refresh_routes(uint64_t peer, const std::optional<SocketAddr>& via);
    // The peer is back: the unusable routes through it become usable again, stamped `now`, each entry
    // changed with a new sequence. Returns the number of entries changed.
    size_t readmit_peer(uint64_t peer, const std::optional<SocketAddr>& via);
    size_t readmit_peer(uint64_t peer, const std::optional<SocketAddr>& via, MonoTime now);

private:
    size_t mark_routes_through(uint64_t peer, const std::optional<SocketAddr>& via, bool usable,
                               std::optional<MonoTime> stamp);
    friend class RouteLearner;
    uint64_t write_slot(uint64_t dest, const Route& route, bool alternate);

    ShardedMap<uint64_t, RouteEntry> routes_;
    std::chrono::nanoseconds max_age_;
    std::shared_ptr<rt::NodeClock> clock_;
    std::atomic<uint64_t> route_count_{0};
    std::atomic<uint64_t> sequence_{1};
    std::atomic<bool> exhausted_{false};
};

struct PeerAddress {
    SocketAddr addr;
    uint16_t metric = 1;
};

class RouteLearner {
public:
    using PeerMap = ShardedMap<uint64_t, PeerAddress>;
    // node id -> (address record, the node id the record belongs to)
    using AddressSource = std::function<std::optional<std::pair<PeerAddress, uint64_t>>(uint64_t)>;
    // (node id, context) -> allowed
    using AdmissionCheck = std::function<bool(uint64_t, uint64_t)>;

    RouteLearner(std::shared_ptr<RoutingTable> table, std::shared_ptr<PeerMap> peers,
                 std::optional<AddressSource> address_source = std::nullopt, AdmissionCheck admission = {},
                 bool admission_disabled = false);

    // Installs or refreshes the route to `node` from its currently known address.
    void learn_route(uint64_t node, std::optional<uint64_t> expected_source = std::nullopt,
                     std::optional<uint64_t> context = std::nullopt);
    // Removes every route whose next hop is `peer`; entries left without a route disappear.
    void withdraw_routes_via(uint64_t peer, std::optional<uint64_t> expected_source = std::nullopt,
                             std::optional<uint64_t> context = std::nullopt);

    uint64_t learned() const noexcept { return learned_.load(std::memory_order_relaxed); }
    uint64_t withdrawals() const noexcept { return withdrawals_.load(std::memory_order_relaxed); }

private:
    struct Located {
        PeerAddress record;
        bool from_source = false;  // true: from the address source hook (a Learned route)
        uint64_t tag = 0;          // the node id the address source gave with the record
    };
    std::optional<Located> locate(uint64_t node, std::optional<uint64_t> expected_source,
                                  std::optional<uint64_t> context) const;

    std::shared_ptr<RoutingTable> table_;
    std::shared_ptr<PeerMap> peers_;
    std::optional<AddressSource> address_source_;
    AdmissionCheck admission_;
    bool admission_disabled_;
    std::atomic<uint64_t> withdrawals_{0};
    std::atomic<uint64_t> learned_{0};
};

}  // namespace qel::zere
