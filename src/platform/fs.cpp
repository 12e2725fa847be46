#include "platform/fs.hpp"

#include "base/random.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>

namespace qel::platform {

namespace fs = std::filesystem;

OsResult<void> write_all(int fd, std::span<const uint8_t> bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_os_error("write"));
        }
        done += static_cast<size_t>(n);
    }
    return {};
}

OsResult<std::vector<uint8_t>> read_all(int fd) {
    std::vector<uint8_t> out;
    struct stat st{};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        out.reserve(static_cast<size_t>(st.st_size));
    uint8_t buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_os_error("read"));
        }
        if (n == 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

namespace {

fs::path parent_or_dot(const fs::path& p) {
    fs::path dir = p.parent_path();
    return dir.empty() ? fs::path(".") : dir;
}

OsResult<void> fsync_dir(const fs::path& dir) {
    UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!d) return std::unexpected(last_os_error("open directory " + dir.string()));
    if (::fsync(d.get()) != 0) return std::unexpected(last_os_error("fsync directory " + dir.string()));
    return {};
}

// The owner and mode rules of a private file or directory, applied to what an open descriptor or
// lstat reports.
OsResult<void> check_private(const struct stat& st, const fs::path& path, mode_t forbidden, const char* what) {
    const std::string op = std::string("check ") + what + " " + path.string();
    if (st.st_uid != ::geteuid())
        return std::unexpected(refusal(EPERM, op,
                                       fmt::format("{} {} is owned by uid {}, not by the current user (uid {})",
                                                   what, path.string(), st.st_uid, ::geteuid())));
    if ((st.st_mode & forbidden) != 0)
        return std::unexpected(refusal(EPERM, op,
                                       fmt::format("{} {} has permissive mode 0o{:o}", what, path.string(),
                                                   st.st_mode & 07777)));
    return {};
}

}  // namespace

OsResult<void> write_file_atomic(const fs::path& path, std::span<const uint8_t> bytes, mode_t mode) {
    if (path.filename().empty())
        return std::unexpected(refusal(EISDIR, "replace " + path.string(), "path names no file"));
    const fs::path dir = parent_or_dot(path);
    fs::path tmp;
    UniqueFd fd;
    // A fresh random name (the target's name shortened so the result stays within NAME_MAX); O_EXCL
    // guarantees the file is ours even if someone guessed the name.
    for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
        tmp = dir / fmt::format(".{}.{:016x}.tmp", path.filename().string().substr(0, 200), random_u64());
        fd.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode & 07777));
        if (!fd && errno != EEXIST) return std::unexpected(last_os_error("create " + tmp.string()));
    }
    if (!fd) return std::unexpected(os_error(EEXIST, "create " + tmp.string()));

    auto fail = [&](OsError e) -> OsResult<void> {
        fd.reset();
        ::unlink(tmp.c_str());
        return std::unexpected(std::move(e));
    };
    // The umask may have narrowed the mode; set exactly what was asked before writing.
    if (::fchmod(fd.get(), mode & 07777) != 0) return fail(last_os_error("chmod " + tmp.string()));
    if (auto w = write_all(fd.get(), bytes); !w) return fail(os_error(w.error().code, "write " + tmp.string()));
    if (::fsync(fd.get()) != 0) return fail(last_os_error("fsync " + tmp.string()));
    if (::close(fd.release()) != 0) return fail(last_os_error("close " + tmp.string()));
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(last_os_error("rename to " + path.string()));
    return fsync_dir(dir);
}

