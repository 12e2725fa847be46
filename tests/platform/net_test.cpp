#include "platform/net.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <unordered_set>

using qel::platform::SocketAddr;
using qel::platform::SocketOptions;

namespace {

bool cloexec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }
bool nonblocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

// Waits (bounded) until fd is readable.
bool wait_readable(int fd, int timeout_ms = 5000) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) == 1;
}

}  // namespace

TEST(SocketAddr, ParseAndFormat) {
    struct Case {
        const char* text;
        const char* formatted;  // nullptr: same as text
        int family;
        uint16_t port;
        uint32_t scope;
    };
    for (const Case& c : std::vector<Case>{
             {"127.0.0.1:8080", nullptr, AF_INET, 8080, 0},
             {"0.0.0.0:0", nullptr, AF_INET, 0, 0},
             {"255.255.255.255:65535", nullptr, AF_INET, 65535, 0},
             {"[::1]:9000", nullptr, AF_INET6, 9000, 0},
             {"[fe80::1%7]:443", nullptr, AF_INET6, 443, 7},
             {"[fe80::1%lo]:443", nullptr, AF_INET6, 443, 0},  // scope resolved below
             {"[2001:DB8:0:0:0:0:0:1]:1", "[2001:db8::1]:1", AF_INET6, 1, 0},
             {"[::ffff:10.0.0.1]:5", nullptr, AF_INET6, 5, 0},
         }) {
        auto a = SocketAddr::parse(c.text);
        ASSERT_TRUE(a.has_value()) << c.text;
        EXPECT_EQ(a->family(), c.family) << c.text;
        EXPECT_EQ(a->port(), c.port) << c.text;
        if (std::string_view(c.text).find("%lo") != std::string_view::npos) {
            EXPECT_NE(a->scope_id(), 0u);
            EXPECT_EQ(a->to_string(), "[fe80::1%" + std::to_string(a->scope_id()) + "]:443");
            continue;
        }
        EXPECT_EQ(a->scope_id(), c.scope) << c.text;
        EXPECT_EQ(a->to_string(), c.formatted ? c.formatted : c.text);
        // The formatted text parses back to the same address.
        EXPECT_EQ(SocketAddr::parse(a->to_string()), a);
    }
    for (const char* bad : {"", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "127.0.0.1:-1", "127.0.0.1:+1",
                            "1.2.3:80", "01.2.3.4:80", "localhost:80", "::1:80", "[::1]", "[::1]80", "[::1%]:80",
                            "[::1%nosuchif0]:80", "[1.2.3.4]:80", "[::1]:80x", "1.2.3.4:80 "}) {
        auto a = SocketAddr::parse(bad);
        ASSERT_FALSE(a.has_value()) << bad;
        EXPECT_EQ(a.error().message, "invalid socket address syntax");
    }
}

TEST(SocketAddr, EqualityIncludesScopeAndFlow) {
    std::array<uint8_t, 16> ip{0xfe, 0x80};
    ip[15] = 1;
    const auto a = SocketAddr::v6(ip, 1, 0, 2);
    EXPECT_EQ(a, SocketAddr::v6(ip, 1, 0, 2));
    EXPECT_NE(a, SocketAddr::v6(ip, 1, 0, 3));
    EXPECT_NE(a, SocketAddr::v6(ip, 1, 9, 2));
    EXPECT_NE(a, SocketAddr::v6(ip, 2, 0, 2));
    EXPECT_NE(SocketAddr::loopback_v4(1), SocketAddr::loopback_v4(2));
    std::unordered_set<SocketAddr> set{a, SocketAddr::v6(ip, 1, 0, 3), SocketAddr::loopback_v4(1)};
    EXPECT_EQ(set.size(), 3u);
    EXPECT_TRUE(set.contains(SocketAddr::v6(ip, 1, 0, 2)));
    EXPECT_TRUE(SocketAddr::loopback_v6(3).is_loopback());
    EXPECT_TRUE(SocketAddr().is_unspecified());
}

TEST(Udp, DatagramBetweenTwoSockets) {
    SocketOptions opts;
    opts.recv_buffer_bytes = 65536;
    opts.send_buffer_bytes = 65536;
    auto a = qel::platform::bind_udp(SocketAddr::loopback_v4(0), opts);
    auto b = qel::platform::bind_udp(SocketAddr::loopback_v4(0), opts);
    ASSERT_TRUE(a.has_value()) << a.error().describe();
    ASSERT_TRUE(b.has_value()) << b.error().describe();
    EXPECT_NE(a->local.port(), 0);
    EXPECT_EQ(a->local.ip_string(), "127.0.0.1");
    for (const auto* s : {&*a, &*b}) {
        EXPECT_TRUE(cloexec(s->fd.get()));
        EXPECT_TRUE(nonblocking(s->fd.get()));
        int reuse = 0;
        socklen_t len = sizeof reuse;
        ASSERT_EQ(::getsockopt(s->fd.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, &len), 0);
        EXPECT_EQ(reuse, 1);
        EXPECT_GE(s->recv_buffer_bytes, 65536);
        EXPECT_GE(s->send_buffer_bytes, 65536);
    }

    const std::string msg = "hello over loopback";
    ASSERT_EQ(::sendto(a->fd.get(), msg.data(), msg.size(), 0, b->local.sockaddr_ptr(), b->local.sockaddr_len()),
              static_cast<ssize_t>(msg.size()));
    ASSERT_TRUE(wait_readable(b->fd.get()));
    char buf[256];
    sockaddr_storage from{};
    socklen_t fromlen = sizeof from;
    const ssize_t n = ::recvfrom(b->fd.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromlen);
    ASSERT_EQ(n, static_cast<ssize_t>(msg.size()));
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), msg);
    EXPECT_EQ(SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&from), fromlen), a->local);
    // Nothing more queued: a non-blocking read says so instead of hanging.
    EXPECT_LT(::recv(b->fd.get(), buf, sizeof buf, 0), 0);
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
}

