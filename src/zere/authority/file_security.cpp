#include "zere/authority/file_security.hpp"

#include "platform/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace qel::zere::authority {

namespace fs = std::filesystem;
using platform::OsError;
using platform::UniqueFd;

bool trusted_owner(uid_t uid) noexcept { return platform::trusted_owner(uid, true); }

namespace {

std::unexpected<SecurityRefusal> refuse(std::string detail) {
    return std::unexpected(SecurityRefusal{false, std::move(detail)});
}
std::unexpected<SecurityRefusal> io_fail(std::string prefix, int code) {
    return std::unexpected(SecurityRefusal{true, prefix + platform::os_error(code, "").to_string()});
}

constexpr mode_t kGroupOtherWrite = S_IWGRP | S_IWOTH;

std::string mode_text(mode_t m) { return fmt::format("0o{:o}", m & 07777); }

// The owner and write rules of the authority directory itself, on its status.
Result<void, SecurityRefusal> directory_rule(const struct stat& st) {
    const platform::OwnerRuleFault fault = platform::owner_rule_fault(st, kGroupOtherWrite, true);
    if (fault == platform::OwnerRuleFault::Owner)
        return refuse(
            fmt::format("authority directory is owned by untrusted uid {} — the owner can change the "
                        "directory's mode at any time, so a restrictive mode is not sufficient. Only the "
                        "current user (uid {}) and root are trusted owners",
                        st.st_uid, ::geteuid()));
    if (fault == platform::OwnerRuleFault::Mode)
        return refuse(
            fmt::format("authority directory grants write access to group/other (mode {}) — only the "
                        "owner is trusted",
                        mode_text(st.st_mode)));
    return {};
}

}  // namespace

Result<void, SecurityRefusal> check_authority_ancestors(const fs::path& dir) {
    // The nearest existing ancestor (existence follows links).
    fs::path p = dir.parent_path();
    for (;;) {
        if (p.empty()) return {};
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0) break;
        const fs::path up = p.parent_path();
        if (up == p) return {};
        p = up;
    }
    char buf[PATH_MAX];
    if (::realpath(p.c_str(), buf) == nullptr) return io_fail("authority directory ancestor: ", errno);
    for (fs::path a(buf); a.has_parent_path() && a.parent_path() != a; a = a.parent_path()) {
        struct stat st {};
        if (::stat(a.c_str(), &st) != 0) continue;  // unreadable components are skipped
        const platform::OwnerRuleFault fault = platform::owner_rule_fault(st, kGroupOtherWrite, true);
        if (fault == platform::OwnerRuleFault::Owner)
            return refuse(
                fmt::format("ancestor {} is owned by untrusted uid {} — that owner can remove or replace the "
                            "authority directory's entry through it, whatever the authority directory's own "
                            "mode says",
                            a.string(), st.st_uid));
        // The sticky bit lets only an entry's owner remove or rename it.
        if (fault == platform::OwnerRuleFault::Mode && (st.st_mode & S_ISVTX) == 0)
            return refuse(
                fmt::format("ancestor {} is group/other-writable without the sticky bit (mode {}) — anyone "
                            "with that access can remove or replace the authority directory's entry through it",
                            a.string(), mode_text(st.st_mode)));
    }
    return {};
}

Result<void, SecurityRefusal> secure_existing_authority_directory(const fs::path& dir) {
    if (auto r = check_authority_ancestors(dir); !r) return r;
    auto opened = platform::open_directory_no_follow(dir);
    if (!opened) {
        const int code = opened.error().code;
        if (code == ELOOP || code == ENOTDIR) return refuse("path exists but is not a directory");
        return io_fail("read authority directory owner and mode: ", code);
    }
    const UniqueFd fd = std::move(*opened);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return io_fail("read authority directory owner and mode: ", errno);
    if (auto r = directory_rule(st); !r) return r;
    if ((st.st_mode & 07777) == 0700) return {};
    // Accepted but wider than owner-only (group/other read or search, special bits): restrict it.
    if (auto r = platform::restrict_open_to_owner(fd.get(), true); !r)
        return io_fail("restrict the authority directory to owner-only 0700: ", r.error().code);
    if (::fstat(fd.get(), &st) != 0)
        return io_fail("re-read owner and mode after restricting the authority directory: ", errno);
    if (auto r = directory_rule(st); !r) return r;
    if ((st.st_mode & 077) != 0)
        return refuse(
            fmt::format("authority directory still grants group/other access after restricting it to "
                        "owner-only 0700 (mode {})",
                        mode_text(st.st_mode)));
    return {};
}

Result<void, SecurityRefusal> create_authority_directory(const fs::path& dir) {
    if (auto r = check_authority_ancestors(dir); !r) return r;
    std::vector<fs::path> missing;
    for (fs::path p = dir;;) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0 || errno != ENOENT) break;
        missing.push_back(p);
        const fs::path up = p.parent_path();
        if (up.empty() || up == p) break;
        p = up;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (auto r = platform::create_owner_only_dir(*it); !r) return io_fail("authority directory: ", r.error().code);
    }
    return check_authority_ancestors(dir);
}

platform::OsResult<UniqueFd> check_regular_authority_file(const fs::path& path, struct stat* st_out) {
    const std::string op = "open " + path.string();
    struct stat lst {};
    if (::lstat(path.c_str(), &lst) != 0) return std::unexpected(platform::last_os_error(op));
    if (S_ISLNK(lst.st_mode)) return std::unexpected(platform::refusal(EINVAL, op, kRefuseSymlinkText));
    struct stat st {};
    auto fd = platform::open_regular_file_no_follow(path, &st);
    if (!fd) {
        const OsError& e = fd.error();
        if (!e.from_system && e.code == ELOOP)
            return std::unexpected(platform::refusal(EINVAL, op, kRefuseSymlinkText));
        if (!e.from_system && e.code == EINVAL)
            return std::unexpected(platform::refusal(EINVAL, op, kRefuseNonRegularText));
        return std::unexpected(e);
    }
    if (st_out) *st_out = st;
    return std::move(*fd);
}

platform::OsResult<std::vector<uint8_t>> read_authority_file(const fs::path& path) {
    auto fd = check_regular_authority_file(path);
    if (!fd) return std::unexpected(fd.error());
    return platform::read_all(fd->get());
}

}  // namespace qel::zere::authority
