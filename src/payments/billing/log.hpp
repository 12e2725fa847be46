#pragma once
// The billing log: an append-only JSON Lines file of the provider's billing events, one canonical
// event per line, oldest first. It only grows; nothing rewrites, truncates or rotates it.
//
// Append: the line is formed first (an event that does not canonicalize is refused before anything is
// locked), then the log's store lock (`<log>.lock`, the stores' polled lock) is taken, and under an
// in-process mutex the file is opened once and kept: created new with O_EXCL | O_NOFOLLOW and mode
// 0600, after which its folder is fsynced so that the new name survives a crash; or, when it exists,
// opened without following a link, refused unless it is a regular file, and narrowed to 0600. The
// line is written whole and fdatasynced before the append returns. An append "once" first looks, under
// the same lock, at the lines from a given byte on for the event's billing id and writes nothing when
// one holds it: a publication that another attempt (or this one, before a crash) already made.
//
// Read: the whole file without the lock; a missing file is an empty log; lines split at every line
// feed, empty ones skipped but counted; a last line without its line feed is an append not finished
// yet and is not read (never an error); every line must be a valid, correctly derived, correctly
// signed event; later repeats of a billing id are dropped. The one reader of the log, the faces' too.
//
// Find: the first valid event with a given billing id, reading as events only the lines that hold the
// id's text (a payment resumed after a crash asks whether its event was already written).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "payments/billing/event.hpp"
#include "platform/fd.hpp"
#include "runtime/runtime.hpp"

namespace qel::payments::billing {

struct BillingLogError {
    enum class Kind : uint8_t { Io, InvalidRecord };
    Kind kind = Kind::Io;
    std::string path;
    uint64_t line = 0;
    std::string detail;

    static BillingLogError io(std::string path, std::string detail) {
        return {Kind::Io, std::move(path), 0, std::move(detail)};
    }
    static BillingLogError invalid(std::string path, uint64_t line, std::string detail) {
        return {Kind::InvalidRecord, std::move(path), line, std::move(detail)};
    }
    // "billing log I/O error at {path}: {detail}" /
    // "billing log at {path} holds an invalid record (line {line}): {detail}"
    std::string to_string() const;
    friend bool operator==(const BillingLogError&, const BillingLogError&) = default;
};

class BillingLog {
public:
    explicit BillingLog(std::filesystem::path path) : path_(std::move(path)) {}

    const std::filesystem::path& path() const noexcept { return path_; }

    rt::Task<Result<void, BillingLogError>> append(rt::RuntimeHandle rt, const BillingEvent& event);
    // Appends the event unless a line that begins at byte `from` or later already holds its billing id;
    // the look and the append are one step under the log's lock, so that concurrent publications of one
    // event write one line. True when this call wrote it.
    rt::Task<Result<bool, BillingLogError>> append_once(rt::RuntimeHandle rt, const BillingEvent& event, uint64_t from);
    // The log's size now (0 when it is missing): every line appended from now on begins at or after it.
    static uint64_t size_now(const std::filesystem::path& path) noexcept;
    // The first valid event of the log whose billing id is `billing_event_id`, if any. Only lines that
    // hold the id's text are read as events.
    static Result<std::optional<BillingEvent>, BillingLogError> find_event_now(const std::filesystem::path& path,
                                                                               std::string_view billing_event_id);
    // The events in file order without repeats.
    static rt::Task<Result<std::vector<BillingEvent>, BillingLogError>> read_events(rt::RuntimeHandle rt,
                                                                                    std::filesystem::path path);
    static Result<std::vector<BillingEvent>, BillingLogError> read_events_now(const std::filesystem::path& path);
    // The same events, each as its declared JSON text (read and written on the blocking pool).
    static rt::Task<Result<std::vector<std::string>, BillingLogError>> read_event_texts(rt::RuntimeHandle rt,
                                                                                        std::filesystem::path path);

private:
    Result<void, BillingLogError> append_line_locked(const std::string& line);
    Result<bool, BillingLogError> append_locked(const std::string& line, const std::string& billing_event_id,
                                                std::optional<uint64_t> unless_logged_from);
    rt::Task<Result<bool, BillingLogError>> append_with(rt::RuntimeHandle rt, const BillingEvent& event,
                                                        std::optional<uint64_t> unless_logged_from);

    std::filesystem::path path_;
    std::mutex mutex_;
    platform::UniqueFd fd_;
};

}  // namespace qel::payments::billing
