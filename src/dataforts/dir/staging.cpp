#include "dataforts/dir/staging.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "platform/sys.hpp"

namespace qel::dataforts::dir {

namespace {

using platform::OsError;
using platform::OsResult;
using platform::UniqueFd;

std::atomic<uint64_t> g_suffix_counter{0};
std::atomic<SuffixSource> g_suffix_source{nullptr};

uint64_t draw_suffix() noexcept {
    if (auto source = g_suffix_source.load(std::memory_order_acquire)) return source();
    return next_unique_suffix();
}

bool lexists(const std::filesystem::path& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

// One name as the kernel will take it: what the manifest checks passed, and nothing the C string
// would end early or split (the checks ran before; this keeps every call below honest on its own).
bool plain_name(const std::string& name) noexcept {
    return !name.empty() && name != "." && name != ".." && name.find('\0') == std::string::npos &&
           name.find('/') == std::string::npos;
}

OsError bad_name(const std::string& name) { return platform::refusal(EINVAL, "open " + name, "not a plain name"); }

OsResult<UniqueFd> open_dir_at(int dirfd, const std::string& name) {
    if (!plain_name(name)) return std::unexpected(bad_name(name));
    const int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(platform::last_os_error("open directory " + name));
    return UniqueFd(fd);
}

OsResult<UniqueFd> dup_fd(int fd) {
    const int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (d < 0) return std::unexpected(platform::last_os_error("dup"));
    return UniqueFd(d);
}

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif
#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

int rename2(const std::filesystem::path& from, const std::filesystem::path& to, unsigned flags) {
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags);
}

// Removes whatever `p` is (a tree without following links, or a file or link); failures ignored.
void remove_any(const std::filesystem::path& p) {
    const std::filesystem::path parent = p.has_parent_path() ? p.parent_path() : std::filesystem::path(".");
    const int pfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (pfd < 0) return;
    (void)remove_tree_at(pfd, p.filename().string(), true);
    ::close(pfd);
}

void remove_dir_tree(const std::filesystem::path& p) { (void)remove_staging_dir(p); }

}  // namespace

DirTransferError io_failure(const platform::OsError& e) { return DirTransferError::io(e.to_string(), e.code); }

uint64_t next_unique_suffix() noexcept {
    const uint64_t c = g_suffix_counter.fetch_add(1, std::memory_order_relaxed);
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    const uint64_t t = ns < 0 ? 0 : static_cast<uint64_t>(ns);
    const uint64_t pid = static_cast<uint64_t>(static_cast<uint32_t>(::getpid()));
    return c ^ std::rotl(t, 17) ^ std::rotl(pid, 43);
}

void set_suffix_source_for_testing(SuffixSource source) noexcept {
    g_suffix_source.store(source, std::memory_order_release);
}

std::string suffix_hex(uint64_t v) { return fmt::format("{:016x}", v); }

std::optional<DestParts> split_dest(const std::filesystem::path& dest) {
    const std::string& s = dest.native();
    std::vector<std::string_view> parts;
    for (size_t pos = 0; pos <= s.size();) {
        size_t end = s.find('/', pos);
        if (end == std::string::npos) end = s.size();
        const std::string_view part(s.data() + pos, end - pos);
        if (!part.empty() && part != ".") parts.push_back(part);
        pos = end + 1;
    }
    if (parts.empty() || parts.back() == "..") return std::nullopt;
    DestParts out;
    out.name = utf8_lossy(parts.back());
    std::string parent = !s.empty() && s[0] == '/' ? "/" : "";
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        if (!parent.empty() && parent.back() != '/') parent += '/';
        parent.append(parts[i]);
    }
    out.parent = parent.empty() ? std::filesystem::path(".") : std::filesystem::path(parent);
    return out;
}

unsigned default_dir_mode() {
    static const unsigned mode = [] {
        unsigned mask = 022;
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("Umask:", 0) == 0) {
                mask = static_cast<unsigned>(std::strtoul(line.c_str() + 6, nullptr, 8));
                break;
            }
        }
        return 0777u & ~mask;
    }();
    return mode;
}

