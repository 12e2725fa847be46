#pragma once
// RoutingTable: destination node id -> up to two routes (primary, alternate), each naming the next-hop
// socket address. RouteLearner writes it from what the node knows about its peers, always through an
// optimistic update that checks the entry's sequence number, so that concurrent writers never
// overwrite a newer route.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>

#include "base/sharded_map.hpp"
#include "platform/net.hpp"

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

class RoutingTable {
public:
    // Routes never age out unless a maximum age is given.
    explicit RoutingTable(std::chrono::nanoseconds route_max_age = std::chrono::nanoseconds::max());

    // The next hop for `dest`: among the usable routes no older than the maximum age, the one with the
    // smaller metric (the alternate on a tie).
    std::optional<SocketAddr> best_route(uint64_t dest) const;
    std::optional<SocketAddr> best_route_at(uint64_t dest, MonoTime now) const;

    // After a completed handshake: a new entry gets a direct primary route of metric 1 to `addr`.
    // An existing entry gets its primary replaced.
    void add_route(uint64_t dest, const SocketAddr& addr);

    std::optional<RouteEntry> entry(uint64_t dest) const { return routes_.get(dest); }
    uint64_t route_count() const noexcept { return route_count_.load(std::memory_order_relaxed); }
    bool sequence_exhausted() const noexcept { return exhausted_.load(std::memory_order_relaxed); }
    std::chrono::nanoseconds route_max_age() const noexcept { return max_age_; }

    // Next value of the table-wide sequence (1 first). Wrapping marks the table exhausted.
    uint64_t next_sequence() noexcept;

    // A peer failed: every usable route through it becomes unusable. A route goes through `peer` when it
    // is the direct route of the peer's own entry, its next hop is `via` (the peer's address, when
    // known), or it was learned through the peer. Each entry changed gets a new sequence. Returns the
    // number of entries changed.
    size_t refresh_routes(uint64_t peer, const std::optional<SocketAddr>& via);
    // The peer is back: the unusable routes through it become usable again, stamped `now`, each entry
    // changed with a new sequence. Returns the number of entries changed.
    size_t readmit_peer(uint64_t peer, const std::optional<SocketAddr>& via,
                        MonoTime now = std::chrono::steady_clock::now());

private:
    friend class RouteLearner;
    ShardedMap<uint64_t, RouteEntry> routes_;
    std::chrono::nanoseconds max_age_;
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