OsResult<void> ensure_private_dir(const fs::path& path) {
    if (path.empty()) return std::unexpected(refusal(ENOENT, "create directory", "empty directory path"));
    if (!path.has_filename() && path.has_relative_path()) return ensure_private_dir(path.parent_path());
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) return std::unexpected(last_os_error("inspect directory " + path.string()));
        const fs::path parent = path.parent_path();
        if (!parent.empty() && parent != path) {
            struct stat pst{};
            if (::lstat(parent.c_str(), &pst) != 0) {
                if (errno != ENOENT) return std::unexpected(last_os_error("inspect directory " + parent.string()));
                if (auto r = ensure_private_dir(parent); !r) return r;
            }
        }
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
            return std::unexpected(last_os_error("create directory " + path.string()));
        if (::lstat(path.c_str(), &st) != 0) return std::unexpected(last_os_error("inspect directory " + path.string()));
        // mkdir under a umask can only narrow 0700; a racing creator may have left something wider,
        // which the checks below then refuse.
    }
    if (S_ISLNK(st.st_mode))
        return std::unexpected(refusal(ELOOP, "check directory " + path.string(),
                                       fmt::format("directory {} is a symbolic link", path.string())));
    if (!S_ISDIR(st.st_mode))
        return std::unexpected(refusal(ENOTDIR, "check directory " + path.string(),
                                       fmt::format("path {} exists but is not a directory", path.string())));
    return check_private(st, path, S_IWGRP | S_IWOTH, "directory");
}

OsResult<UniqueFd> open_private_file(const fs::path& path, PrivateFileOptions opts) {
    // O_NONBLOCK keeps the open from hanging on a FIFO planted at the path; it is cleared below.
    int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (opts.write ? O_RDWR : O_RDONLY);
    if (opts.create) flags |= O_CREAT;
    const std::string op = "open " + path.string();
    // Create exclusively first so a file we make is known to be new and gets its mode before any
    // write; an existing file goes through the ownership checks instead.
    if (opts.create) {
        UniqueFd fd(::open(path.c_str(), flags | O_EXCL, 0600));
        if (fd) {
            if (::fchmod(fd.get(), 0600) != 0) return std::unexpected(last_os_error("chmod " + path.string()));
            if (::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0)
                return std::unexpected(last_os_error("fcntl " + path.string()));
            return fd;
        }
        if (errno != EEXIST) {
            if (errno == ELOOP)
                return std::unexpected(refusal(ELOOP, op, fmt::format("refusing symlink {}", path.string())));
            return std::unexpected(last_os_error(op));
        }
    }
    struct stat st{};
    auto opened = open_regular_checked(path, flags & ~O_CREAT, 0, op, &st);
    if (!opened) return std::unexpected(opened.error());
    UniqueFd fd = std::move(*opened);
    if (auto r = check_private(st, path, S_IRWXG | S_IRWXO, "file"); !r) return std::unexpected(r.error());
    if (::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0)
        return std::unexpected(last_os_error("fcntl " + path.string()));
    if (opts.write && opts.truncate && ::ftruncate(fd.get(), 0) != 0)
        return std::unexpected(last_os_error("truncate " + path.string()));
    return fd;
}

OsResult<void> restrict_to_owner(const fs::path& path) {
    auto fd = open_regular_file_no_follow(path);
    if (!fd) return std::unexpected(fd.error());
    struct stat st{};
    if (::fstat(fd->get(), &st) != 0) return std::unexpected(last_os_error("stat " + path.string()));
    if (auto r = check_private(st, path, 0, "file"); !r) return r;
    if (::fchmod(fd->get(), 0600) != 0) return std::unexpected(last_os_error("chmod " + path.string()));
    return {};
}

OsResult<UniqueFd> open_regular_checked(const fs::path& path, int flags, mode_t mode, const std::string& op,
                                        struct stat* st_out) {
    UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, mode));
    if (!fd) {
        if (errno == ELOOP)
            return std::unexpected(refusal(ELOOP, op, fmt::format("refusing symlink {}", path.string())));
        return std::unexpected(last_os_error(op));
    }
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_os_error("stat " + path.string()));
    if (!S_ISREG(st.st_mode))
        return std::unexpected(refusal(EINVAL, op, fmt::format("{} is not a regular file", path.string())));
    if (st_out) *st_out = st;
    return fd;
}

OsResult<UniqueFd> open_regular_file_no_follow(const fs::path& path) {
    auto opened = open_regular_checked(path, O_RDONLY, 0, "open " + path.string());
    if (!opened) return std::unexpected(opened.error());
    UniqueFd fd = std::move(*opened);
    // O_NONBLOCK only kept the open from hanging on a FIFO; regular files ignore it, clear it anyway.
    const int fl = ::fcntl(fd.get(), F_GETFL);
    if (fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}

}  // namespace qel::platform