namespace {

std::atomic<uint64_t> g_abandoned_removed{0};

bool is_staging_name(std::string_view entry, std::string_view name) {
    const std::string prefix = "." + std::string(name) + ".fetch_";
    if (entry.size() != prefix.size() + 16 || entry.substr(0, prefix.size()) != prefix) return false;
    for (char c : entry.substr(prefix.size()))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Best effort: what cannot be listed, locked or removed stays.
void remove_abandoned_staging(const std::filesystem::path& parent, const std::string& name) {
    const int pfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (pfd < 0) return;
    UniqueFd parent_fd(pfd);
    std::vector<std::string> candidates;
    {
        const int lfd = ::fcntl(pfd, F_DUPFD_CLOEXEC, 0);
        if (lfd < 0) return;
        DIR* d = ::fdopendir(lfd);
        if (!d) {
            ::close(lfd);
            return;
        }
        while (const dirent* e = ::readdir(d))
            if (is_staging_name(e->d_name, name)) candidates.emplace_back(e->d_name);
        ::closedir(d);
    }
    const auto now = std::chrono::system_clock::now();
    for (const auto& c : candidates) {
        const int fd = ::openat(pfd, c.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        UniqueFd dir(fd);
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) continue;  // a live fetch's
        struct stat st;
        if (::fstat(fd, &st) != 0) continue;
        const auto changed = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                   std::chrono::nanoseconds(st.st_mtim.tv_nsec));
        if (now - changed < std::chrono::seconds(kAbandonedAfterSecs)) continue;
        if (remove_tree_at(pfd, c, false)) g_abandoned_removed.fetch_add(1, std::memory_order_relaxed);
    }
}

}  // namespace

uint64_t abandoned_staging_removed() noexcept { return g_abandoned_removed.load(std::memory_order_relaxed); }

DirResult<std::filesystem::path> create_staging_dir(std::filesystem::path parent, std::string name) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(io_failure(platform::os_error(ec.value(), "create " + parent.string())));
    remove_abandoned_staging(parent, name);
    for (int attempt = 0; attempt < kNameCandidates; ++attempt) {
        std::filesystem::path candidate = parent / ("." + name + ".fetch_" + suffix_hex(draw_suffix()));
        if (::mkdir(candidate.c_str(), 0700) == 0) return candidate;
        if (errno != EEXIST)
            return std::unexpected(io_failure(platform::last_os_error("create " + candidate.string())));
    }
    return std::unexpected(DirTransferError::io("fetch_dir: could not allocate a unique temp directory", EEXIST));
}

DirResult<void> swap_into_place(std::filesystem::path dest, std::filesystem::path staging) {
    // Built owner-only; the tree gets the mode any new directory would have once it is in place.
    (void)::chmod(staging.c_str(), default_dir_mode());
    if (!lexists(dest)) {
        if (rename2(staging, dest, RENAME_NOREPLACE) == 0) return {};
        OsError failed = platform::last_os_error("rename " + staging.string() + " to " + dest.string());
        if (failed.code == EINVAL && ::rename(staging.c_str(), dest.c_str()) == 0) return {};
        remove_dir_tree(staging);
        return std::unexpected(io_failure(failed));
    }
    auto parts = split_dest(dest);
    if (!parts) return std::unexpected(DirTransferError::unsafe_path(utf8_lossy(dest.native())));
    std::optional<std::filesystem::path> backup;
    for (int attempt = 0; attempt < kNameCandidates && !backup; ++attempt) {
        std::filesystem::path candidate =
            parts->parent / ("." + parts->name + ".replaced_" + suffix_hex(draw_suffix()));
        if (!lexists(candidate)) backup = std::move(candidate);
    }
    if (!backup) return std::unexpected(DirTransferError::io("fetch_dir: could not allocate a backup path", EEXIST));

    // One step: the destination is the old tree until it is the new one.
    if (rename2(staging, dest, RENAME_EXCHANGE) == 0) {
        // The old destination now sits at the staging name; it leaves under its backup name.
        if (rename2(staging, *backup, RENAME_NOREPLACE) == 0)
            remove_any(*backup);
        else
            remove_any(staging);
        return {};
    }
    OsError exchange_failed = platform::last_os_error("exchange " + staging.string() + " with " + dest.string());
    if (exchange_failed.code != EINVAL && exchange_failed.code != ENOSYS) {
        remove_dir_tree(staging);
        return std::unexpected(io_failure(exchange_failed));
    }
    // A file system without the exchange: move the old destination aside, then the new one in.
    if (rename2(dest, *backup, RENAME_NOREPLACE) != 0 && ::rename(dest.c_str(), backup->c_str()) != 0)
        return std::unexpected(
            io_failure(platform::last_os_error("rename " + dest.string() + " to " + backup->string())));
    if (::rename(staging.c_str(), dest.c_str()) != 0) {
        OsError failed = platform::last_os_error("rename " + staging.string() + " to " + dest.string());
        (void)::rename(backup->c_str(), dest.c_str());
        remove_dir_tree(staging);
        return std::unexpected(io_failure(failed));
    }
    remove_any(*backup);
    return {};
}

