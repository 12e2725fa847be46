#include "platform/fault_seam.hpp"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>

#include "platform/fs.hpp"

namespace qel::platform {

namespace {

struct Switch {
    std::atomic<bool> armed{false};
    std::mutex mutex;
    uint64_t skip = 0;
    uint64_t count = 0;
    int err = 0;
    std::atomic<uint64_t> calls{0};
};

Switch g_switches[3];

// 0 when the call goes through, else the errno to fail it with.
int injected(FaultOp op) {
    Switch& s = g_switches[static_cast<int>(op)];
    s.calls.fetch_add(1, std::memory_order_relaxed);
    if (!s.armed.load(std::memory_order_relaxed)) return 0;
    std::lock_guard lock(s.mutex);
    if (s.skip > 0) {
        --s.skip;
        return 0;
    }
    if (s.count == 0) return 0;
    if (--s.count == 0) s.armed.store(false, std::memory_order_relaxed);
    return s.err;
}

}  // namespace

OsResult<void> seam_write_all(int fd, std::span<const uint8_t> bytes) {
    if (int e = injected(FaultOp::Write)) return std::unexpected(os_error(e, "write"));
    return write_all(fd, bytes);
}

OsResult<void> seam_writev_all(int fd, std::span<const iovec> parts) {
    if (int e = injected(FaultOp::Write)) return std::unexpected(os_error(e, "write"));
    // A window of at most IOV_MAX buffers, advanced past what each call wrote; the caller's array
    // is never changed.
    constexpr std::size_t kMax = IOV_MAX;
    iovec window[kMax];
    std::size_t next = 0;  // first part not yet in the window
    std::size_t count = 0;
    std::size_t first = 0;  // first unwritten buffer of the window
    for (;;) {
        if (first == count) {
            count = 0;
            first = 0;
            while (next < parts.size() && count < kMax) {
                if (parts[next].iov_len > 0) window[count++] = parts[next];
                ++next;
            }
            if (count == 0) return {};
        }
        const ssize_t n = ::writev(fd, window + first, static_cast<int>(count - first));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_os_error("write"));
        }
        if (n == 0) return std::unexpected(refusal(EIO, "write", "failed to write whole buffer"));
        auto done = static_cast<std::size_t>(n);
        while (done > 0) {
            iovec& v = window[first];
            const std::size_t step = std::min(done, v.iov_len);
            v.iov_base = static_cast<uint8_t*>(v.iov_base) + step;
            v.iov_len -= step;
            done -= step;
            if (v.iov_len == 0) ++first;
        }
    }
}

OsResult<void> seam_ftruncate(int fd, uint64_t len) {
    if (int e = injected(FaultOp::Truncate)) return std::unexpected(os_error(e, "ftruncate"));
    while (::ftruncate(fd, static_cast<off_t>(len)) != 0) {
        if (errno != EINTR) return std::unexpected(last_os_error("ftruncate"));
    }
    return {};
}

OsResult<void> seam_fdatasync(int fd) {
    if (int e = injected(FaultOp::Datasync)) return std::unexpected(os_error(e, "fdatasync"));
    while (::fdatasync(fd) != 0) {
        if (errno != EINTR) return std::unexpected(last_os_error("fdatasync"));
    }
    return {};
}

void fault_seam_arm(FaultOp op, uint64_t skip, uint64_t count, int err) {
    Switch& s = g_switches[static_cast<int>(op)];
    std::lock_guard lock(s.mutex);
    s.skip = skip;
    s.count = count;
    s.err = err;
    s.armed.store(count > 0, std::memory_order_relaxed);
}

void fault_seam_disarm_all() {
    for (Switch& s : g_switches) {
        std::lock_guard lock(s.mutex);
        s.skip = s.count = 0;
        s.armed.store(false, std::memory_order_relaxed);
    }
}

uint64_t fault_seam_calls(FaultOp op) { return g_switches[static_cast<int>(op)].calls.load(std::memory_order_relaxed); }

}  // namespace qel::platform
