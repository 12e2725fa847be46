#include "redex/disk/layout.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/le_bytes.hpp"
#include "base/xxh3.hpp"
#include "platform/fault_seam.hpp"
#include "platform/fs.hpp"
#include "platform/sys.hpp"

namespace qel::redex::disk {

namespace fs = std::filesystem;

namespace {

void put_u32(uint8_t* p, uint32_t v) { le::put32(p, v); }
void put_u64(uint8_t* p, uint64_t v) { le::put64(p, v); }
uint32_t get_u32(const uint8_t* p) { return le::get32(p); }
uint64_t get_u64(const uint8_t* p) { return le::get64(p); }

constexpr uint8_t kMagic[4] = {'R', 'E', 'D', 'M'};

// True when `p` names a real directory (lstat: a link to one does not count).
bool is_real_dir(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_plain_file(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::array<uint8_t, kIdxRecordBytes> encode_idx_record(const RedexIndexEntry& e) {
    std::array<uint8_t, kIdxRecordBytes> out{};
    put_u64(out.data(), e.seq);
    put_u32(out.data() + 8, e.offset);
    put_u32(out.data() + 12, e.len);
    put_u32(out.data() + 16, e.checksum_word);
    return out;
}

RedexIndexEntry decode_idx_record(const uint8_t* p) {
    return RedexIndexEntry{get_u64(p), get_u32(p + 8), get_u32(p + 12), get_u32(p + 16)};
}

std::array<uint8_t, kManifestBytes> encode_manifest(uint32_t generation) {
    std::array<uint8_t, kManifestBytes> out{};
    std::memcpy(out.data(), kMagic, 4);
    out[4] = 1;
    put_u32(out.data() + 5, generation);
    const uint64_t h = xxh3_64(std::span<const uint8_t>(out.data(), 12));
    put_u32(out.data() + 12, static_cast<uint32_t>(h));
    return out;
}

std::optional<uint32_t> parse_manifest(std::span<const uint8_t> b) {
    if (b.size() < kManifestBytes) return std::nullopt;
    if (std::memcmp(b.data(), kMagic, 4) != 0 || b[4] != 1 || b[9] != 0 || b[10] != 0 || b[11] != 0)
        return std::nullopt;
    const uint64_t h = xxh3_64(b.subspan(0, 12));
    if (get_u32(b.data() + 12) != static_cast<uint32_t>(h)) return std::nullopt;
    return get_u32(b.data() + 5);
}

std::string generation_dir_name(uint32_t generation) { return fmt::format("v{:010}", generation); }

std::optional<uint32_t> parse_generation_name(std::string_view name) {
    if (name.size() != 11 || name[0] != 'v') return std::nullopt;
    uint64_t v = 0;
    for (std::size_t i = 1; i < 11; ++i) {
        if (name[i] < '0' || name[i] > '9') return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(name[i] - '0');
    }
    if (v > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(v);
}

Result<fs::path, RedexError> channel_dir(const fs::path& persistent_dir, std::string_view name) {
    fs::path dir = persistent_dir;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t slash = name.find('/', pos);
        const std::string_view seg = name.substr(pos, slash == std::string_view::npos ? name.npos : slash - pos);
        if (seg.empty() || seg == "." || seg == ".." || seg.find('\0') != seg.npos || seg.find('\\') != seg.npos)
            return std::unexpected(
                RedexError::channel(fmt::format("invalid channel name for a persistent directory: '{}'", name)));
        dir /= std::string(seg);
        if (slash == std::string_view::npos) break;
        pos = slash + 1;
    }
    return dir;
}

fs::path generation_dir(const fs::path& channel_dir, uint32_t generation) {
    return channel_dir / generation_dir_name(generation);
}

RedexError io_error(const platform::OsError& e) { return RedexError::io(e.to_string()); }

Result<void, RedexError> fsync_dir(const fs::path& dir) {
    platform::UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!d) return std::unexpected(io_error(platform::last_os_error("open directory")));
    if (::fsync(d.get()) != 0) return std::unexpected(io_error(platform::last_os_error("fsync directory")));
    return {};
}

Result<void, RedexError> create_dirs(const fs::path& dir) {
    // Walk down from the first missing ancestor, creating and flushing its parent each time.
    std::vector<fs::path> missing;
    fs::path p = dir;
    for (;;) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode))
                return std::unexpected(
                    RedexError::io(fmt::format("{} is not a directory (os error {})", p.string(), ENOTDIR)));
            break;
        }
        if (errno != ENOENT) return std::unexpected(io_error(platform::last_os_error("stat")));
        missing.push_back(p);
        if (!p.has_parent_path() || p.parent_path() == p) break;
        p = p.parent_path();
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
            return std::unexpected(io_error(platform::last_os_error("mkdir")));
        if (!is_real_dir(*it))
            return std::unexpected(
                RedexError::io(fmt::format("{} is not a directory (os error {})", it->string(), ENOTDIR)));
        fs::path parent = it->parent_path();
        if (parent.empty()) parent = ".";
        if (auto r = fsync_dir(parent); !r) return r;
    }
    return {};
}

