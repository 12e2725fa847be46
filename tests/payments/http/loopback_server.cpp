#include "payments/http/loopback_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace qel::test {

namespace {

bool wait_readable(int fd, int stop_fd) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    for (;;) {
        const int n = ::poll(p, 2, -1);
        if (n < 0) continue;
        if (p[1].revents) return false;
        if (p[0].revents) return true;
    }
}

// A kept connection's next request, or a new connection waiting, whichever comes first: true for the
// request. (The server serves one connection at a time, so an idle kept one gives way.)
bool next_request_first(int fd, int listen_fd, int stop_fd) {
    pollfd p[3] = {{fd, POLLIN, 0}, {listen_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    for (;;) {
        if (::poll(p, 3, -1) < 0) continue;
        if (p[2].revents) return false;
        if (p[0].revents) return true;
        if (p[1].revents) return false;
    }
}

// The request head and its Content-Length body; empty when the client went away first.
std::string read_request(int fd, int stop_fd) {
    std::string data;
    char buf[65536];
    std::size_t need = SIZE_MAX;
    for (;;) {
        if (need == SIZE_MAX) {
            const std::size_t end = data.find("\r\n\r\n");
            if (end != std::string::npos) {
                std::size_t len = 0;
                std::string lower;
                for (char c : data.substr(0, end)) lower.push_back(static_cast<char>(std::tolower(c)));
                const std::size_t cl = lower.find("\r\ncontent-length:");
                if (cl != std::string::npos) len = std::strtoull(data.c_str() + cl + 17, nullptr, 10);
                need = end + 4 + len;
            }
        }
        if (data.size() >= need) return data;
        if (!wait_readable(fd, stop_fd)) return {};
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return data;
        data.append(buf, static_cast<std::size_t>(n));
    }
}

void write_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

}  // namespace

LoopbackServer::LoopbackServer(Script script) : script_(std::move(script)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { run(); });
}

LoopbackServer::~LoopbackServer() {
    const uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
    thread_.join();
    ::close(listen_fd_);
    ::close(stop_fd_);
}

std::vector<std::string> LoopbackServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void LoopbackServer::run() {
    for (;;) {
        if (!wait_readable(listen_fd_, stop_fd_)) return;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ++connections_;
        for (bool kept = false;; kept = true) {
            if (kept && !next_request_first(fd, listen_fd_, stop_fd_)) break;
            std::string request = read_request(fd, stop_fd_);
            if (request.empty()) break;
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
            }
            const ScriptedAnswer a = script_(request);
            if (a.silent) {
                // Hold the connection until the client gives up or the server stops.
                char buf[256];
                bool stopped = false;
                for (;;) {
                    if (!wait_readable(fd, stop_fd_)) {
                        stopped = true;
                        break;
                    }
                    if (::recv(fd, buf, sizeof buf, 0) <= 0) break;
                }
                if (!stopped) ++abandoned_;
                break;
            }
            write_all(fd, a.bytes.data(), std::min(a.bytes.size(), a.cut_after));
            if (!a.keep_alive || a.cut_after != SIZE_MAX) {
                ::shutdown(fd, SHUT_WR);
                break;
            }
        }
        ::close(fd);
    }
}

std::string LoopbackServer::answer(int status, const std::string& body, const std::string& extra_headers, bool chunked,
                                   std::size_t chunk, const std::string& phrase) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + phrase + "\r\n" + extra_headers;
    out += "Connection: close\r\n";
    if (!chunked) {
        out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        return out;
    }
    out += "Transfer-Encoding: chunked\r\n\r\n";
    for (std::size_t i = 0; i < body.size(); i += chunk) {
        const std::size_t n = std::min(chunk, body.size() - i);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", n);
        out += size;
        out.append(body, i, n);
        out += "\r\n";
    }
    out += "0\r\n\r\n";
    return out;
}

uint16_t closed_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

}  // namespace qel::test
