#include "platform/net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>

#include <fmt/format.h>
#include <boost/container_hash/hash.hpp>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace qel::platform {

SocketAddr::SocketAddr() noexcept {
    std::memset(&storage_, 0, sizeof storage_);
    storage_.v4.sin_family = AF_INET;
}

SocketAddr SocketAddr::v4(std::array<uint8_t, 4> ip, uint16_t port) noexcept {
    SocketAddr a;
    std::memcpy(&a.storage_.v4.sin_addr, ip.data(), 4);
    a.storage_.v4.sin_port = htons(port);
    return a;
}

SocketAddr SocketAddr::v6(const std::array<uint8_t, 16>& ip, uint16_t port, uint32_t flowinfo,
                          uint32_t scope_id) noexcept {
    SocketAddr a;
    std::memset(&a.storage_, 0, sizeof a.storage_);
    a.storage_.v6.sin6_family = AF_INET6;
    std::memcpy(&a.storage_.v6.sin6_addr, ip.data(), 16);
    a.storage_.v6.sin6_port = htons(port);
    a.storage_.v6.sin6_flowinfo = htonl(flowinfo);
    a.storage_.v6.sin6_scope_id = scope_id;
    return a;
}

SocketAddr SocketAddr::loopback_v6(uint16_t port) noexcept {
    std::array<uint8_t, 16> ip{};
    ip[15] = 1;
    return v6(ip, port);
}

std::optional<SocketAddr> SocketAddr::from_sockaddr(const sockaddr* sa, socklen_t len) noexcept {
    if (sa == nullptr) return std::nullopt;
    SocketAddr a;
    if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        std::memcpy(&a.storage_.v4, sa, sizeof(sockaddr_in));
        return a;
    }
    if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        std::memcpy(&a.storage_.v6, sa, sizeof(sockaddr_in6));
        return a;
    }
    return std::nullopt;
}

namespace {

std::optional<uint16_t> parse_port(std::string_view s) {
    if (s.empty() || s.size() > 5) return std::nullopt;
    unsigned v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || v > 65535) return std::nullopt;
    return static_cast<uint16_t>(v);
}

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

Result<SocketAddr, TextError> SocketAddr::parse(std::string_view text) {
    const auto bad = [] { return text_error("invalid socket address syntax"); };
    if (text.empty()) return bad();
    if (text.front() == '[') {
        const size_t close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return bad();
        std::string_view host = text.substr(1, close - 1);
        auto port = parse_port(text.substr(close + 2));
        if (!port) return bad();
        uint32_t scope = 0;
        if (size_t pct = host.find('%'); pct != std::string_view::npos) {
            std::string_view zone = host.substr(pct + 1);
            host = host.substr(0, pct);
            if (zone.empty()) return bad();
            if (all_digits(zone)) {
                auto [p, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), scope);
                if (ec != std::errc() || p != zone.data() + zone.size()) return bad();
            } else {
                if (zone.size() >= IF_NAMESIZE) return bad();
                scope = ::if_nametoindex(std::string(zone).c_str());
                if (scope == 0) return bad();
            }
        }
        std::array<uint8_t, 16> ip{};
        if (host.empty() || ::inet_pton(AF_INET6, std::string(host).c_str(), ip.data()) != 1) return bad();
        return SocketAddr::v6(ip, *port, 0, scope);
    }
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return bad();
    std::string_view host = text.substr(0, colon);
    auto port = parse_port(text.substr(colon + 1));
    if (!port || host.empty()) return bad();
    std::array<uint8_t, 4> ip{};
    // inet_pton accepts only the dotted-quad decimal form, which is the one wanted here.
    if (::inet_pton(AF_INET, std::string(host).c_str(), ip.data()) != 1) return bad();
    return SocketAddr::v4(ip, *port);
}

std::string SocketAddr::ip_string() const {
    char buf[INET6_ADDRSTRLEN] = {};
    if (is_v6())
        ::inet_ntop(AF_INET6, &storage_.v6.sin6_addr, buf, sizeof buf);
    else
        ::inet_ntop(AF_INET, &storage_.v4.sin_addr, buf, sizeof buf);
    return buf;
}

std::string SocketAddr::to_string() const {
    if (!is_v6()) return fmt::format("{}:{}", ip_string(), port());
    if (scope_id() != 0) return fmt::format("[{}%{}]:{}", ip_string(), scope_id(), port());
    return fmt::format("[{}]:{}", ip_string(), port());
}

