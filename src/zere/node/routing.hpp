#pragma once
// The node's network side: its UDP transport, the router over it with its fair scheduler, the
// routing table, and the router's own loopback socket.
//
// The router sends through the node transport; its loopback socket is bound at construction and kept
// for the node's life without being used (nothing is sent or read on it).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "platform/fd.hpp"
#include "platform/net.hpp"
#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "zere/node/config.hpp"
#include "zere/node/error.hpp"
#include "zere/wire/router.hpp"
#include "zere/wire/routing_table.hpp"
#include "zere/wire/scheduler.hpp"
#include "zere/wire/transport.hpp"

namespace qel::zere::node {

// What the router is made with.
struct RouterConfig {
    SocketAddr bind_addr = SocketAddr::loopback_v4(0);
    uint64_t local_id = 0;
    uint64_t queue_capacity = 1024;
    uint64_t stream_quota = 16;
    uint64_t timeout_ns = 30'000'000'000ULL;
    bool enabled = true;
};

// The router's loopback socket: a plain non-blocking UDP socket, no buffer sizes, no address reuse.
struct RouterSocket {
    platform::UniqueFd fd;
    SocketAddr local;
};

struct RoutingComponent {
    RoutingComponent() = default;
    RoutingComponent(RoutingComponent&&) = default;
    RoutingComponent& operator=(RoutingComponent&&) = default;
    // The node socket closes first, then the router's socket; the router, which sends through the
    // node socket, lets go of it before.
    ~RoutingComponent() {
        router.reset();
        transport.reset();
        router_socket.reset();
    }

    std::shared_ptr<Transport> transport;
    std::shared_ptr<RouterSocket> router_socket;
    RouterConfig router_config;
    std::shared_ptr<RoutingTable> routing_table;
    std::shared_ptr<FairScheduler> scheduler;
    std::shared_ptr<Router> router;
    // Three times the session time-out in nanoseconds, saturating at UINT64_MAX. The routing table
    // keeps it as a std::chrono duration, capped at that type's largest value.
    uint64_t route_max_age_ns = 0;
};

// 3 x (s x 10^9 + n) for the session time-out (s, n), UINT64_MAX when it does not fit in 64 bits.
uint64_t route_max_age_ns(const Duration& session_timeout) noexcept;

// The node socket: bound to `bind_addr` with the configured buffer sizes (each passed as a 32-bit
// value) and address reuse, by `make` when one is given (else Transport::bind). Error: connection
// "bind failed: {}" with the system's text.
Result<std::shared_ptr<Transport>, NodeError> bind_node_socket(const rt::RuntimeHandle& rt,
                                                               const ZereNodeConfig& config,
                                                               const TransportFactory& make = {});

// The router's socket, bound to `config.bind_addr`. Error: connection "router bind failed: {}".
Result<std::shared_ptr<RouterSocket>, NodeError> bind_router_socket(const RouterConfig& config);

// The router configuration of a node: 127.0.0.1:0, the node id, the two scheduler limits, 30 s, on.
RouterConfig make_router_config(const ZereNodeConfig& config, uint64_t node_id);

// Routing table (for the node id, with the route maximum age, its routes stamped by `clock`), fair
// scheduler and router, over the two bound sockets.
RoutingComponent build_routing(const ZereNodeConfig& config, RouterConfig router_config,
                               std::shared_ptr<Transport> transport, std::shared_ptr<RouterSocket> router_socket,
                               std::shared_ptr<rt::NodeClock> clock = nullptr);

}  // namespace qel::zere::node
