#pragma once
// System calls restarted when a signal interrupts them (EINTR), so that no caller writes its own
// retry loop. Each wrapper returns what the call returns, with errno as the call left it; only the
// interruption is hidden. Partial transfers stay the caller's business (or use write_all/read_all).

#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>

namespace qel::platform {

// Runs `call` again for as long as it fails (-1) with EINTR; returns its first other result. For
// calls made through a function the caller was handed (an injectable random source, say).
template <class Call>
auto retry_interrupted(Call&& call) -> decltype(call()) {
    for (;;) {
        auto r = call();
        if (r != -1 || errno != EINTR) return r;
    }
}

namespace sys {

ssize_t read(int fd, void* buf, size_t len) noexcept;
ssize_t pread(int fd, void* buf, size_t len, off_t offset) noexcept;
int recvmmsg(int fd, struct mmsghdr* msgs, unsigned count, int flags) noexcept;
int sendmmsg(int fd, struct mmsghdr* msgs, unsigned count, int flags) noexcept;
ssize_t sendto(int fd, const void* buf, size_t len, int flags, const sockaddr* to, socklen_t to_len) noexcept;
int flock(int fd, int operation) noexcept;
int fallocate(int fd, int mode, off_t offset, off_t len) noexcept;
ssize_t getrandom(void* buf, size_t len, unsigned flags) noexcept;

// This process's id. getpid is a system call, and hot paths ask it to tell a forked child (which has
// none of its parent's threads) from the process that made their state: the id is read once, and
// again in each child a fork makes.
pid_t pid() noexcept;

}  // namespace sys

}  // namespace qel::platform
