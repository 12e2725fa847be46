#include "platform/sys.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>

namespace qel::platform::sys {

ssize_t read(int fd, void* buf, size_t len) noexcept {
    return retry_interrupted([&] { return ::read(fd, buf, len); });
}

ssize_t pread(int fd, void* buf, size_t len, off_t offset) noexcept {
    return retry_interrupted([&] { return ::pread(fd, buf, len, offset); });
}

int recvmmsg(int fd, struct mmsghdr* msgs, unsigned count, int flags) noexcept {
    return retry_interrupted([&] { return ::recvmmsg(fd, msgs, count, flags, nullptr); });
}

int sendmmsg(int fd, struct mmsghdr* msgs, unsigned count, int flags) noexcept {
    return retry_interrupted([&] { return ::sendmmsg(fd, msgs, count, flags); });
}

ssize_t sendto(int fd, const void* buf, size_t len, int flags, const sockaddr* to, socklen_t to_len) noexcept {
    return retry_interrupted([&] { return ::sendto(fd, buf, len, flags, to, to_len); });
}

int flock(int fd, int operation) noexcept {
    return retry_interrupted([&] { return ::flock(fd, operation); });
}

int fallocate(int fd, int mode, off_t offset, off_t len) noexcept {
    return retry_interrupted([&] { return ::fallocate(fd, mode, offset, len); });
}

ssize_t getrandom(void* buf, size_t len, unsigned flags) noexcept {
    return retry_interrupted([&] { return ::getrandom(buf, len, flags); });
}

namespace {
std::atomic<pid_t> g_pid{0};
void note_pid() noexcept { g_pid.store(::getpid(), std::memory_order_relaxed); }
}  // namespace

pid_t pid() noexcept {
    static const bool registered = [] {
        note_pid();
        pthread_atfork(nullptr, nullptr, &note_pid);
        return true;
    }();
    (void)registered;
    return g_pid.load(std::memory_order_relaxed);
}

}  // namespace qel::platform::sys
