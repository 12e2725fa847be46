#pragma once
// A plain UDP socket bound to 127.0.0.1 on a free port, standing for a peer (or holding a port) in
// mesh tests. Bound without address reuse, so nobody else can take its port while it lives.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "platform/net.hpp"

namespace qel::zere::test {

struct LoopbackSocket {
    int fd = -1;
    platform::SocketAddr addr;

    // `type_flags` are or-ed into the socket type (SOCK_NONBLOCK, say); a non-zero `rcvbuf` asks for
    // that receive buffer.
    explicit LoopbackSocket(int type_flags = 0, int rcvbuf = 0) {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | type_flags, 0);
        if (rcvbuf != 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            const int e = errno;
            ::close(fd);
            throw std::system_error(e, std::generic_category(), "binding a loopback test socket");
        }
        socklen_t len = sizeof sa;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        addr = *platform::SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&sa), len);
    }
    ~LoopbackSocket() { ::close(fd); }
    LoopbackSocket(const LoopbackSocket&) = delete;
    LoopbackSocket& operator=(const LoopbackSocket&) = delete;

    // One datagram, waiting at most `wait` (blocking sockets only); none when the wait runs out.
    std::optional<Bytes> recv(std::chrono::milliseconds wait = std::chrono::milliseconds(2000)) const {
        timeval tv{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>((wait.count() % 1000) * 1000)};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::vector<uint8_t> buf(9000);
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n < 0) return std::nullopt;
        buf.resize(static_cast<size_t>(n));
        return Bytes(std::move(buf));
    }

    // Takes every datagram waiting (non-blocking sockets); returns how many there were.
    size_t drain() const {
        size_t n = 0;
        uint8_t buf[9000];
        while (::recv(fd, buf, sizeof buf, 0) >= 0) ++n;
        return n;
    }
};

}  // namespace qel::zere::test
