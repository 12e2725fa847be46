#pragma once
// Socket addresses and socket creation. Every socket made here is non-inheritable (close-on-exec),
// has SO_REUSEADDR set, carries the buffer sizes asked for and is non-blocking unless told
// otherwise, so the runtime can adopt the descriptor (e.g. asio's basic_socket::assign).

#include "base/result.hpp"
#include "platform/error.hpp"
#include "platform/fd.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qel::platform {

// An IPv4 or IPv6 socket address; IPv6 keeps its flow information and scope id.
class SocketAddr {
public:
    // 0.0.0.0:0
    SocketAddr() noexcept;

    static SocketAddr v4(std::array<uint8_t, 4> ip, uint16_t port) noexcept;
    static SocketAddr v6(const std::array<uint8_t, 16>& ip, uint16_t port, uint32_t flowinfo = 0,
                         uint32_t scope_id = 0) noexcept;
    // The loopback address of either family with the given port.
    static SocketAddr loopback_v4(uint16_t port = 0) noexcept { return v4({127, 0, 0, 1}, port); }
    static SocketAddr loopback_v6(uint16_t port = 0) noexcept;

    // From a system address (AF_INET or AF_INET6); empty for any other family or a short length.
    static std::optional<SocketAddr> from_sockaddr(const sockaddr* sa, socklen_t len) noexcept;

    // "a.b.c.d:port", "[v6]:port" or "[v6%scope]:port" (scope: a number or an interface name).
    // Error text: "invalid socket address syntax".
    static Result<SocketAddr, TextError> parse(std::string_view text);

    // The forms parse() accepts; an IPv6 scope id is written as a number, and only when non-zero.
    std::string to_string() const;
    // The address without port (and without brackets or scope).
    std::string ip_string() const;

    bool is_v4() const noexcept { return storage_.v4.sin_family == AF_INET; }
    bool is_v6() const noexcept { return storage_.v6.sin6_family == AF_INET6; }
    int family() const noexcept { return storage_.v4.sin_family; }
    uint16_t port() const noexcept;
    void set_port(uint16_t port) noexcept;
    uint32_t flowinfo() const noexcept { return is_v6() ? ntohl(storage_.v6.sin6_flowinfo) : 0; }
    uint32_t scope_id() const noexcept { return is_v6() ? storage_.v6.sin6_scope_id : 0; }
    std::array<uint8_t, 4> ip4() const noexcept;   // zeros for IPv6
    std::array<uint8_t, 16> ip6() const noexcept;  // zeros for IPv4
    bool is_loopback() const noexcept;
    bool is_unspecified() const noexcept;

    const sockaddr* sockaddr_ptr() const noexcept { return reinterpret_cast<const sockaddr*>(&storage_); }
    socklen_t sockaddr_len() const noexcept { return is_v6() ? sizeof(sockaddr_in6) : sizeof(sockaddr_in); }

    // Same family, address and port; for IPv6 also the same flow information and scope id.
    friend bool operator==(const SocketAddr& a, const SocketAddr& b) noexcept;
    friend size_t hash_value(const SocketAddr& a) noexcept;  // for boost::hash

private:
    union Storage {
        sockaddr_in v4;
        sockaddr_in6 v6;
    } storage_;
};

struct SocketOptions {
    // SO_RCVBUF / SO_SNDBUF to ask for, in bytes (left at the system default when absent).
    std::optional<int> recv_buffer_bytes;
    std::optional<int> send_buffer_bytes;
    bool reuse_address = true;  // SO_REUSEADDR
    bool nonblocking = true;
};

// A socket bound by this layer.
struct BoundSocket {
    UniqueFd fd;
    SocketAddr local;  // the address actually bound (with the port chosen for port 0)
    // The buffer sizes the kernel reports after the request. Linux counts its bookkeeping in these,
    // so they are usually twice the request, and capped by net.core.{r,w}mem_max.
    int recv_buffer_bytes = 0;
    int send_buffer_bytes = 0;
};

// A UDP socket of the address's family: options set in the order receive buffer, send buffer,
// address reuse, non-blocking; then bound. Any failure closes the socket and returns that step's
// error.
OsResult<BoundSocket> bind_udp(const SocketAddr& addr, const SocketOptions& opts = {});

// A listening TCP socket, set up as bind_udp does, then listen(backlog).
OsResult<BoundSocket> bind_tcp_listener(const SocketAddr& addr, const SocketOptions& opts = {},
                                        int backlog = SOMAXCONN);

// A connected TCP socket. The connect waits at most `timeout` (ETIMEDOUT after that). The returned
// descriptor is non-blocking when opts.nonblocking is set.
OsResult<UniqueFd> connect_tcp(const SocketAddr& addr, std::chrono::milliseconds timeout,
                               const SocketOptions& opts = {});

OsResult<SocketAddr> local_address(int fd);
OsResult<SocketAddr> peer_address(int fd);

// The largest IP datagram (headers included) the route to `to` carries without fragmenting: the
// outgoing interface's MTU, or the smaller path MTU the kernel learned for the destination. Asked of
// a connected UDP socket made for the question (nothing is sent); in the calling thread's network
// namespace.
OsResult<int> route_mtu(const SocketAddr& to);

}  // namespace qel::platform

template <>
struct std::hash<qel::platform::SocketAddr> {
    size_t operator()(const qel::platform::SocketAddr& a) const noexcept { return hash_value(a); }
};
