#include "payments/billing/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_set>

#include <fmt/format.h>

#include "payments/store/store.hpp"
#include "platform/fault_seam.hpp"
#include "platform/fs.hpp"
#include "platform/sys.hpp"

namespace qel::payments::billing {

namespace fs = std::filesystem;

std::string BillingLogError::to_string() const {
    if (kind == Kind::Io) return fmt::format("billing log I/O error at {}: {}", path, detail);
    return fmt::format("billing log at {} holds an invalid record (line {}): {}", path, line, detail);
}

namespace {

// The largest log read whole (a billing line is about 0.9 KB, so over a million calls): the record is
// never trimmed, but a read of it must still end, so a file past this (or a FIFO or device planted at
// the path) is an I/O error naming the log instead of an unbounded allocation.
constexpr std::size_t kMaxBillingLogBytes = std::size_t{1} << 30;

// Opens the log for appending (and reading its tail): created new (owner-only, then the folder fsynced so the new entry
// is durable), or an existing regular file, never through a link.
Result<platform::UniqueFd, BillingLogError> open_log(const fs::path& path) {
    const std::string shown = path.string();
    const std::string op = "open " + shown;
    auto created = platform::open_regular_checked(path, O_RDWR | O_APPEND | O_CREAT | O_EXCL, 0600, op);
    if (created) {
        if (auto m = platform::restrict_open_to_owner(created->get(), false); !m)
            return std::unexpected(BillingLogError::io(shown, m.error().to_string()));
        // The new name must survive a crash as the first line does: flush the folder's entries.
        const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
        auto dir_fd = platform::open_read_only(dir);
        if (!dir_fd) return std::unexpected(BillingLogError::io(shown, dir_fd.error().to_string()));
        if (auto s = platform::seam_fdatasync(dir_fd->get()); !s)
            return std::unexpected(BillingLogError::io(shown, s.error().to_string()));
        return std::move(*created);
    }
    const int code = created.error().code;
    if (code != EEXIST) {
        if (code == ELOOP || code == EISDIR || code == EINVAL)
            return std::unexpected(BillingLogError::io(
                shown,
                fmt::format("{} is not a regular file; refusing to append bearer-adjacent records through it", shown)));
        return std::unexpected(BillingLogError::io(shown, created.error().to_string()));
    }
    auto opened = platform::open_regular_checked(path, O_RDWR | O_APPEND, 0, op);
    if (!opened) {
        const int c = opened.error().code;
        if (c == ELOOP || c == EISDIR || c == EINVAL)
            return std::unexpected(BillingLogError::io(
                shown,
                fmt::format("{} is not a regular file; refusing to append bearer-adjacent records through it", shown)));
        return std::unexpected(BillingLogError::io(shown, opened.error().to_string()));
    }
    if (auto m = platform::restrict_open_to_owner(opened->get(), false); !m)
        return std::unexpected(BillingLogError::io(shown, m.error().to_string()));
    return std::move(*opened);
}

// A log that does not end with a line feed ends with an append its writer never finished: a process
// killed inside its write (a write that crosses a page of the file can stop between pages). Every
// append holds the store lock, so nobody is still writing it, and it was never acknowledged (its sync
// had not run). Cut back to the last whole line, or the next line would be glued to the fragment and the
// log would hold a record nobody can read.
Result<void, BillingLogError> drop_unfinished_tail(int fd, const std::string& shown) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return std::unexpected(BillingLogError::io(shown, fmt::format("stat {}: {}", shown, std::strerror(errno))));
    const auto end = static_cast<off_t>(st.st_size);
    char buf[4096];
    for (off_t at = end; at > 0;) {
        const auto len = static_cast<std::size_t>(std::min<off_t>(at, static_cast<off_t>(sizeof buf)));
        const off_t from = at - static_cast<off_t>(len);
        const ssize_t n = platform::sys::pread(fd, buf, len, from);
        if (n != static_cast<ssize_t>(len))
            return std::unexpected(BillingLogError::io(
                shown, fmt::format("read {}: {}", shown, n < 0 ? std::strerror(errno) : "short read")));
        if (at == end && buf[len - 1] == '\n') return {};
        for (std::size_t i = len; i > 0; --i) {
            if (buf[i - 1] == '\n') {
                if (auto t = platform::seam_ftruncate(fd, static_cast<uint64_t>(from) + i); !t)
                    return std::unexpected(BillingLogError::io(shown, t.error().to_string()));
                return {};
            }
        }
        at = from;
    }
    if (end == 0) return {};
    if (auto t = platform::seam_ftruncate(fd, 0); !t)
        return std::unexpected(BillingLogError::io(shown, t.error().to_string()));
    return {};
}

}  // namespace

