#pragma once
// A payment store kept as an append-only record of its changes (the provider's engine state), so
// that an update costs what it changes rather than what the store holds.
//
// - File: one record a line. The first is the whole document (a snapshot); each one after it is the
//   step of one locked update, the entries that update changed. A reader replays the steps over the
//   snapshot. A document written whole by an older writer (no snapshot line) still reads, and is
//   rewritten in this form by the next save.
// - Torn tail: text after the last line feed is an append a writer never finished (a crash inside
//   its write; every append is one write of a whole line, then fdatasync). It is dropped by readers
//   and cut away by the next writer under the lock before its own append. A complete line that does
//   not read is refused with the path, as a corrupt whole document is.
// - The process keeps the document it last read or wrote at a path, with the file it came from (held
//   open, so that its inode cannot be reused), where its last whole line ends and the bytes just
//   before that end. Under the lock, a file with that identity, at least that size and those bytes in
//   their place only grew by other writers' appends: only the new lines are read. Any other file at
//   the path (replaced, shrunk, removed, rewritten in place) is read whole.
// - Save: the step appended and fdatasynced; a failed append is cut back off and the cached document
//   dropped. The file is compacted (rewritten whole, as a snapshot, through the platform's atomic
//   replace) when an append would take it past its live size (the last snapshot's size) by half
//   that size, at least kCompactSlack: a file at most 1.5 times its live size plus the slack.
//   StoreSync::Deferred leaves out the folder's fsync of a compaction and the fdatasync of an append:
//   the next synced append makes it durable with its own (fdatasync writes all of the file), and a
//   crash before that leaves the line whole, cut short at the end (dropped) or missing, never a line
//   after it without it.
// - The change gets the cached document itself. A change that says it changed nothing has whatever
//   it touched put back from the saved copy, so no unsaved change reaches the next update.
//
// A document type `Doc` opts in with `static constexpr bool kRecordLog = true` and provides, beside
// decode/encode (decode reads both forms):
//     static Result<LogLoad<Doc>, TextError> read_log(std::string_view text);    // the whole file
//     static Result<LogTail, TextError> read_log_tail(Doc&, std::string_view tail);
//     std::string encode_log() const;                 // the snapshot line, with its line feed
//     static Doc::LogDiff log_diff(const Doc& saved, const Doc& live);  // the entries that differ
//     static std::string log_step(const Doc& live, const Doc::LogDiff&); // "" when the diff is empty
//     static void assign_diff(Doc& to, const Doc& from, const Doc::LogDiff&);  // those entries copied
//     static void assign_changed(Doc& to, const Doc& from);            // `to` made equal to `from`
// One walk over the document finds what an update changed; only those entries are written and copied.

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "payments/store/store_error.hpp"
#include "platform/fd.hpp"
#include "platform/locked_update.hpp"

