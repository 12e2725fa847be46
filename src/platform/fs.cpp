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
        if (n == 0) return std::unexpected(refusal(EIO, "write", "failed to write whole buffer"));
        done += static_cast<size_t>(n);
    }
    return {};
}

OsResult<std::vector<uint8_t>> read_all(int fd, const std::string& operation) {
    std::vector<uint8_t> out;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
    uint8_t buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_os_error(operation));
        }
        if (n == 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

OsResult<std::vector<uint8_t>> read_state_file(const fs::path& path, std::size_t max_bytes) {
    return read_state_file_from(path, 0, max_bytes);
}

OsResult<std::vector<uint8_t>> read_state_file_from(const fs::path& path, uint64_t from, std::size_t max_bytes) {
    const std::string op = "read " + path.string();
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return std::unexpected(last_os_error(op));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_os_error(op));
    if (!S_ISREG(st.st_mode))
        return std::unexpected(refusal(EINVAL, op, fmt::format("{} is not a regular file", path.string())));
    auto too_large = [&] {
        return refusal(EFBIG, op, fmt::format("{} is larger than {} bytes", path.string(), max_bytes));
    };
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    const uint64_t left = size > from ? size - from : 0;
    if (left > max_bytes) return std::unexpected(too_large());
    std::vector<uint8_t> out;
    out.reserve(static_cast<size_t>(left));
    uint8_t buf[65536];
    for (auto at = static_cast<off_t>(from);;) {
        const ssize_t n = ::pread(fd.get(), buf, sizeof buf, at);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_os_error(op));
        }
        if (n == 0) break;
        if (out.size() + static_cast<size_t>(n) > max_bytes) return std::unexpected(too_large());
        out.insert(out.end(), buf, buf + n);
        at += n;
    }
    return out;
}

namespace {

fs::path parent_or_dot(const fs::path& p) {
    fs::path dir = p.parent_path();
    return dir.empty() ? fs::path(".") : dir;
}

// The owner and mode rules of a private file or directory, applied to what an open descriptor or
// lstat reports.
OsResult<void> check_private(const struct stat& st, const fs::path& path, mode_t forbidden, const char* what) {
    const std::string op = std::string("check ") + what + " " + path.string();
    switch (owner_rule_fault(st, forbidden)) {
        case OwnerRuleFault::None: break;
        case OwnerRuleFault::Owner:
            return std::unexpected(refusal(EPERM, op,
                                           fmt::format("{} {} is owned by uid {}, not by the current user (uid {})",
                                                       what, path.string(), st.st_uid, ::geteuid())));
        case OwnerRuleFault::Mode:
            return std::unexpected(refusal(
                EPERM, op, fmt::format("{} {} has permissive mode 0o{:o}", what, path.string(), st.st_mode & 07777)));
    }
    return {};
}

}  // namespace

OsResult<void> sync_directory(const fs::path& dir) {
    UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!d) return std::unexpected(last_os_error("open directory " + dir.string()));
    if (::fsync(d.get()) != 0) return std::unexpected(last_os_error("fsync directory " + dir.string()));
    return {};
}

std::expected<void, ReplaceError> replace_file(const fs::path& path, std::span<const uint8_t> bytes,
                                               const ReplaceOptions& opts) {
    auto failed = [](ReplaceStep step, fs::path temp, OsError e) {
        return std::unexpected(ReplaceError{step, std::move(temp), std::move(e)});
    };
    if (path.filename().empty())
        return failed(ReplaceStep::Create, {}, refusal(EISDIR, "replace " + path.string(), "path names no file"));
    const fs::path dir = parent_or_dot(path);
    const mode_t mode = opts.mode & 07777;
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;
    fs::path tmp;
    UniqueFd fd;
    if (!opts.temp_name.empty()) {
        tmp = dir / opts.temp_name;
        fd.reset(::open(tmp.c_str(), flags, mode));
        if (!fd) return failed(ReplaceStep::Create, tmp, last_os_error("create " + tmp.string()));
    } else {
        // A fresh random name each attempt; O_EXCL guarantees the file is ours even if another writer
        // of the same target (or someone guessing) took a name first.
        const std::string prefix =
            opts.temp_prefix.empty() ? "." + path.filename().string().substr(0, 200) + "." : opts.temp_prefix;
        for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
            tmp = dir / fmt::format("{}{:016x}{}", prefix, random_u64(), opts.temp_suffix);
            fd.reset(::open(tmp.c_str(), flags, mode));
            if (!fd && errno != EEXIST)
                return failed(ReplaceStep::Create, tmp, last_os_error("create " + tmp.string()));
        }
        if (!fd) return failed(ReplaceStep::Create, tmp, os_error(EEXIST, "create " + tmp.string()));
    }

    auto fail = [&](ReplaceStep step, OsError e) {
        fd.reset();
        ::unlink(tmp.c_str());
        return failed(step, tmp, std::move(e));
    };
    // The umask may have narrowed the mode; set exactly what was asked before writing.
    if (opts.exact_mode && ::fchmod(fd.get(), mode) != 0)
        return fail(ReplaceStep::Chmod, last_os_error("chmod " + tmp.string()));
    if (auto w = write_all(fd.get(), bytes); !w) {
        OsError e = std::move(w.error());
        e.operation = "write " + tmp.string();
        return fail(ReplaceStep::Write, std::move(e));
    }
    if (::fsync(fd.get()) != 0) return fail(ReplaceStep::Sync, last_os_error("fsync " + tmp.string()));
    if (::close(fd.release()) != 0) return fail(ReplaceStep::Close, last_os_error("close " + tmp.string()));
    if (::rename(tmp.c_str(), path.c_str()) != 0)
        return fail(ReplaceStep::Rename, last_os_error("rename to " + path.string()));
    if (opts.dir_sync == DirSync::None) return {};
    auto synced = sync_directory(dir);
    if (!synced && opts.dir_sync == DirSync::Required)
        return failed(ReplaceStep::SyncDir, tmp, std::move(synced.error()));
    return {};
}

