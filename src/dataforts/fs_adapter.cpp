#include "dataforts/fs_adapter.hpp"

#include "dataforts/blocking_job.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <mutex>

#include <fmt/format.h>
#include <boost/asio/error.hpp>

#include "base/clock.hpp"
#include "crypto/blake3.hpp"
#include "platform/error.hpp"
#include "platform/fd.hpp"
#include "platform/fs.hpp"
#include "platform/sys.hpp"
#include "runtime/channel.hpp"
#include "runtime/sync.hpp"

namespace qel::dataforts {

namespace fs = std::filesystem;

struct FileSystemAdapter::Shared {
    fs::path root;
    mutable std::mutex mu;
    std::optional<fs::path> canonical_root;  // under mu
    rt::Semaphore permits{kFsAdapterPermits};
    std::atomic<bool> swept{false};
};

namespace {

constexpr const char* kFsNotSmall =
    "FileSystemAdapter operates on Small blobs only; chunked blobs are handled by the layer above";

// Shared by every adapter of the process: with the pid and the clock it makes temporary names unique.
std::atomic<uint64_t> g_temp_counter{0};

std::string io_text(int err) { return platform::os_error(err, {}).to_string(); }
BlobError io_error(int err) { return BlobError::backend(io_text(err)); }
BlobError io_error(const std::error_code& ec) { return BlobError::backend(io_text(ec.value())); }

bool is_not_found(const std::error_code& ec) { return ec == std::errc::no_such_file_or_directory; }

// `p` lies under `root`, compared component by component.
bool within(const fs::path& p, const fs::path& root) {
    auto pi = p.begin();
    for (auto ri = root.begin(); ri != root.end(); ++ri, ++pi) {
        if (ri->empty()) continue;  // the empty last component of a root written with a trailing slash
        if (pi == p.end() || *pi != *ri) return false;
    }
    return true;
}

// A path as a quoted literal: backslashes, quotes and control characters escaped.
std::string quoted(const fs::path& p) {
    std::string out = "\"";
    for (unsigned char c : p.native()) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f)
                    out += fmt::format("\\u{{{:x}}}", c);
                else
                    out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Creates `dir` and any missing parents, each new one owner-only; the directory holding each new one is
// flushed so that the new entry survives a power loss along with the files stored under it.
std::error_code create_private_dirs(const fs::path& dir) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return {};
    fs::path built;
    for (const auto& part : dir) {
        built /= part;
        if (part.empty() || part == "/") continue;
        if (::mkdir(built.c_str(), 0700) == 0) {
            fs::path parent = built.parent_path();
            if (parent.empty()) parent = ".";
            (void)platform::sync_directory(parent);
        } else if (errno != EEXIST) {
            return std::error_code(errno, std::generic_category());
        }
    }
    return {};
}

// Opens a blob for reading as open(2) does; `err` receives the system's code when that fails.
platform::UniqueFd open_blob(const fs::path& path, int& err) {
    auto opened = platform::open_read_only(path);
    if (opened) return std::move(*opened);
    err = opened.error().code;
    return {};
}

// Reads all of an open file; `size_hint` sizes the buffer.
BlobResult<std::vector<uint8_t>> read_to_end(int fd, size_t size_hint) {
    std::vector<uint8_t> out(size_hint);
    size_t have = 0;
    for (;;) {
        if (have == out.size()) out.resize(std::max<size_t>(out.size() * 2, 4096));
        const ssize_t n = platform::sys::read(fd, out.data() + have, out.size() - have);
        if (n < 0) return fail(io_error(errno));
        if (n == 0) break;
        have += static_cast<size_t>(n);
    }
    out.resize(have);
    return out;
}

bool process_is_gone(uint64_t pid) {
    if (pid == 0 || pid > static_cast<uint64_t>(INT32_MAX)) return false;
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Removes the temporary files of processes that no longer run (a store killed between create and
// rename); files of live processes, this one included, may belong to stores in progress and stay.
void sweep_dead_temp_files(const fs::path& root) {
    std::error_code ec;
    for (fs::directory_iterator shard(root, ec), end; !ec && shard != end; shard.increment(ec)) {
        const std::string name = shard->path().filename().native();
        if (name.size() != 2 || !std::isxdigit(static_cast<unsigned char>(name[0])) ||
            !std::isxdigit(static_cast<unsigned char>(name[1])))
            continue;
        std::error_code ec2;
        for (fs::directory_iterator f(shard->path(), ec2), fend; !ec2 && f != fend; f.increment(ec2)) {
            auto t = parse_temp_file_name(f->path().filename().native());
            if (t && process_is_gone(t->pid)) (void)::unlink(f->path().c_str());
        }
    }
}

BlobResult<std::optional<fs::path>> canonical_root_of(FileSystemAdapter::Shared& st) {
    {
        std::lock_guard lock(st.mu);
        if (st.canonical_root) return st.canonical_root;
    }
    std::error_code ec;
    fs::path c = fs::canonical(st.root, ec);
    if (ec) {
        if (is_not_found(ec)) return std::optional<fs::path>();
        return fail(io_error(ec));
    }
    std::lock_guard lock(st.mu);
    st.canonical_root = c;
    return std::optional<fs::path>(std::move(c));
}

BlobResult<std::optional<fs::path>> resolve_in(FileSystemAdapter::Shared& st, const fs::path& path) {
    std::error_code ec;
    fs::path c = fs::canonical(path, ec);
    if (ec) {
        if (is_not_found(ec)) return std::optional<fs::path>();
        return fail(io_error(ec));
    }
    auto root = canonical_root_of(st);
    if (!root) return fail(root.error());
    if (!*root) return std::optional<fs::path>();
    if (!within(c, **root)) return fail(BlobError::backend("fs adapter: resolved blob path escapes adapter root"));
    return std::optional<fs::path>(std::move(c));
}

BlobResult<void> store_job(FileSystemAdapter::Shared& st, const fs::path& path, const Bytes& data,
                           const Hash& expected) {
    const Hash actual = crypto::blake3_hash(data.span());
    if (actual != expected) return fail(BlobError::hash_mismatch(expected, actual));

    const fs::path shard_dir = path.parent_path();
    if (auto ec = create_private_dirs(shard_dir)) return fail(io_error(ec));
    std::error_code ec;
    const fs::path shard = fs::canonical(shard_dir, ec);
    if (ec) return fail(io_error(ec));
    auto root = canonical_root_of(st);
    if (!root) return fail(root.error());
    if (!*root) return fail(BlobError::backend("fs adapter: root vanished between create + canonicalize"));
    if (!within(shard, **root))
        return fail(BlobError::backend(
            fmt::format("fs adapter: shard dir escapes root (parent={} root={})", quoted(shard), quoted(**root))));
    if (!st.swept.exchange(true)) sweep_dead_temp_files(**root);

    // The checked (canonical) shard directory is used from here on, so a link swapped in after the
    // check cannot redirect the write.
    const std::string hex = path.filename().native();
    const fs::path final_path = shard / hex;
    const fs::path temp =
        shard / format_temp_file_name({hex, static_cast<uint64_t>(::getpid()), g_temp_counter.fetch_add(1), wall_ns()});
    // The sweeper recognises the temporary's name; the mode is what open(2) makes of 0600 under the umask.
    auto replaced = platform::replace_file(final_path, data,
                                           {.mode = 0600,
                                            .exact_mode = false,
                                            .dir_sync = platform::DirSync::BestEffort,
                                            .temp_name = temp.filename().native()});
    if (!replaced && replaced.error().step != platform::ReplaceStep::Rename) {
        const platform::OsError& e = replaced.error().os;
        if (!e.from_system) return fail(BlobError::backend(e.message));
        return fail(io_error(e.code));
    }
    if (!replaced) {
        const int rename_err = replaced.error().os.code;
        int open_err = 0;
        platform::UniqueFd f = open_blob(final_path, open_err);
        BlobResult<std::vector<uint8_t>> existing =
            f ? read_to_end(f.get(), 0) : BlobResult<std::vector<uint8_t>>(fail(io_error(open_err)));
        if (!existing) {
            if (open_err == ENOENT) return fail(io_error(rename_err));
            return fail(existing.error());
        }
        if (crypto::blake3_hash(*existing) != expected)
            return fail(BlobError::backend(fmt::format(
                "fs adapter: canonical path exists with mismatched content (rename err: {})", io_text(rename_err))));
    }
    return {};
}

BlobResult<Bytes> fetch_job(FileSystemAdapter::Shared& st, const fs::path& path, const std::string& shown) {
    auto at = resolve_in(st, path);
    if (!at) return fail(at.error());
    if (!*at) return fail(BlobError::not_found(shown));
    int open_err = 0;
    platform::UniqueFd f = open_blob(**at, open_err);
    if (!f) return fail(open_err == ENOENT ? BlobError::not_found(shown) : io_error(open_err));
    struct stat sb {};
    const size_t hint = ::fstat(f.get(), &sb) == 0 && sb.st_size > 0 ? static_cast<size_t>(sb.st_size) : 0;
    auto bytes = read_to_end(f.get(), hint);
    if (!bytes) return fail(bytes.error());
    return Bytes(std::move(*bytes));
}

BlobResult<Bytes> fetch_range_job(FileSystemAdapter::Shared& st, const fs::path& path, const std::string& shown,
                                  uint64_t start, uint64_t end) {
    auto at = resolve_in(st, path);
    if (!at) return fail(at.error());
    if (!*at) return fail(BlobError::not_found(shown));
    int open_err = 0;
    platform::UniqueFd f = open_blob(**at, open_err);
    if (!f) return fail(open_err == ENOENT ? BlobError::not_found(shown) : io_error(open_err));
    struct stat sb {};
    if (::fstat(f.get(), &sb) != 0) return fail(io_error(errno));
    // A range past the end cannot be filled: refused before a buffer of its length is allocated.
    if (S_ISREG(sb.st_mode) && end > static_cast<uint64_t>(sb.st_size))
        return fail(BlobError::backend("failed to fill whole buffer"));
    std::vector<uint8_t> out(end - start);
    size_t have = 0;
    while (have < out.size()) {
        const ssize_t n =
            platform::sys::pread(f.get(), out.data() + have, out.size() - have, static_cast<off_t>(start + have));
        if (n < 0) return fail(io_error(errno));
        if (n == 0) return fail(BlobError::backend("failed to fill whole buffer"));
        have += static_cast<size_t>(n);
    }
    return Bytes(std::move(out));
}

BlobResult<bool> exists_job(FileSystemAdapter::Shared& st, const fs::path& path) {
    auto at = resolve_in(st, path);
    if (!at) return fail(at.error());
    if (!*at) return false;
    struct stat sb {};
    if (::stat((*at)->c_str(), &sb) != 0) return false;
    return S_ISREG(sb.st_mode);
}

BlobResult<void> delete_job(FileSystemAdapter::Shared& st, const fs::path& path) {
    // Checked like a read, so that a shard directory linked elsewhere cannot make this remove a file
    // outside the root.
    auto at = resolve_in(st, path);
    if (!at) return fail(at.error());
    if (!*at) return {};
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(io_error(errno));
    return {};
}

BlobResult<BlobStat> stat_job(FileSystemAdapter::Shared& st, const fs::path& path, const std::string& shown,
                              uint64_t declared) {
    auto at = resolve_in(st, path);
    if (!at) return fail(at.error());
    if (!*at) return fail(BlobError::not_found(shown));
    struct stat sb {};
    if (::stat((*at)->c_str(), &sb) != 0) return fail(errno == ENOENT ? BlobError::not_found(shown) : io_error(errno));
    BlobStat out;
    if (sb.st_mtim.tv_sec >= 0)
        out.modified_ms =
            static_cast<uint64_t>(sb.st_mtim.tv_sec) * 1000 + static_cast<uint64_t>(sb.st_mtim.tv_nsec) / 1000000;
    out.size = std::max<uint64_t>(declared, static_cast<uint64_t>(sb.st_size));
    return out;
}

template <class T, class F>
rt::Task<BlobResult<T>> run_job(F job) {
    return detail::run_blocking_job<T>(std::move(job), "join error: ");
}

BlobError semaphore_closed() { return BlobError::backend("adapter concurrency semaphore closed"); }

// Sends the stream's last item when the reader never got to run (a runtime refusing the job).
struct ReaderStart {
    rt::mpsc::Sender<StreamItem> tx;
    bool ran = false;
    explicit ReaderStart(rt::mpsc::Sender<StreamItem> t) : tx(std::move(t)) {}
    ReaderStart(ReaderStart&& o) noexcept : tx(std::move(o.tx)), ran(std::exchange(o.ran, true)) {}
    ~ReaderStart() {
        if (!ran) (void)tx.try_send(fail(BlobError::backend("join error: runtime shut down")));
    }
};

void stream_reader(FileSystemAdapter::Shared& st, const fs::path& path, const std::string& shown,
                   const rt::mpsc::Sender<StreamItem>& tx) {
    auto at = resolve_in(st, path);
    if (!at) {
        (void)tx.blocking_send(fail(at.error()));
        return;
    }
    if (!*at) {
        (void)tx.blocking_send(fail(BlobError::not_found(shown)));
        return;
    }
    int open_err = 0;
    platform::UniqueFd f = open_blob(**at, open_err);
    if (!f) {
        (void)tx.blocking_send(fail(open_err == ENOENT ? BlobError::not_found(shown) : io_error(open_err)));
        return;
    }
    std::vector<uint8_t> buf(kFsStreamChunkBytes);
    for (;;) {
        const ssize_t n = platform::sys::read(f.get(), buf.data(), buf.size());
        if (n < 0) {
            (void)tx.blocking_send(fail(io_error(errno)));
            return;
        }
        if (n == 0) return;
        // A dropped stream closes the channel: the reader stops here.
        if (!tx.blocking_send(Bytes::copy_from(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n))))) return;
    }
}

}  // namespace