uint16_t SocketAddr::port() const noexcept { return ntohs(is_v6() ? storage_.v6.sin6_port : storage_.v4.sin_port); }

void SocketAddr::set_port(uint16_t port) noexcept {
    if (is_v6())
        storage_.v6.sin6_port = htons(port);
    else
        storage_.v4.sin_port = htons(port);
}

std::array<uint8_t, 4> SocketAddr::ip4() const noexcept {
    std::array<uint8_t, 4> out{};
    if (is_v4()) std::memcpy(out.data(), &storage_.v4.sin_addr, 4);
    return out;
}

std::array<uint8_t, 16> SocketAddr::ip6() const noexcept {
    std::array<uint8_t, 16> out{};
    if (is_v6()) std::memcpy(out.data(), &storage_.v6.sin6_addr, 16);
    return out;
}

bool SocketAddr::is_loopback() const noexcept {
    if (is_v4()) return ip4()[0] == 127;
    return ip6() == loopback_v6().ip6();
}

bool SocketAddr::is_unspecified() const noexcept {
    if (is_v4()) return ip4() == std::array<uint8_t, 4>{};
    return ip6() == std::array<uint8_t, 16>{};
}

bool operator==(const SocketAddr& a, const SocketAddr& b) noexcept {
    if (a.family() != b.family() || a.port() != b.port()) return false;
    if (a.is_v4()) return a.ip4() == b.ip4();
    return a.ip6() == b.ip6() && a.flowinfo() == b.flowinfo() && a.scope_id() == b.scope_id();
}

size_t hash_value(const SocketAddr& a) noexcept {
    size_t seed = static_cast<size_t>(a.family());
    boost::hash_combine(seed, a.port());
    if (a.is_v4()) {
        for (uint8_t b : a.ip4()) boost::hash_combine(seed, b);
    } else {
        for (uint8_t b : a.ip6()) boost::hash_combine(seed, b);
        boost::hash_combine(seed, a.flowinfo());
        boost::hash_combine(seed, a.scope_id());
    }
    return seed;
}

namespace {

OsResult<SocketAddr> name_of(int fd, bool peer) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                        : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    if (rc != 0) return std::unexpected(last_os_error(peer ? "getpeername" : "getsockname"));
    auto a = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len);
    if (!a)
        return std::unexpected(
            refusal(EAFNOSUPPORT, peer ? "getpeername" : "getsockname", "socket address of an unsupported family"));
    return *a;
}

OsResult<int> get_int_option(int fd, int level, int name, const char* what) {
    int v = 0;
    socklen_t len = sizeof v;
    if (::getsockopt(fd, level, name, &v, &len) != 0) return std::unexpected(last_os_error(what));
    return v;
}

OsResult<void> set_int_option(int fd, int level, int name, int value, const char* what) {
    if (::setsockopt(fd, level, name, &value, sizeof value) != 0) return std::unexpected(last_os_error(what));
    return {};
}

OsResult<void> set_nonblocking(int fd, bool on) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return std::unexpected(last_os_error("fcntl(F_GETFL)"));
    const int want = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (want != flags && ::fcntl(fd, F_SETFL, want) != 0) return std::unexpected(last_os_error("fcntl(F_SETFL)"));
    return {};
}

// Socket creation and the option sequence shared by UDP and TCP. The socket starts non-blocking only
// when asked: connect_tcp needs it non-blocking for its bounded wait and fixes the mode afterwards.
OsResult<UniqueFd> make_socket(const SocketAddr& addr, int type, const SocketOptions& opts) {
    UniqueFd fd(::socket(addr.family(), type | SOCK_CLOEXEC, 0));
    if (!fd) return std::unexpected(last_os_error("socket"));
    if (opts.recv_buffer_bytes) {
        if (auto r = set_int_option(fd.get(), SOL_SOCKET, SO_RCVBUF, *opts.recv_buffer_bytes, "setsockopt(SO_RCVBUF)");
            !r)
            return std::unexpected(r.error());
    }
    if (opts.send_buffer_bytes) {
        if (auto r = set_int_option(fd.get(), SOL_SOCKET, SO_SNDBUF, *opts.send_buffer_bytes, "setsockopt(SO_SNDBUF)");
            !r)
            return std::unexpected(r.error());
    }
    if (opts.reuse_address) {
        if (auto r = set_int_option(fd.get(), SOL_SOCKET, SO_REUSEADDR, 1, "setsockopt(SO_REUSEADDR)"); !r)
            return std::unexpected(r.error());
    }
    if (auto r = set_nonblocking(fd.get(), opts.nonblocking); !r) return std::unexpected(r.error());
    return fd;
}