OsResult<void> write_file_atomic(const fs::path& path, std::span<const uint8_t> bytes, mode_t mode) {
    auto r = replace_file(path, bytes, {.mode = mode});
    if (!r) return std::unexpected(std::move(r.error().os));
    return {};
}

OsResult<void> ensure_private_dir(const fs::path& path) {
    if (path.empty()) return std::unexpected(refusal(ENOENT, "create directory", "empty directory path"));
    if (!path.has_filename() && path.has_relative_path()) return ensure_private_dir(path.parent_path());
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) return std::unexpected(last_os_error("inspect directory " + path.string()));
        const fs::path parent = path.parent_path();
        if (!parent.empty() && parent != path) {
            struct stat pst {};
            if (::lstat(parent.c_str(), &pst) != 0) {
                if (errno != ENOENT) return std::unexpected(last_os_error("inspect directory " + parent.string()));
                if (auto r = ensure_private_dir(parent); !r) return r;
            }
        }
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
            return std::unexpected(last_os_error("create directory " + path.string()));
        if (::lstat(path.c_str(), &st) != 0)
            return std::unexpected(last_os_error("inspect directory " + path.string()));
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
    struct stat st {};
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
    struct stat st {};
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
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_os_error("stat " + path.string()));
    if (!S_ISREG(st.st_mode))
        return std::unexpected(refusal(EINVAL, op, fmt::format("{} is not a regular file", path.string())));
    if (st_out) *st_out = st;
    return fd;
}

OsResult<UniqueFd> open_regular_file_no_follow(const fs::path& path, struct stat* st) {
    auto opened = open_regular_checked(path, O_RDONLY, 0, "open " + path.string(), st);
    if (!opened) return std::unexpected(opened.error());
    UniqueFd fd = std::move(*opened);
    // O_NONBLOCK only kept the open from hanging on a FIFO; regular files ignore it, clear it anyway.
    const int fl = ::fcntl(fd.get(), F_GETFL);
    if (fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}

OsResult<UniqueFd> open_read_only(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(last_os_error("open " + path.string()));
    return fd;
}

bool trusted_owner(uid_t uid, bool root_trusted) noexcept { return uid == ::geteuid() || (root_trusted && uid == 0); }

OwnerRuleFault owner_rule_fault(const struct stat& st, mode_t forbidden, bool root_trusted) noexcept {
    if (!trusted_owner(st.st_uid, root_trusted)) return OwnerRuleFault::Owner;
    if ((st.st_mode & forbidden) != 0) return OwnerRuleFault::Mode;
    return OwnerRuleFault::None;
}

OsResult<UniqueFd> open_directory_no_follow(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return std::unexpected(last_os_error("open directory " + path.string()));
    return fd;
}

OsResult<void> create_owner_only_dir(const fs::path& path) {
    if (::mkdir(path.c_str(), 0700) != 0) return std::unexpected(last_os_error("create directory " + path.string()));
    // The umask can only narrow 0700; set it explicitly on what was just made.
    auto fd = open_directory_no_follow(path);
    if (!fd) return std::unexpected(fd.error());
    return restrict_open_to_owner(fd->get(), true);
}

OsResult<void> restrict_open_to_owner(int fd, bool directory) {
    if (::fchmod(fd, directory ? 0700 : 0600) != 0) return std::unexpected(last_os_error("chmod"));
    return {};
}

}  // namespace qel::platform