Result<void, RedexError> durable_rename(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(io_error(platform::last_os_error("rename")));
    fs::path parent = to.parent_path();
    if (parent.empty()) parent = ".";
    return fsync_dir(parent);
}

Result<platform::UniqueFd, RedexError> open_data_file(const fs::path& path, bool create, bool append) {
    int flags = append ? (O_RDWR | O_APPEND) : O_RDWR;
    if (create) flags |= O_CREAT;
    auto fd = platform::open_regular_checked(path, flags, 0600, "open");
    if (!fd) return std::unexpected(io_error(fd.error()));
    // The checked open sets O_NONBLOCK against FIFOs; a regular file ignores it, but clear it all
    // the same so the descriptor behaves as an ordinary one.
    const int fl = ::fcntl(fd->get(), F_GETFL);
    if (fl >= 0) ::fcntl(fd->get(), F_SETFL, fl & ~O_NONBLOCK);
    return std::move(*fd);
}

Result<GenFile, RedexError> open_gen_file(const fs::path& path, bool create) {
    GenFile out;
    struct stat st {};
    auto fd = platform::open_regular_checked(path, O_RDWR | O_APPEND, 0, "open", &st);
    if (fd) {
        out.existed = true;
    } else if (fd.error().code == ENOENT) {
        if (!create) return out;
        fd = platform::open_regular_checked(path, O_RDWR | O_APPEND | O_CREAT, 0600, "open", &st);
    }
    if (!fd) return std::unexpected(io_error(fd.error()));
    // The checked open set O_NONBLOCK against FIFOs: O_APPEND is the only status flag to keep.
    if (::fcntl(fd->get(), F_SETFL, O_APPEND) != 0) return std::unexpected(io_error(platform::last_os_error("fcntl")));
    out.size = static_cast<uint64_t>(st.st_size);
    out.fd = std::move(*fd);
    return out;
}

Result<void, RedexError> write_whole_file(const fs::path& path, std::span<const uint8_t> bytes) {
    auto fd = open_data_file(path, true, false);
    if (!fd) return std::unexpected(fd.error());
    if (auto r = platform::seam_ftruncate(fd->get(), 0); !r) return std::unexpected(io_error(r.error()));
    if (auto r = platform::seam_write_all(fd->get(), bytes); !r) return std::unexpected(io_error(r.error()));
    if (auto r = platform::seam_fdatasync(fd->get()); !r) return std::unexpected(io_error(r.error()));
    return {};
}

Result<std::optional<std::vector<uint8_t>>, RedexError> read_whole_file(const fs::path& path) {
    auto fd = platform::open_regular_checked(path, O_RDONLY, 0, "open");
    if (!fd) {
        if (fd.error().code == ENOENT) return std::optional<std::vector<uint8_t>>{};
        return std::unexpected(io_error(fd.error()));
    }
    const int fl = ::fcntl(fd->get(), F_GETFL);
    if (fl >= 0) ::fcntl(fd->get(), F_SETFL, fl & ~O_NONBLOCK);
    auto bytes = platform::read_all(fd->get());
    if (!bytes) return std::unexpected(io_error(bytes.error()));
    return std::optional<std::vector<uint8_t>>(std::move(*bytes));
}

Result<void, RedexError> write_manifest(const fs::path& channel_dir, uint32_t generation) {
    const fs::path tmp = channel_dir / "manifest.tmp";
    const auto bytes = encode_manifest(generation);
    // A leftover temporary (even a link planted there) is replaced, never written through.
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT)
        return std::unexpected(io_error(platform::last_os_error("unlink")));
    if (auto r = write_whole_file(tmp, bytes); !r) return r;
    return durable_rename(tmp, channel_dir / "manifest");
}