TEST(Udp, BlockingModeAndDefaults) {
    SocketOptions opts;
    opts.nonblocking = false;
    opts.reuse_address = false;
    auto s = qel::platform::bind_udp(SocketAddr::loopback_v4(0), opts);
    ASSERT_TRUE(s.has_value());
    EXPECT_FALSE(nonblocking(s->fd.get()));
    EXPECT_TRUE(cloexec(s->fd.get()));
    EXPECT_GT(s->recv_buffer_bytes, 0);
}

TEST(Udp, Ipv6LoopbackKeepsScope) {
    auto s = qel::platform::bind_udp(SocketAddr::loopback_v6(0));
    if (!s && (s.error().code == EADDRNOTAVAIL || s.error().code == EAFNOSUPPORT))
        GTEST_SKIP() << "no IPv6 loopback: " << s.error().describe();
    ASSERT_TRUE(s.has_value()) << s.error().describe();
    EXPECT_TRUE(s->local.is_v6());
    EXPECT_NE(s->local.port(), 0);
    EXPECT_TRUE(s->local.to_string().starts_with("[::1]:"));

    // A link-local bind on the loopback interface carries the interface's scope id through.
    auto scoped = SocketAddr::parse("[fe80::1%lo]:0");
    ASSERT_TRUE(scoped.has_value());
    auto l = qel::platform::bind_udp(*scoped);
    if (l)
        EXPECT_EQ(l->local.scope_id(), scoped->scope_id());
    else
        EXPECT_EQ(l.error().code, EADDRNOTAVAIL) << l.error().describe();  // lo has no fe80:: address
}

TEST(Udp, BindErrorsAreReported) {
    auto taken = qel::platform::bind_udp(SocketAddr::loopback_v4(0), SocketOptions{.reuse_address = false});
    ASSERT_TRUE(taken.has_value());
    // 192.0.2.1 (TEST-NET-1) is not a local address.
    auto e = qel::platform::bind_udp(*SocketAddr::parse("192.0.2.1:0"));
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().code, EADDRNOTAVAIL);
    EXPECT_NE(e.error().to_string().find("(os error"), std::string::npos);
    EXPECT_EQ(e.error().describe().rfind("bind 192.0.2.1:0: ", 0), 0u) << e.error().describe();
}

TEST(Tcp, ListenConnectAccept) {
    auto l = qel::platform::bind_tcp_listener(SocketAddr::loopback_v4(0));
    ASSERT_TRUE(l.has_value()) << l.error().describe();
    EXPECT_TRUE(cloexec(l->fd.get()));
    EXPECT_TRUE(nonblocking(l->fd.get()));

    auto c = qel::platform::connect_tcp(l->local, std::chrono::seconds(5));
    ASSERT_TRUE(c.has_value()) << c.error().describe();
    EXPECT_TRUE(cloexec(c->get()));
    EXPECT_TRUE(nonblocking(c->get()));
    auto peer = qel::platform::peer_address(c->get());
    ASSERT_TRUE(peer.has_value());
    EXPECT_EQ(*peer, l->local);

    ASSERT_TRUE(wait_readable(l->fd.get()));
    qel::platform::UniqueFd accepted(::accept4(l->fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(accepted.valid());
    ASSERT_EQ(::send(c->get(), "ping", 4, 0), 4);
    ASSERT_TRUE(wait_readable(accepted.get()));
    char buf[8];
    ASSERT_EQ(::recv(accepted.get(), buf, sizeof buf, 0), 4);
    EXPECT_EQ(std::string(buf, 4), "ping");

    auto blocking = qel::platform::connect_tcp(l->local, std::chrono::seconds(5), SocketOptions{.nonblocking = false});
    ASSERT_TRUE(blocking.has_value());
    EXPECT_FALSE(nonblocking(blocking->get()));
}

TEST(Tcp, ConnectRefused) {
    SocketAddr closed;
    {
        // A port that was just free: nothing listens there any more.
        auto l = qel::platform::bind_tcp_listener(SocketAddr::loopback_v4(0));
        ASSERT_TRUE(l.has_value());
        closed = l->local;
    }
    auto c = qel::platform::connect_tcp(closed, std::chrono::seconds(5));
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().code, ECONNREFUSED);
    EXPECT_EQ(c.error().operation, "connect " + closed.to_string());
}
