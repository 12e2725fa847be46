// The WAN benchmark's harness: what the host needs (root, ip, VDE), the echo service,
// rates, the hosts' reassembly memory, their kernels' counters, the TCP reference over the same path,
// and the FIGURE lines. It holds no case, so it prints no RATIO line: the cases' files (transfers.cpp,
// sharing.cpp) print theirs.

#include "wan.hpp"

namespace qel::bench::wan {

namespace {

// With QEL_WAN_DEBUG: what the hosts' kernels counted over a case, so that the loss each side saw
// can be told (TCP's segments and retransmissions, our datagrams and the IP fragments they made, the
// reassembly of the receiving host).
constexpr std::pair<const char*, const char*> kKernelCounters[] = {{"Tcp:", "OutSegs"},
                                                                   {"Tcp:", "RetransSegs"},
                                                                   {"Udp:", "OutDatagrams"},
                                                                   {"Udp:", "InDatagrams"},
                                                                   {"Udp:", "RcvbufErrors"},
                                                                   {"Ip:", "FragCreates"},
                                                                   {"Ip:", "ReasmReqds"},
                                                                   {"Ip:", "ReasmOKs"},
                                                                   {"Ip:", "ReasmFails"},
                                                                   {"TcpExt:", "TCPSackRecovery"},
                                                                   {"TcpExt:", "TCPLossUndo"},
                                                                   {"TcpExt:", "TCPDSACKUndo"},
                                                                   {"TcpExt:", "TCPSpuriousRTOs"},
                                                                   {"TcpExt:", "TCPLossProbes"},
                                                                   {"TcpExt:", "TCPSpuriousRtxHostQueues"},
                                                                   {"TcpExt:", "TCPLostRetransmit"},
                                                                   {"TcpExt:", "TCPTimeouts"}};

}  // namespace

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

std::string unavailable() {
    if (::geteuid() != 0) return "not root (network namespaces need it)";
    if (!run("command -v ip")) return "no `ip` (iproute2)";
    if (!run("command -v vde_switch") || !run("command -v wirefilter"))
        return "no vde_switch/wirefilter (scripts/deps.sh installs vde-switch and vde-wirefilter)";
    const std::string probe = "qwprobe" + std::to_string(::getpid());
    if (!run("ip netns add " + probe)) return "network namespaces cannot be made here";
    run("ip netns del " + probe);
    return {};
}

rt::Task<rpc::UnaryOutcome> echo(rpc::RpcCallContext ctx) {
    rpc::RpcResponse response;
    response.body = ctx.request.body;
    co_return rpc::UnaryOutcome{std::move(response)};
}

std::optional<double> rate(size_t bytes, Clock::duration d) {
    const double s = std::chrono::duration<double>(d).count();
    if (bytes == 0 || s <= 0) return std::nullopt;
    return static_cast<double>(bytes) / s;
}

std::pair<uint64_t, uint64_t> reassembly_in_use(const std::string& ns) {
    return in_namespace(ns, [] {
        std::ifstream in("/proc/thread-self/net/sockstat");
        std::string word;
        uint64_t queues = 0, bytes = 0;
        while (in >> word)
            if (word == "FRAG:") {
                std::string name;
                in >> name >> queues >> name >> bytes;
            }
        return std::pair<uint64_t, uint64_t>(queues, bytes);
    });
}

void drain_reassembly(const Path& path, uint64_t below) {
    const auto t0 = Clock::now();
    uint64_t worst = 0;
    for (;;) {
        const auto [qa, ba] = reassembly_in_use(path.ns("a"));
        const auto [qb, bb] = reassembly_in_use(path.ns("b"));
        if (below > 0 && ba + bb < below) break;
        worst = std::max(worst, ba + bb);
        if (qa + qb == 0 || Clock::now() - t0 > std::chrono::seconds(35)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    if (worst > 0)
        std::printf("wan: waited %.1f s for %lu bytes of fragments left by the case before to expire\n",
                    std::chrono::duration<double>(Clock::now() - t0).count(), static_cast<unsigned long>(worst));
}

int tcp_listener(const Path& path) {
    return in_namespace(path.ns("b"), [] {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(5301);
        ::inet_pton(AF_INET, kAddrB, &a.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    });
}

int tcp_client(const Path& path) {
    return in_namespace(path.ns("a"), [] {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(5301);
        ::inet_pton(AF_INET, kAddrB, &a.sin_addr);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    });
}

bool write_all(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, std::min<size_t>(n, 1u << 20));
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool read_all(int fd, uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t r = ::read(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

std::optional<double> tcp_transfer(const Path& path, const std::vector<uint8_t>& data, size_t size, size_t calls) {
    const int lfd = tcp_listener(path);
    if (lfd < 0) return std::nullopt;
    std::vector<uint8_t> sink(size);
    bool server_ok = true;
    std::thread server([&] {
        const int c = ::accept(lfd, nullptr, nullptr);
        if (c < 0) {
            server_ok = false;
            return;
        }
        std::vector<uint8_t> buf(size);
        if (calls == 0) {
            server_ok = read_all(c, buf.data(), size);
        } else {
            for (size_t i = 0; i < calls && server_ok; ++i)
                server_ok = read_all(c, buf.data(), size) && write_all(c, buf.data(), size);
        }
        if (calls == 0) (void)!::write(c, "k", 1);
        ::close(c);
    });
    const auto t0 = Clock::now();
    const int fd = tcp_client(path);
    bool ok = fd >= 0;
    if (ok && calls == 0) {
        uint8_t k = 0;
        ok = write_all(fd, data.data(), size) && ::shutdown(fd, SHUT_WR) == 0 && read_all(fd, &k, 1);
    } else {
        for (size_t i = 0; i < calls && ok; ++i)
            ok = write_all(fd, data.data(), size) && read_all(fd, sink.data(), size);
    }
    const auto d = Clock::now() - t0;
    if (fd >= 0) ::close(fd);
    if (!ok) ::shutdown(lfd, SHUT_RDWR);
    server.join();
    ::close(lfd);
    if (!ok || !server_ok) return std::nullopt;
    return rate(calls == 0 ? size : 2 * calls * size, d);
}

uint64_t snmp(const std::string& ns, const std::string& group, const std::string& field) {
    return in_namespace(ns, [&] {
        std::ifstream in(group == "TcpExt:" ? "/proc/thread-self/net/netstat" : "/proc/thread-self/net/snmp");
        std::string names, values;
        while (std::getline(in, names) && std::getline(in, values)) {
            if (names.rfind(group, 0) != 0) continue;
            std::istringstream n(names), v(values);
            std::string name, value;
            while (n >> name && v >> value)
                if (name == field) return static_cast<uint64_t>(std::stoull(value));
        }
        return uint64_t{0};
    });
}

std::vector<uint64_t> kernel_counts(const Path& path) {
    std::vector<uint64_t> out;
    if (!std::getenv("QEL_WAN_DEBUG")) return out;
    for (const char* h : {"a", "b"})
        for (const auto& [group, field] : kKernelCounters) out.push_back(snmp(path.ns(h), group, field));
    return out;
}

void debug_kernel(const std::string& what, const std::vector<uint64_t>& before, const Path& path) {
    if (before.empty()) return;
    const auto after = kernel_counts(path);
    std::string line = "kernel " + what + ":";
    for (size_t i = 0; i < after.size() && i < before.size(); ++i) {
        const auto& [group, field] = kKernelCounters[i % std::size(kKernelCounters)];
        if (i % std::size(kKernelCounters) == 0) line += i == 0 ? " host a" : "; host b";
        line += std::string(" ") + group + field + " " + std::to_string(after[i] - before[i]);
    }
    std::fprintf(stderr, "%s\n", line.c_str());
}

void print_figure(const std::string& name, std::optional<double> ours, std::optional<double> against,
                  const std::string& unit) {
    auto f = [](std::optional<double> v) {
        char buf[64];
        if (!v || !std::isfinite(*v)) return std::string("-");
        std::snprintf(buf, sizeof buf, "%.6g", *v);
        return std::string(buf);
    };
    std::printf("FIGURE %s %s %s %s\n", name.c_str(), f(ours).c_str(), f(against).c_str(), unit.c_str());
    std::fflush(stdout);
}

}  // namespace qel::bench::wan