std::optional<uint32_t> read_manifest(const fs::path& channel_dir) {
    auto fd = platform::open_regular_checked(channel_dir / "manifest", O_RDONLY, 0, "open");
    if (!fd) return std::nullopt;
    // Only the first 16 bytes count. A regular file reads short only at its end, so a short read is
    // the whole file (O_NONBLOCK changes nothing for one).
    std::array<uint8_t, kManifestBytes> bytes{};
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = platform::sys::read(fd->get(), bytes.data() + got, bytes.size() - got);
        if (n <= 0) return std::nullopt;
        got += static_cast<std::size_t>(n);
    }
    return parse_manifest(bytes);
}

bool generation_is_complete(const fs::path& channel_dir, uint32_t generation) {
    return generation_state(channel_dir, generation) == GenerationState::Complete;
}

GenerationState generation_state(const fs::path& channel_dir, uint32_t generation) {
    const fs::path g = generation_dir(channel_dir, generation);
    if (!is_real_dir(g)) return GenerationState::Absent;
    if (is_plain_file(g / "idx") && is_plain_file(g / "dat")) return GenerationState::Complete;
    for (const char* name : {"idx", "dat", "ts"}) {
        struct stat st {};
        if (::lstat((g / name).c_str(), &st) != 0) continue;
        // Anything but an empty regular file (bytes, a directory, a link) is something not to lose.
        if (!S_ISREG(st.st_mode) || st.st_size > 0) return GenerationState::Broken;
    }
    return GenerationState::Empty;
}

std::string describe_generation(const fs::path& channel_dir, uint32_t generation) {
    const fs::path g = generation_dir(channel_dir, generation);
    std::vector<std::string> parts, missing, has;
    for (const char* name : {"idx", "dat", "ts"}) {
        struct stat st {};
        if (::lstat((g / name).c_str(), &st) != 0)
            missing.emplace_back(name);
        else if (!S_ISREG(st.st_mode))
            parts.push_back(fmt::format("{} is not a regular file", name));
        else
            has.push_back(fmt::format("{} ({} bytes)", name, st.st_size));
    }
    if (!missing.empty()) parts.push_back(fmt::format("no {}", fmt::join(missing, ", ")));
    if (!has.empty()) parts.push_back(fmt::format("has {}", fmt::join(has, ", ")));
    return fmt::format("{}: {}", generation_dir_name(generation), fmt::join(parts, "; "));
}

Result<std::vector<uint32_t>, RedexError> list_generations(const fs::path& channel_dir, bool* has_manifest_tmp) {
    std::vector<uint32_t> out;
    if (has_manifest_tmp) *has_manifest_tmp = false;
    DIR* d = ::opendir(channel_dir.c_str());
    if (!d) {
        if (errno == ENOENT) return out;
        return std::unexpected(io_error(platform::last_os_error("opendir")));
    }
    while (dirent* e = ::readdir(d)) {
        if (has_manifest_tmp && std::strcmp(e->d_name, "manifest.tmp") == 0) *has_manifest_tmp = true;
        auto gen = parse_generation_name(e->d_name);
        if (!gen) continue;
        // The entry's own type (a link reads as one, never as what it points to); only a file system
        // that does not report it costs an lstat.
        const bool dir = e->d_type == DT_UNKNOWN ? is_real_dir(channel_dir / e->d_name) : e->d_type == DT_DIR;
        if (dir) out.push_back(*gen);
    }
    ::closedir(d);
    std::sort(out.begin(), out.end(), std::greater<>());
    return out;
}

Result<WriterLock, RedexError> WriterLock::acquire(const fs::path& channel_dir) {
    const fs::path path = channel_dir / "LOCK";
    auto fd = platform::open_regular_checked(path, O_RDWR | O_CREAT, 0600, "open");
    if (!fd) return std::unexpected(io_error(fd.error()));
    for (;;) {
        if (platform::sys::flock(fd->get(), LOCK_EX | LOCK_NB) == 0) break;
        if (errno == EWOULDBLOCK)
            return std::unexpected(RedexError::channel(
                fmt::format("channel directory is in use by another writer: {}", channel_dir.string())));
        return std::unexpected(io_error(platform::last_os_error("flock " + path.string())));
    }
    WriterLock lock;
    lock.fd_ = std::move(*fd);
    return lock;
}

void WriterLock::release() noexcept {
    if (!fd_) return;
    (void)::flock(fd_.get(), LOCK_UN);
    fd_.reset();
}

void remove_generation_dir(const fs::path& channel_dir, uint32_t generation) {
    std::error_code ec;
    // remove_all removes a link itself, never what it points to.
    fs::remove_all(generation_dir(channel_dir, generation), ec);
}

}  // namespace qel::redex::disk