std::string display_uri(std::string_view uri) {
    constexpr size_t kMax = 256;
    const bool cut = uri.size() > kMax;
    size_t n = uri.size();
    if (cut) {
        n = kMax;
        while (n > 0 && (static_cast<unsigned char>(uri[n]) & 0xC0) == 0x80) --n;
    }
    std::string out;
    out.reserve(n + 8);
    for (size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(uri[i]);
        if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\x{:02X}", c);
        } else if (c == 0xC2 && i + 1 < n && static_cast<unsigned char>(uri[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(uri[i + 1]) <= 0x9F) {
            // U+0080..U+009F, the C1 controls, in UTF-8.
            out += fmt::format("\\x{:02X}", static_cast<unsigned char>(uri[i + 1]));
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    if (cut) out += "\u2026";
    return out;
}

std::string format_temp_file_name(const TempFileName& t) {
    return fmt::format("{}.{}-{}-{}.tmp", t.hex, t.pid, t.counter, t.nanos);
}

std::optional<TempFileName> parse_temp_file_name(std::string_view name) {
    if (name.size() < 64 + 1 + 5 + 4 || !name.ends_with(".tmp") || name[64] != '.') return std::nullopt;
    TempFileName t;
    for (char c : name.substr(0, 64))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    t.hex = std::string(name.substr(0, 64));
    std::string_view rest = name.substr(65, name.size() - 65 - 4);
    uint64_t* fields[3] = {&t.pid, &t.counter, &t.nanos};
    for (int i = 0; i < 3; ++i) {
        const char* b = rest.data();
        const char* e = rest.data() + rest.size();
        if (b == e || *b < '0' || *b > '9') return std::nullopt;
        auto [p, ec] = std::from_chars(b, e, *fields[i]);
        if (ec != std::errc()) return std::nullopt;
        rest.remove_prefix(static_cast<size_t>(p - b));
        if (i < 2) {
            if (rest.empty() || rest.front() != '-') return std::nullopt;
            rest.remove_prefix(1);
        }
    }
    if (!rest.empty()) return std::nullopt;
    return t;
}

FileSystemAdapter::FileSystemAdapter(std::string id, fs::path root)
    : id_(std::move(id)), shared_(std::make_shared<Shared>()) {
    shared_->root = std::move(root);
}

const fs::path& FileSystemAdapter::root() const noexcept { return shared_->root; }

fs::path FileSystemAdapter::blob_path(const BlobRef& ref) const {
    const std::string hex = hash_hex(ref.hash);
    return shared_->root / hex.substr(0, 2) / hex;
}

BlobResult<std::optional<fs::path>> FileSystemAdapter::resolve_within_root(const fs::path& path) const {
    return resolve_in(*shared_, path);
}

BlobResult<std::optional<fs::path>> FileSystemAdapter::canonical_root() const { return canonical_root_of(*shared_); }

uint64_t FileSystemAdapter::available_permits() const { return shared_->permits.available_permits(); }

rt::Task<BlobResult<void>> FileSystemAdapter::store(BlobRef ref, Bytes data) {
    if (!ref.is_small()) co_return fail(BlobError::backend(kFsNotSmall));
    fs::path path = blob_path(ref);
    auto permit = co_await shared_->permits.acquire();
    if (!permit) co_return fail(semaphore_closed());
    // Named locals throughout (see the g++ 12 note in runtime/runtime.hpp).
    Bytes payload = std::move(data);
    const Hash expected = ref.hash;
    // The job and its task as named locals (see the g++ 12 note in runtime/runtime.hpp).
    auto job = [st = shared_, path = std::move(path), payload = std::move(payload), expected,
                p = std::move(*permit)]() mutable {
        auto r = store_job(*st, path, payload, expected);
        p = rt::SemaphorePermit();
        return r;
    };
    auto task = run_job<void>(std::move(job));
    co_return co_await std::move(task);
}

rt::Task<BlobResult<Bytes>> FileSystemAdapter::fetch(BlobRef ref) {
    if (!ref.is_small()) co_return fail(BlobError::backend(kFsNotSmall));
    fs::path path = blob_path(ref);
    std::string shown = display_uri(ref.uri);
    auto permit = co_await shared_->permits.acquire();
    if (!permit) co_return fail(semaphore_closed());
    auto job = [st = shared_, path = std::move(path), shown = std::move(shown), p = std::move(*permit)]() mutable {
        auto r = fetch_job(*st, path, shown);
        p = rt::SemaphorePermit();
        return r;
    };
    auto task = run_job<Bytes>(std::move(job));
    co_return co_await std::move(task);
}

rt::Task<BlobResult<Bytes>> FileSystemAdapter::fetch_range(BlobRef ref, uint64_t start, uint64_t end) {
    // The range checks come first and apply to every kind of reference.
    if (end < start) co_return fail(BlobError::backend(fmt::format("range.start ({}) > range.end ({})", start, end)));
    if (end == start) co_return Bytes();
    if (!ref.is_small()) co_return fail(BlobError::backend(kFsNotSmall));
    fs::path path = blob_path(ref);
    std::string shown = display_uri(ref.uri);
    auto permit = co_await shared_->permits.acquire();
    if (!permit) co_return fail(semaphore_closed());
    const uint64_t from = start, to = end;
    auto job =
        [st = shared_, path = std::move(path), shown = std::move(shown), from, to, p = std::move(*permit)]() mutable {
        auto r = fetch_range_job(*st, path, shown, from, to);
        p = rt::SemaphorePermit();
        return r;
    };
    auto task = run_job<Bytes>(std::move(job));
    co_return co_await std::move(task);
}

rt::Task<BlobResult<bool>> FileSystemAdapter::exists(BlobRef ref) {
    if (!ref.is_small()) co_return fail(BlobError::backend(kFsNotSmall));
    fs::path path = blob_path(ref);
    auto permit = co_await shared_->permits.acquire();
    if (!permit) co_return fail(semaphore_closed());
    auto job = [st = shared_, path = std::move(path), p = std::move(*permit)]() mutable {
        auto r = exists_job(*st, path);
        p = rt::SemaphorePermit();
        return r;
    };
    auto task = run_job<bool>(std::move(job));
    co_return co_await std::move(task);
}

rt::Task<BlobResult<std::unique_ptr<BlobStream>>> FileSystemAdapter::fetch_stream(BlobRef ref) {
    if (!ref.is_small()) co_return fail(BlobError::backend(kFsNotSmall));
    fs::path path = blob_path(ref);
    std::string shown = display_uri(ref.uri);
    auto permit = co_await shared_->permits.acquire();
    if (!permit) co_return fail(semaphore_closed());
    auto rt = rt::RuntimeHandle::current();
    if (!rt) co_return fail(BlobError::backend("join error: no runtime drives this operation"));
    auto channel = rt::mpsc::channel<StreamItem>(kFsStreamChannelItems);
    // Started and left to run: the stream ends when the reader has finished and the channel is empty,
    // and the reader keeps its permit for as long as the consumer reads.
    auto reader = [st = shared_, path = std::move(path), shown = std::move(shown),
                   start = ReaderStart(std::move(channel.first)), p = std::move(*permit)]() mutable {
        start.ran = true;
        try {
            stream_reader(*st, path, shown, start.tx);
        } catch (const std::exception& e) {
            (void)start.tx.try_send(fail(BlobError::backend(std::string("join error: ") + e.what())));
        }
        p = rt::SemaphorePermit();
    };
    (void)rt::spawn_blocking(*rt, std::move(reader));
    co_return std::unique_ptr<BlobStream>(std::make_unique<ChannelStream>(std::move(channel.second)));
}

rt::Task<BlobResult<void>> FileSystemAdapter::delete_blob(BlobRef ref) {
    if (!ref.is_small()) co_return fail(BlobError::backend(kFsNotSmall));
    fs::path path = blob_path(ref);
    auto permit = co_await shared_->permits.acquire();
    if (!permit) co_return fail(semaphore_closed());
    auto job = [st = shared_, path = std::move(path), p = std::move(*permit)]() mutable {
        auto r = delete_job(*st, path);
        p = rt::SemaphorePermit();
        return r;
    };
    auto task = run_job<void>(std::move(job));
    co_return co_await std::move(task);
}

rt::Task<BlobResult<BlobStat>> FileSystemAdapter::stat(BlobRef ref) {
    if (!ref.is_small()) co_return fail(BlobError::backend(kFsNotSmall));
    fs::path path = blob_path(ref);
    std::string shown = display_uri(ref.uri);
    const uint64_t declared = ref.size;
    auto permit = co_await shared_->permits.acquire();
    if (!permit) co_return fail(semaphore_closed());
    auto job =
        [st = shared_, path = std::move(path), shown = std::move(shown), declared, p = std::move(*permit)]() mutable {
        auto r = stat_job(*st, path, shown, declared);
        p = rt::SemaphorePermit();
        return r;
    };
    auto task = run_job<BlobStat>(std::move(job));
    co_return co_await std::move(task);
}

}  // namespace qel::dataforts