OsResult<BoundSocket> bind_socket(const SocketAddr& addr, int type, const SocketOptions& opts) {
    auto fd = make_socket(addr, type, opts);
    if (!fd) return std::unexpected(fd.error());
    if (::bind(fd->get(), addr.sockaddr_ptr(), addr.sockaddr_len()) != 0)
        return std::unexpected(last_os_error("bind " + addr.to_string()));
    auto local = local_address(fd->get());
    if (!local) return std::unexpected(local.error());
    auto rcv = get_int_option(fd->get(), SOL_SOCKET, SO_RCVBUF, "getsockopt(SO_RCVBUF)");
    if (!rcv) return std::unexpected(rcv.error());
    auto snd = get_int_option(fd->get(), SOL_SOCKET, SO_SNDBUF, "getsockopt(SO_SNDBUF)");
    if (!snd) return std::unexpected(snd.error());
    return BoundSocket{std::move(*fd), *local, *rcv, *snd};
}

}  // namespace

OsResult<SocketAddr> local_address(int fd) { return name_of(fd, false); }
OsResult<SocketAddr> peer_address(int fd) { return name_of(fd, true); }

OsResult<BoundSocket> bind_udp(const SocketAddr& addr, const SocketOptions& opts) {
    return bind_socket(addr, SOCK_DGRAM, opts);
}

OsResult<BoundSocket> bind_tcp_listener(const SocketAddr& addr, const SocketOptions& opts, int backlog) {
    auto s = bind_socket(addr, SOCK_STREAM, opts);
    if (!s) return s;
    if (::listen(s->fd.get(), backlog) != 0) return std::unexpected(last_os_error("listen " + s->local.to_string()));
    return s;
}

OsResult<UniqueFd> connect_tcp(const SocketAddr& addr, std::chrono::milliseconds timeout, const SocketOptions& opts) {
    SocketOptions o = opts;
    o.nonblocking = true;
    auto fd = make_socket(addr, SOCK_STREAM, o);
    if (!fd) return fd;
    const std::string op = "connect " + addr.to_string();
    if (::connect(fd->get(), addr.sockaddr_ptr(), addr.sockaddr_len()) != 0) {
        if (errno != EINPROGRESS && errno != EINTR) return std::unexpected(last_os_error(op));
        const auto deadline = std::chrono::steady_clock::now() + std::max(timeout, std::chrono::milliseconds(0));
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() < 0) return std::unexpected(os_error(ETIMEDOUT, op));
            pollfd p{fd->get(), POLLOUT, 0};
            const int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(last_os_error(op));
            }
            if (n == 0) return std::unexpected(os_error(ETIMEDOUT, op));
            break;
        }
        auto err = get_int_option(fd->get(), SOL_SOCKET, SO_ERROR, "getsockopt(SO_ERROR)");
        if (!err) return std::unexpected(err.error());
        if (*err != 0) return std::unexpected(os_error(*err, op));
    }
    if (!opts.nonblocking) {
        if (auto r = set_nonblocking(fd->get(), false); !r) return std::unexpected(r.error());
    }
    return fd;
}

OsResult<int> route_mtu(const SocketAddr& to) {
    const UniqueFd fd(::socket(to.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::unexpected(last_os_error("socket"));
    if (::connect(fd.get(), to.sockaddr_ptr(), to.sockaddr_len()) != 0)
        return std::unexpected(last_os_error("connect " + to.to_string()));
    int mtu = 0;
    socklen_t len = sizeof mtu;
    const int level = to.is_v6() ? IPPROTO_IPV6 : IPPROTO_IP;
    const int name = to.is_v6() ? IPV6_MTU : IP_MTU;
    if (::getsockopt(fd.get(), level, name, &mtu, &len) != 0)
        return std::unexpected(last_os_error("getsockopt IP_MTU"));
    return mtu;
}

}  // namespace qel::platform