Result<void, BillingLogError> BillingLog::append_line_locked(const std::string& line) {
    const std::string shown = path_.string();
    if (const fs::path parent = path_.parent_path(); !parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec)
            return std::unexpected(
                BillingLogError::io(shown, fmt::format("{} (os error {})", ec.message(), ec.value())));
    }
    std::lock_guard hold(mutex_);
    if (!fd_) {
        auto fd = open_log(path_);
        if (!fd) return std::unexpected(std::move(fd.error()));
        fd_ = std::move(*fd);
    }
    if (auto t = drop_unfinished_tail(fd_.get(), shown); !t) return t;
    const auto bytes = std::span(reinterpret_cast<const uint8_t*>(line.data()), line.size());
    if (auto w = platform::seam_write_all(fd_.get(), bytes); !w)
        return std::unexpected(BillingLogError::io(shown, w.error().to_string()));
    if (auto s = platform::seam_fdatasync(fd_.get()); !s)
        return std::unexpected(BillingLogError::io(shown, s.error().to_string()));
    return {};
}

namespace {

Result<std::string, BillingLogError> line_of(const fs::path& path, const BillingEvent& event) {
    auto text = event.to_canonical_json();
    if (!text) return std::unexpected(BillingLogError::invalid(path.string(), 0, text.error().to_string()));
    std::string line = std::move(*text);
    line.push_back('\n');
    return line;
}

// The first valid event of `text` whose billing id is `id`: only the lines that hold the id's text are
// read as events (a piece of a line, where `text` starts inside one, never verifies).
std::optional<BillingEvent> first_event_with_id(std::string_view all, std::string_view id) {
    if (id.empty()) return std::nullopt;
    for (std::size_t hit = all.find(id); hit != std::string_view::npos;) {
        const std::size_t start = all.rfind('\n', hit);
        const std::size_t begin = start == std::string_view::npos ? 0 : start + 1;
        const std::size_t nl = all.find('\n', hit);
        const std::size_t end = nl == std::string_view::npos ? all.size() : nl;
        auto e = BillingEvent::parse_verified(all.substr(begin, end - begin));
        if (e && e->billing_event_id == id) return std::move(*e);
        if (end >= all.size()) break;
        hit = all.find(id, end + 1);
    }
    return std::nullopt;
}

// The log's bytes from `from` to its end (nothing when it does not exist).
Result<std::string, BillingLogError> read_from(const fs::path& path, uint64_t from) {
    auto bytes = platform::read_state_file_from(path, from, kMaxBillingLogBytes);
    if (!bytes) {
        if (bytes.error().code == ENOENT || bytes.error().code == ENOTDIR) return std::string();
        return std::unexpected(BillingLogError::io(path.string(), bytes.error().describe()));
    }
    return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

}  // namespace

uint64_t BillingLog::size_now(const fs::path& path) noexcept {
    std::error_code ec;
    const auto n = fs::file_size(path, ec);
    return ec ? 0 : static_cast<uint64_t>(n);
}

Result<bool, BillingLogError> BillingLog::append_locked(const std::string& line, const std::string& billing_event_id,
                                                        std::optional<uint64_t> unless_logged_from) {
    if (unless_logged_from) {
        auto tail = read_from(path_, *unless_logged_from);
        if (!tail) return std::unexpected(std::move(tail.error()));
        if (first_event_with_id(*tail, billing_event_id)) return false;
    }
    if (auto a = append_line_locked(line); !a) return std::unexpected(std::move(a.error()));
    return true;
}

rt::Task<Result<bool, BillingLogError>> BillingLog::append_with(rt::RuntimeHandle rt, const BillingEvent& event,
                                                                std::optional<uint64_t> unless_logged_from) {
    auto line = line_of(path_, event);
    if (!line) co_return std::unexpected(std::move(line.error()));
    // Uncontended, the lock is taken and the line written in one job on the blocking pool (the job
    // keeps the lock until the line is down); a held lock is waited for on the timer.
    auto shared_line = std::make_shared<const std::string>(std::move(*line));
    auto id = std::make_shared<const std::string>(event.billing_event_id);
    using R = Result<bool, BillingLogError>;
    auto first = [this, shared_line, id, unless_logged_from]() -> std::optional<R> {
        auto got = StoreLock::try_acquire_now(path_);
        if (!got) return R(std::unexpected(BillingLogError::io(path_.string(), got.error().to_string())));
        if (!*got) return std::nullopt;
        return append_locked(*shared_line, *id, unless_logged_from);
    };
    auto done = co_await rt::spawn_blocking(rt, std::move(first));
    if (done) co_return std::move(*done);
    auto lock = co_await StoreLock::acquire(rt, path_);
    if (!lock) co_return std::unexpected(BillingLogError::io(path_.string(), lock.error().to_string()));
    auto job = [this, shared_line, id, unless_logged_from] {
        return append_locked(*shared_line, *id, unless_logged_from);
    };
    auto r = co_await rt::spawn_blocking(rt, std::move(job));
    co_return r;  // the mutex is released inside the job, the store lock with this frame
}

rt::Task<Result<void, BillingLogError>> BillingLog::append(rt::RuntimeHandle rt, const BillingEvent& event) {
    auto r = co_await append_with(std::move(rt), event, std::nullopt);
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return Result<void, BillingLogError>{};
}

rt::Task<Result<bool, BillingLogError>> BillingLog::append_once(rt::RuntimeHandle rt, const BillingEvent& event,
                                                                uint64_t from) {
    return append_with(std::move(rt), event, from);
}

namespace {

Result<std::optional<std::string>, BillingLogError> read_log_text(const fs::path& path) {
    auto bytes = platform::read_state_file(path, kMaxBillingLogBytes);
    if (!bytes) {
        if (bytes.error().code == ENOENT || bytes.error().code == ENOTDIR) return std::optional<std::string>();
        return std::unexpected(BillingLogError::io(path.string(), bytes.error().to_string()));
    }
    return std::optional<std::string>(std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

}  // namespace

Result<std::optional<BillingEvent>, BillingLogError> BillingLog::find_event_now(const fs::path& path,
                                                                                std::string_view billing_event_id) {
    auto text = read_log_text(path);
    if (!text) return std::unexpected(std::move(text.error()));
    if (!*text) return std::optional<BillingEvent>();
    return first_event_with_id(**text, billing_event_id);
}

Result<std::vector<BillingEvent>, BillingLogError> BillingLog::read_events_now(const fs::path& path) {
    const std::string shown = path.string();
    auto read = read_log_text(path);
    if (!read) return std::unexpected(std::move(read.error()));
    if (!*read) return std::vector<BillingEvent>{};
    // A last line without its line feed is an append still being written (or one a crash cut short):
    // it is left for the writer to finish, never read and never an error.
    std::string_view text = **read;
    text = text.substr(0, text.rfind('\n') == std::string_view::npos ? 0 : text.rfind('\n') + 1);
    std::vector<BillingEvent> events;
    uint64_t line_no = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t nl = text.find('\n', at);
        const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
        ++line_no;
        const std::string_view line = text.substr(at, end - at);
        at = nl == std::string_view::npos ? text.size() : nl + 1;
        if (line.empty()) continue;
        auto e = BillingEvent::parse_verified(line);
        if (!e) return std::unexpected(BillingLogError::invalid(shown, line_no, e.error().to_string()));
        events.push_back(std::move(*e));
    }
    std::unordered_set<std::string> seen;
    std::vector<BillingEvent> out;
    out.reserve(events.size());
    for (auto& e : events) {
        if (seen.insert(e.billing_event_id).second) out.push_back(std::move(e));
    }
    return out;
}

rt::Task<Result<std::vector<BillingEvent>, BillingLogError>> BillingLog::read_events(rt::RuntimeHandle rt,
                                                                                     fs::path path) {
    auto job = [path = std::move(path)] { return read_events_now(path); };
    auto r = co_await rt::spawn_blocking(rt, std::move(job));
    co_return r;
}

rt::Task<Result<std::vector<std::string>, BillingLogError>> BillingLog::read_event_texts(rt::RuntimeHandle rt,
                                                                                         fs::path path) {
    auto job = [path = std::move(path)]() -> Result<std::vector<std::string>, BillingLogError> {
        auto events = read_events_now(path);
        if (!events) return std::unexpected(std::move(events.error()));
        std::vector<std::string> out;
        out.reserve(events->size());
        for (const auto& e : *events) out.push_back(e.to_declared_json());
        return out;
    };
    auto r = co_await rt::spawn_blocking(rt, std::move(job));
    co_return r;
}

}  // namespace qel::payments::billing
