#pragma once
// A fault-injecting socket layer for a test program: including this header (in one file of the
// program) puts its sendmmsg and sendto in front of libc's. While a `send_faults::Armed` lives, the
// calls it matches (one descriptor, one IPv4 destination port, longer than some bytes: each test picks)
// go through `pass` times, then fail `fail` times with `error` before the kernel sees them (ENOBUFS is
// how a loaded device queue refuses a datagram), then go through again.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstddef>

namespace send_faults {

// What an armed fault matches; -1 (or 0 bytes) matches any.
struct Match {
    int fd = -1;
    int port = -1;
    size_t longer_than = 0;
};

inline std::atomic<bool> armed{false};
inline std::atomic<int> fd{-1};
inline std::atomic<int> port{-1};
inline std::atomic<size_t> longer_than{0};
inline std::atomic<int> error{0};
inline std::atomic<int> pass{0};
inline std::atomic<int> fail{0};

inline bool inject(int on, const void* to, size_t len) {
    if (!armed.load() || fail.load() <= 0) return false;
    if (fd.load() >= 0 && on != fd.load()) return false;
    if (port.load() >= 0) {
        const auto* sa = static_cast<const sockaddr*>(to);
        if (sa == nullptr || sa->sa_family != AF_INET ||
            ntohs(static_cast<const sockaddr_in*>(to)->sin_port) != port.load())
            return false;
    }
    if (len <= longer_than.load() && longer_than.load() > 0) return false;
    if (pass.load() > 0) {
        pass.fetch_sub(1);
        return false;
    }
    fail.fetch_sub(1);
    errno = error.load();
    return true;
}

// The cases a sending path is tried with: a full device queue partway through a batch and at its first
// call and a short kernel allocation (to be waited out), and a hard error (to end the send).
struct Case {
    int error;
    int pass;  // system calls that go through before the failures
    bool transient;
};
inline constexpr Case kCases[] = {{ENOBUFS, 1, true}, {ENOBUFS, 0, true}, {ENOMEM, 1, true}, {EPERM, 1, false}};

struct Armed {
    Armed(Match m, int err, int passes, int fails) {
        fd = m.fd;
        port = m.port;
        longer_than = m.longer_than;
        error = err;
        pass = passes;
        fail = fails;
        armed = true;
    }
    ~Armed() { armed = false; }
    Armed(const Armed&) = delete;
    Armed& operator=(const Armed&) = delete;
};

}  // namespace send_faults

extern "C" int sendmmsg(int fd, struct mmsghdr* msgs, unsigned int count, int flags) {
    using Real = int (*)(int, struct mmsghdr*, unsigned int, int);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "sendmmsg"));
    size_t len = 0;
    for (size_t i = 0; count > 0 && i < msgs[0].msg_hdr.msg_iovlen; ++i) len += msgs[0].msg_hdr.msg_iov[i].iov_len;
    if (count > 0 && send_faults::inject(fd, msgs[0].msg_hdr.msg_name, len)) return -1;
    return real(fd, msgs, count, flags);
}

extern "C" ssize_t sendto(int fd, const void* buf, size_t len, int flags, const struct sockaddr* to, socklen_t to_len) {
    using Real = ssize_t (*)(int, const void*, size_t, int, const struct sockaddr*, socklen_t);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "sendto"));
    if (send_faults::inject(fd, to, len)) return -1;
    return real(fd, buf, len, flags, to, to_len);
}
