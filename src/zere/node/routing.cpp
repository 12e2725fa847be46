#include "zere/node/routing.hpp"

#include <algorithm>
#include <chrono>

namespace qel::zere::node {

uint64_t route_max_age_ns(const Duration& session_timeout) noexcept {
    const uint64_t once = session_timeout.as_nanos_saturating();
    if (once > UINT64_MAX / 3) return UINT64_MAX;
    return once * 3;
}

Result<std::shared_ptr<Transport>, NodeError> bind_node_socket(const rt::RuntimeHandle& rt,
                                                               const ZereNodeConfig& config,
                                                               const TransportFactory& make) {
    TransportSettings settings;
    settings.bind_addr = config.bind_addr;
    // The sizes go to the system as 32-bit values; it clamps them to its own limits.
    settings.recv_buffer_bytes = static_cast<int>(static_cast<uint32_t>(config.recv_buffer_size));
    settings.send_buffer_bytes = static_cast<int>(static_cast<uint32_t>(config.send_buffer_size));
    auto bound = make ? make(rt, settings) : Transport::bind(rt, settings);
    if (!bound) return std::unexpected(NodeError::connection("bind failed: " + bound.error().to_string()));
    return std::move(*bound);
}

Result<std::shared_ptr<RouterSocket>, NodeError> bind_router_socket(const RouterConfig& config) {
    platform::SocketOptions opts;
    opts.reuse_address = false;
    opts.nonblocking = true;
    auto bound = platform::bind_udp(config.bind_addr, opts);
    if (!bound) return std::unexpected(NodeError::connection("router bind failed: " + bound.error().to_string()));
    auto sock = std::make_shared<RouterSocket>();
    sock->fd = std::move(bound->fd);
    sock->local = bound->local;
    return sock;
}

RouterConfig make_router_config(const ZereNodeConfig& config, uint64_t node_id) {
    RouterConfig rc;
    rc.bind_addr = SocketAddr::loopback_v4(0);
    rc.local_id = node_id;
    rc.queue_capacity = config.router_queue_capacity;
    rc.stream_quota = config.router_stream_quota;
    rc.timeout_ns = 30'000'000'000ULL;
    rc.enabled = true;
    return rc;
}

RoutingComponent build_routing(const ZereNodeConfig& config, RouterConfig router_config,
                               std::shared_ptr<Transport> transport, std::shared_ptr<RouterSocket> router_socket,
                               std::shared_ptr<rt::NodeClock> clock) {
    RoutingComponent c;
    c.route_max_age_ns = route_max_age_ns(config.session_timeout);
    const auto cap = static_cast<uint64_t>(std::chrono::nanoseconds::max().count());
    c.routing_table = std::make_shared<RoutingTable>(
        std::chrono::nanoseconds(static_cast<int64_t>(std::min(c.route_max_age_ns, cap))), std::move(clock));
    c.scheduler = std::make_shared<FairScheduler>(router_config.stream_quota, router_config.queue_capacity);
    c.router = std::make_shared<Router>(transport, c.scheduler);
    c.transport = std::move(transport);
    c.router_socket = std::move(router_socket);
    c.router_config = router_config;
    return c;
}

}  // namespace qel::zere::node