OsResult<void> remove_staging_dir(std::filesystem::path staging) {
    const std::filesystem::path parent = staging.has_parent_path() ? staging.parent_path() : std::filesystem::path(".");
    const int pfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (pfd < 0) return std::unexpected(platform::last_os_error("open " + parent.string()));
    UniqueFd guard(pfd);
    return remove_tree_at(pfd, staging.filename().string(), false);
}

OsResult<void> remove_tree_at(int parent_fd, const std::string& name, bool any_kind) {
    struct stat st;
    if (::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(platform::last_os_error("stat " + name));
    if (!S_ISDIR(st.st_mode)) {
        if (!any_kind) return std::unexpected(platform::refusal(ENOTDIR, "remove " + name, "Not a directory"));
        if (::unlinkat(parent_fd, name.c_str(), 0) != 0)
            return std::unexpected(platform::last_os_error("remove " + name));
        return {};
    }
    struct Frame {
        std::string name;
        dev_t dev;
        ino_t ino;
        DIR* dir;
        int passes = 0;
    };
    // Descriptors stay open for at most this many levels; a level closed on the way down is found
    // again through ".." (checked by device and inode) on the way up.
    constexpr size_t kMaxOpen = 48;
    std::vector<Frame> frames;
    size_t open_count = 0;
    struct Closer {
        std::vector<Frame>& frames;
        ~Closer() {
            for (auto& f : frames)
                if (f.dir) ::closedir(f.dir);
        }
    } closer{frames};

    const auto open_frame = [&](int at, const std::string& n, const struct stat& expect) -> OsResult<DIR*> {
        const int fd = ::openat(at, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return std::unexpected(platform::last_os_error("open " + n));
        struct stat got;
        if (::fstat(fd, &got) != 0 || got.st_dev != expect.st_dev || got.st_ino != expect.st_ino) {
            ::close(fd);
            return std::unexpected(platform::refusal(EBUSY, "remove " + n, "directory changed during removal"));
        }
        DIR* d = ::fdopendir(fd);
        if (!d) {
            ::close(fd);
            return std::unexpected(platform::last_os_error("list " + n));
        }
        return d;
    };
    const auto evict = [&] {
        if (open_count < kMaxOpen) return;
        for (size_t i = 0; i + 1 < frames.size(); ++i) {
            if (frames[i].dir) {
                ::closedir(frames[i].dir);
                frames[i].dir = nullptr;
                --open_count;
                return;
            }
        }
    };

    auto root = open_frame(parent_fd, name, st);
    if (!root) return std::unexpected(root.error());
    frames.push_back({name, st.st_dev, st.st_ino, *root});
    ++open_count;
    while (!frames.empty()) {
        DIR* dir = frames.back().dir;
        errno = 0;
        const dirent* e = ::readdir(dir);
        if (e) {
            const std::string child(e->d_name);
            if (child == "." || child == "..") continue;
            const int dfd = ::dirfd(dir);
            struct stat cst;
            if (::fstatat(dfd, child.c_str(), &cst, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) continue;
                return std::unexpected(platform::last_os_error("stat " + child));
            }
            if (S_ISDIR(cst.st_mode)) {
                evict();
                auto d = open_frame(dfd, child, cst);
                if (!d) return std::unexpected(d.error());
                frames.push_back({child, cst.st_dev, cst.st_ino, *d});
                ++open_count;
            } else if (::unlinkat(dfd, child.c_str(), 0) != 0 && errno != ENOENT) {
                return std::unexpected(platform::last_os_error("remove " + child));
            }
            continue;
        }
        if (errno != 0) return std::unexpected(platform::last_os_error("list " + frames.back().name));
        Frame done = std::move(frames.back());
        frames.pop_back();
        int pfd = parent_fd;
        if (!frames.empty()) {
            Frame& up = frames.back();
            if (!up.dir) {
                struct stat expect {};
                expect.st_dev = up.dev;
                expect.st_ino = up.ino;
                auto d = open_frame(::dirfd(done.dir), "..", expect);
                if (!d) {
                    ::closedir(done.dir);
                    return std::unexpected(d.error());
                }
                up.dir = *d;
                ++open_count;
            }
            pfd = ::dirfd(up.dir);
        }
        if (::unlinkat(pfd, done.name.c_str(), AT_REMOVEDIR) != 0) {
            // Entries removed while listing may hide others from the same pass: list again.
            if (errno == ENOTEMPTY && done.passes < 4) {
                ::rewinddir(done.dir);
                ++done.passes;
                frames.push_back(std::move(done));
                continue;
            }
            OsError failed = platform::last_os_error("remove " + done.name);
            ::closedir(done.dir);
            --open_count;
            return std::unexpected(failed);
        }
        ::closedir(done.dir);
        --open_count;
    }
    return {};
}

DirResult<std::shared_ptr<StagingDir>> StagingDir::open(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(io_failure(platform::last_os_error("open " + path.string())));
    UniqueFd owned(fd);
    // Held until the fetch lets go of the directory: a later fetch into the same destination never
    // takes it for one a killed fetch left behind. Waited for: another fetch's look at a fresh
    // directory holds the lock only for that look (it never removes one so young).
    if (platform::sys::flock(fd, LOCK_EX) != 0)
        return std::unexpected(io_failure(platform::last_os_error("lock " + path.string())));
    return std::shared_ptr<StagingDir>(new StagingDir(std::move(owned), path));
}

OsResult<UniqueFd> StagingDir::open_parent(const std::vector<std::string>& names) const {
    auto cur = dup_fd(fd_.get());
    if (!cur) return cur;
    for (size_t i = 0; i + 1 < names.size(); ++i) {
        auto next = open_dir_at(cur->get(), names[i]);
        if (!next) return next;
        cur = std::move(next);
    }
    return cur;
}

OsResult<UniqueFd> StagingDir::create_file(const std::vector<std::string>& names) const {
    if (names.empty() || !plain_name(names.back())) return std::unexpected(bad_name(names.empty() ? "" : names.back()));
    auto parent = open_parent(names);
    if (!parent) return parent;
    const int fd =
        ::openat(parent->get(), names.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(platform::last_os_error("create " + display(names).string()));
    return UniqueFd(fd);
}

DirResult<void> StagingDir::create_dirs(const std::vector<std::vector<std::string>>& dirs) const {
    // Descriptors of the levels of the last directory made: the shallow ones and the deepest stay open,
    // so a sorted list costs one open per new level, however deep the tree.
    constexpr size_t kKeep = 128;
    std::vector<std::string> cur;
    std::vector<UniqueFd> fds;
    for (const auto& dir : dirs) {
        if (dir.empty()) continue;
        size_t common = 0;
        while (common < cur.size() && common < dir.size() && cur[common] == dir[common]) ++common;
        if (common == dir.size()) continue;  // made already, on the way to an earlier one
        cur.resize(common);
        fds.resize(common);
        size_t base = common;
        while (base > 0 && !fds[base - 1].valid()) --base;
        int from = base == 0 ? fd_.get() : fds[base - 1].get();
        for (size_t i = base; i < dir.size(); ++i) {
            if (!plain_name(dir[i])) return std::unexpected(io_failure(bad_name(dir[i])));
            int fd = ::openat(from, dir[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0 && errno == ENOENT) {
                if (::mkdirat(from, dir[i].c_str(), 0777) != 0 && errno != EEXIST)
                    return std::unexpected(io_failure(platform::last_os_error(
                        "create " +
                        display(std::vector<std::string>(dir.begin(), dir.begin() + static_cast<std::ptrdiff_t>(i + 1)))
                            .string())));
                fd = ::openat(from, dir[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            }
            if (fd < 0)
                return std::unexpected(io_failure(platform::last_os_error(
                    "create " +
                    display(std::vector<std::string>(dir.begin(), dir.begin() + static_cast<std::ptrdiff_t>(i + 1)))
                        .string())));
            if (i < cur.size()) {
                fds[i].reset(fd);
            } else {
                cur.push_back(dir[i]);
                fds.emplace_back(fd);
            }
            from = fd;
            // The level above the new one stays open only among the shallow ones.
            if (i > 0 && i - 1 >= kKeep && fds[i - 1].valid()) fds[i - 1].reset();
        }
    }
    return {};
}

void StagingDir::create_symlinks(const std::vector<std::pair<std::string, std::vector<std::string>>>& plan) const {
    for (const auto& [target, names] : plan) {
        if (names.empty() || !plain_name(names.back()) || target.find('\0') != std::string::npos) continue;
        auto parent = open_parent(names);
        if (!parent) continue;
        (void)::symlinkat(target.c_str(), parent->get(), names.back().c_str());
    }
}

std::filesystem::path StagingDir::display(const std::vector<std::string>& names) const {
    std::filesystem::path p = path_;
    for (const auto& n : names) p /= n;
    return p;
}

}  // namespace qel::dataforts::dir