namespace qel::payments {

// What reading a whole record-log file found.
template <class Doc>
struct LogLoad {
    Doc doc;
    std::size_t used = 0;            // bytes of whole lines read (the rest is a torn tail)
    std::size_t snapshot_bytes = 0;  // the snapshot's size (the whole file for a whole document)
    bool whole_document = false;     // written whole by an older writer: the next save compacts
};

// What reading the lines past a known end found: the bytes of whole lines read.
struct LogTail {
    std::size_t used = 0;
};

template <class Doc>
concept RecordLogDocument = Doc::kRecordLog;

namespace record_log {

// The least growth past the live size a file may take before it is compacted.
inline constexpr uint64_t kCompactSlack = uint64_t{64} << 10;
// How many of the bytes before a cached document's end are checked to be still there.
inline constexpr uint64_t kEndMarkBytes = 256;

// The file a cached document came from, held open for appending.
struct LogFile {
    platform::UniqueFd fd;
    dev_t dev = 0;
    ino_t ino = 0;
};

// What is at a path (no link followed): a regular file's identity and size, or nothing (missing,
// a link, or anything else: the shared reader then says what it is).
struct Seen {
    dev_t dev = 0;
    ino_t ino = 0;
    uint64_t size = 0;
};
std::optional<Seen> look(const std::filesystem::path& path);
// The regular file at `path` opened for appending (no link followed), or nothing.
std::optional<LogFile> open_for_append(const std::filesystem::path& path);
// Cuts a torn tail back to `end` when the file is longer, appends `line` and syncs it (when `synced`);
// a failed append is cut back off (as far as the system lets it).
Result<void, StoreError> append_line(const LogFile& file, const std::filesystem::path& path, uint64_t end,
                                     uint64_t file_size, std::string_view line, bool synced);
// The whole file, or nothing when it (or its folder) is missing; the bytes from `from` on.
Result<std::optional<std::string>, StoreError> read_whole(const std::filesystem::path& path);
Result<std::string, StoreError> read_from(const std::filesystem::path& path, uint64_t from);
Result<void, StoreError> replace_whole(const std::filesystem::path& path, std::string_view text, StoreSync sync);
StoreError corrupt(const std::filesystem::path& path, const TextError& e);

// The document of one path as this process last saw it there.
template <class Doc>
struct Entry {
    std::filesystem::path path;
    std::optional<LogFile> file;  // none: nothing to append to yet (the next save writes it whole)
    uint64_t end = 0;             // where its last whole line ends
    uint64_t file_size = 0;       // the file's size when last seen (beyond `end`: a torn tail)
    uint64_t snapshot_bytes = 0;
    bool whole_document = true;
    std::string mark;  // the file's last bytes before `end`, as this process saw them
    Doc saved;         // as the file holds it
    Doc live;          // what the change works on; equal to `saved` between updates
};

// The cached documents, a few paths per document type. An entry is taken out for the length of an
// update (the store's lock held) and put back only when the update ended well.
template <class Doc>
class Cache {
public:
    static Cache& instance() {
        static Cache cache;
        return cache;
    }
    std::unique_ptr<Entry<Doc>> take(const std::filesystem::path& path) {
        std::lock_guard hold(mu_);
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if ((*it)->path != path) continue;
            auto e = std::move(*it);
            entries_.erase(it);
            return e;
        }
        return nullptr;
    }
    void put(std::unique_ptr<Entry<Doc>> e) {
        std::lock_guard hold(mu_);
        std::erase_if(entries_, [&](const auto& x) { return x->path == e->path; });
        if (entries_.size() >= kPaths) entries_.erase(entries_.begin());
        entries_.push_back(std::move(e));
    }

private:
    static constexpr std::size_t kPaths = 8;
    std::mutex mu_;
    std::vector<std::unique_ptr<Entry<Doc>>> entries_;  // the most recently used last
};

// The last bytes of `text` up to `end`, the mark of where a cached document ends.
inline std::string end_mark(std::string_view text, uint64_t end) {
    const uint64_t n = std::min<uint64_t>(end, kEndMarkBytes);
    return std::string(text.substr(static_cast<std::size_t>(end - n), static_cast<std::size_t>(n)));
}

// The file read whole into a fresh entry.
template <class Doc>
Result<std::unique_ptr<Entry<Doc>>, StoreError> load_entry(const std::filesystem::path& path) {
    auto e = std::make_unique<Entry<Doc>>();
    e->path = path;
    // Opened before it is read: under the lock nobody replaces it between the two.
    e->file = open_for_append(path);
    auto text = read_whole(path);
    if (!text) return std::unexpected(std::move(text.error()));
    if (!*text) {
        e->file.reset();
        return e;
    }
    auto loaded = Doc::read_log(**text);
    if (!loaded) return std::unexpected(corrupt(path, loaded.error()));
    e->end = loaded->used;
    e->file_size = (*text)->size();
    e->snapshot_bytes = loaded->snapshot_bytes;
    e->mark = end_mark(**text, e->end);
    // A link (or what the open refused) is replaced by the next save, as a whole write always did.
    e->whole_document = loaded->whole_document || !e->file;
    e->live = loaded->doc;
    e->saved = std::move(loaded->doc);
    return e;
}

// The cached entry brought up to the file (only the lines other writers appended are read), or
// the file read whole when the cached one is not what is at the path any more.
template <class Doc>
Result<std::unique_ptr<Entry<Doc>>, StoreError> refresh(const std::filesystem::path& path,
                                                        std::unique_ptr<Entry<Doc>> e) {
    const auto seen = look(path);
    if (!e || !e->file || !seen || seen->dev != e->file->dev || seen->ino != e->file->ino || seen->size < e->end)
        return load_entry<Doc>(path);
    // Read from a little before the known end: those bytes must still be the ones this process saw
    // there, or the file was rewritten in place (a copy over it) and is read whole.
    auto tail = read_from(path, e->end - e->mark.size());
    if (!tail) return std::unexpected(std::move(tail.error()));
    if (!std::string_view(*tail).starts_with(e->mark)) return load_entry<Doc>(path);
    const std::string_view appended = std::string_view(*tail).substr(e->mark.size());
    if (appended.empty()) return e;
    if (e->whole_document) return load_entry<Doc>(path);  // only appends are read as steps
    auto read = Doc::read_log_tail(e->saved, appended);
    // Refused where the whole file is read, so that the refusal places itself in the file.
    if (!read) return load_entry<Doc>(path);
    e->end += read->used;
    e->file_size = e->end + (appended.size() - read->used);
    e->mark = end_mark(*tail, e->mark.size() + read->used);
    Doc::assign_changed(e->live, e->saved);
    return e;
}

// The snapshot written whole in place of the file; the entry follows the new file.
template <class Doc>
Result<void, StoreError> compact(Entry<Doc>& e, StoreSync sync) {
    const std::string text = e.live.encode_log();
    if (auto w = replace_whole(e.path, text, sync); !w) return w;
    e.file = open_for_append(e.path);
    e.end = e.file_size = e.snapshot_bytes = text.size();
    e.mark = end_mark(text, e.end);
    e.whole_document = !e.file;
    Doc::assign_changed(e.saved, e.live);
    return {};
}

// The live document saved: its step appended, or the file compacted.
template <class Doc>
Result<void, StoreError> save(Entry<Doc>& e, StoreSync sync) {
    if (e.whole_document || !e.file) return compact(e, sync);
    const auto diff = Doc::log_diff(e.saved, e.live);
    const std::string step = Doc::log_step(e.live, diff);
    if (step.empty()) return {};
    const uint64_t slack = std::max<uint64_t>(e.snapshot_bytes / 2, kCompactSlack);
    if (e.end + step.size() > e.snapshot_bytes + slack) return compact(e, sync);
    if (auto a = append_line(*e.file, e.path, e.end, e.file_size, step, sync == StoreSync::Full); !a) return a;
    e.end += step.size();
    e.file_size = e.end;
    e.mark = end_mark(e.mark + step, e.mark.size() + step.size());
    Doc::assign_diff(e.saved, e.live, diff);
    return {};
}

// Lock held: the cached document brought up to the file, changed, and its step saved.
template <class Doc, class Change>
auto update_now(const std::filesystem::path& path, Change& change, bool always, StoreSync sync)
    -> Result<typename platform::ChangeResult<Doc, Change>::type, StoreError> {
    using R = typename platform::ChangeResult<Doc, Change>::type;
    using Out = Result<R, StoreError>;
    auto got = refresh<Doc>(path, Cache<Doc>::instance().take(path));
    if (!got) return Out(std::unexpected(std::move(got.error())));
    std::unique_ptr<Entry<Doc>> e = std::move(*got);
    bool changed = always;
    auto run = [&]() -> decltype(auto) {
        if constexpr (std::is_invocable_v<Change&, Doc&, bool&>)
            return change(e->live, changed);
        else
            return change(e->live);
    };
    auto finish = [&]() -> Result<void, StoreError> {
        if (!changed) {
            Doc::assign_diff(e->live, e->saved, Doc::log_diff(e->saved, e->live));
        } else if (auto s = save(*e, sync); !s) {
            return s;  // the entry goes: the next update reads the file
        }
        Cache<Doc>::instance().put(std::move(e));
        return {};
    };
    if constexpr (std::is_void_v<R>) {
        run();
        if (auto f = finish(); !f) return Out(std::unexpected(std::move(f.error())));
        return Out();
    } else {
        R r = run();
        if (auto f = finish(); !f) return Out(std::unexpected(std::move(f.error())));
        return Out(std::move(r));
    }
}

}  // namespace record_log
}  // namespace qel::payments
