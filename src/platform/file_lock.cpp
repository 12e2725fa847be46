#include "platform/file_lock.hpp"
#include "platform/fs.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace qel::platform {

namespace fs = std::filesystem;

namespace {

OsResult<UniqueFd> open_lock_file(const fs::path& path) {
    return open_regular_checked(path, O_RDWR | O_CREAT, 0600, "open lock file " + path.string());
}

// flock, retrying on EINTR. True when locked; false when non-blocking and held elsewhere.
OsResult<bool> do_flock(int fd, bool wait, const fs::path& path) {
    for (;;) {
        if (::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) == 0) return true;
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK && !wait) return false;
        return std::unexpected(last_os_error("lock " + path.string()));
    }
}

}  // namespace

FileLock::~FileLock() { unlock(); }

void FileLock::unlock() noexcept {
    if (fd_) {
        ::flock(fd_.get(), LOCK_UN);
        fd_.reset();
    }
}

fs::path FileLock::sidecar_for(const fs::path& store_path) {
    fs::path p = store_path;
    p += ".lock";
    return p;
}

OsResult<FileLock> FileLock::lock_exclusive(const fs::path& path) {
    auto fd = open_lock_file(path);
    if (!fd) return std::unexpected(fd.error());
    auto locked = do_flock(fd->get(), true, path);
    if (!locked) return std::unexpected(locked.error());
    return FileLock(std::move(*fd), path);
}

OsResult<std::optional<FileLock>> FileLock::try_lock(const fs::path& path) {
    auto fd = open_lock_file(path);
    if (!fd) return std::unexpected(fd.error());
    auto locked = do_flock(fd->get(), false, path);
    if (!locked) return std::unexpected(locked.error());
    if (!*locked) return std::optional<FileLock>();
    return std::optional<FileLock>(FileLock(std::move(*fd), path));
}

OsResult<FileLock> FileLock::lock_until(const fs::path& path, std::chrono::steady_clock::time_point deadline) {
    using namespace std::chrono;
    auto fd = open_lock_file(path);
    if (!fd) return std::unexpected(fd.error());
    auto pause = milliseconds(1);
    for (;;) {
        auto locked = do_flock(fd->get(), false, path);
        if (!locked) return std::unexpected(locked.error());
        if (*locked) return FileLock(std::move(*fd), path);
        const auto now = steady_clock::now();
        if (now >= deadline)
            return std::unexpected(refusal(EWOULDBLOCK, "lock " + path.string(),
                                           fmt::format("lock file {} is still held by another owner", path.string())));
        std::this_thread::sleep_for(std::min<steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, milliseconds(50));
    }
}

}  // namespace qel::platform
