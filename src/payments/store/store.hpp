#pragma once
// The payment stores: small JSON documents (the engine state, the spend policy) that several processes
// of one user share, each read and changed whole under the exclusive lock of its `<path>.lock`.
//
// - Lock: first this process's turn at the path, then a non-blocking flock attempt on the sidecar.
//   The turn is a FIFO lock per path in the process: a release hands it at once to the task (or
//   thread) of this process that has waited longest, so holders here follow each other back to back
//   in their order of arrival. A lock held by another process is waited for by retrying the flock
//   after 1, 2, 4, 8, 16, 32, then 50 ms on the runtime's timer, with no deadline (the wait holds no
//   thread). Each acquisition opens its own descriptor, so two tasks of one process exclude each
//   other through the flock too; dropping the guard (also when the task holding it is cancelled)
//   releases the flock and then the turn. The lock file is never written or removed. An update makes
//   its first attempt inside its job on the blocking pool, so that an uncontended update is one trip
//   to the pool; only a held lock is waited for.
// - Load: the whole file, through the platform's state-file reader (a regular file only, opened
//   without blocking, at most 256 MiB); a missing file (or folder) is the document's empty value; an empty or blank
//   file, or one whose text does not read as the document, is Corrupt with the reader's text and
//   position ("EOF while parsing a value at line 1 column 0" for an empty file).
// - Save: compact JSON through the platform's atomic replace: a new owner-only (0600) temporary file
//   with a random name made with O_EXCL | O_NOFOLLOW, written whole, fsynced, renamed over the store,
//   and the folder fsynced. A reader sees the old or the new document, never a part.
// - A save whose loss a crash may cause without harm (a claim that nothing outside has acted on yet)
//   can leave out the folder's fsync (StoreSync::Deferred): the document is still written whole and
//   fsynced before its rename, so after a machine crash the store holds this document or the one
//   before it, never a part; the next full save makes the rename durable with its own.
// - Update: lock, load, change in memory, save (always, or only when the change says it changed
//   something), unlock. The change runs with the load and the save on the blocking pool and must do
//   no store operation of its own (the lock is not re-entrant). An update still reads the whole file
//   under the lock, but when its bytes are exactly those this process saved last at that path, the
//   document saved with them is taken instead of decoding the text again (the same bytes decode to
//   the same document; any other writer's save changes the bytes).
//
// - A document that declares itself a record log (record_log.hpp: the provider's engine state) is
//   read and saved by that form instead: its updates append what they changed, and a full save
//   compacts it; loading it whole reads both its forms.
//
// A document type `Doc` is default-constructible (its empty value) and provides
//     static Result<Doc, TextError> decode(std::string_view text);   // the reader's text on failure
//     std::string encode() const;                                       // compact JSON

#include <algorithm>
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
#include "payments/store/record_log.hpp"
#include "payments/store/store_error.hpp"
#include "platform/file_lock.hpp"
#include "platform/locked_update.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "sdk/store_file_tasks.hpp"

namespace qel::payments {

// The held lock of one store: the store lock of sdk/store_file_tasks.hpp (this process's turn at the
// path, then the sidecar's flock).
class StoreLock {
public:
    StoreLock(StoreLock&&) noexcept = default;
    StoreLock& operator=(StoreLock&&) noexcept = default;

    // Waits (no deadline) until this caller holds the store's lock: for its turn in this process
    // (woken by the release before it), then for a holder in another process (polled).
    static rt::Task<Result<StoreLock, StoreError>> acquire(rt::RuntimeHandle rt, std::filesystem::path store_path);
    // The same wait on the calling thread (sleeping between attempts on another process's holder):
    // for plain threads and tools.
    static Result<StoreLock, StoreError> acquire_blocking(const std::filesystem::path& store_path);
    // One attempt on the calling thread: the lock, or nothing when another holder has it (or a
    // caller of this process waits for it already).
    static Result<std::optional<StoreLock>, StoreError> try_acquire_now(const std::filesystem::path& store_path);

    static std::filesystem::path lock_path(const std::filesystem::path& store_path);

    // The held lock of the store's sidecar.
    const platform::FileLock& file_lock() const noexcept { return held_.file_lock(); }

private:
    explicit StoreLock(sdk::store_file::TurnLock held) : held_(std::move(held)) {}
    sdk::store_file::TurnLock held_;
};

namespace store_detail {
// The largest store file read: far above what a bounded document reaches, and above what the
// provider's state could grow to before its quotes were compacted, so an old file still loads.
inline constexpr std::size_t kMaxStoreFileBytes = std::size_t{256} << 20;
// The file's text, or nothing when it (or its folder) is missing. Only a regular file is read
// (a FIFO, directory or device at the path, or a file past the bound, is an I/O error naming it).
Result<std::optional<std::string>, StoreError> read_file(const std::filesystem::path& path);
Result<void, StoreError> write_file(const std::filesystem::path& path, std::string_view text,
                                    StoreSync sync = StoreSync::Full);
}  // namespace store_detail

// ---- blocking forms (the blocking pool runs these)

template <class Doc>
Result<Doc, StoreError> load_store_file_now(const std::filesystem::path& path) {
    auto text = store_detail::read_file(path);
    if (!text) return std::unexpected(std::move(text.error()));
    if (!*text) return Doc{};
    auto doc = Doc::decode(**text);
    if (!doc) return std::unexpected(StoreError::corrupt(path.string(), std::move(doc.error().message)));
    return std::move(*doc);
}

template <class Doc>
Result<void, StoreError> save_store_file_now(const std::filesystem::path& path, const Doc& doc) {
    return store_detail::write_file(path, doc.encode());
}

// The change of an update: `change(doc)` (always saved) or `change(doc, changed)` (saved when it sets
// `changed`); its result is the update's result.
template <class Doc, class Change>
using ChangeResult = platform::ChangeResult<Doc, Change>;

namespace store_detail {
// The documents this process saved last, with their bytes, for a few store paths per document type.
template <class Doc>
class SavedDocuments {
public:
    static SavedDocuments& instance() {
        static SavedDocuments saved;
        return saved;
    }
    // The document saved at `path` with exactly `text`, handed over (the entry is removed).
    std::optional<Doc> take(const std::filesystem::path& path, std::string_view text) {
        std::lock_guard lock(mu_);
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->path != path) continue;
            std::optional<Doc> doc;
            if (it->text == text) doc = std::move(it->doc);
            entries_.erase(it);
            return doc;
        }
        return std::nullopt;
    }
    void keep(const std::filesystem::path& path, std::string text, Doc doc) {
        std::lock_guard lock(mu_);
        std::erase_if(entries_, [&](const Entry& e) { return e.path == path; });
        if (entries_.size() >= kPaths) entries_.erase(entries_.begin());
        entries_.push_back(Entry{path, std::move(text), std::move(doc)});
    }

private:
    static constexpr std::size_t kPaths = 8;
    struct Entry {
        std::filesystem::path path;
        std::string text;
        Doc doc;
    };
    std::mutex mu_;
    std::vector<Entry> entries_;  // the most recently saved last
};

// The locked load of an update: the document this process saved with the file's very bytes, or
// the file decoded.
template <class Doc>
Result<Doc, StoreError> load_for_update(const std::filesystem::path& path) {
    auto text = read_file(path);
    if (!text) return std::unexpected(std::move(text.error()));
    if (!*text) return Doc{};
    if (auto saved = SavedDocuments<Doc>::instance().take(path, **text)) return std::move(*saved);
    auto doc = Doc::decode(**text);
    if (!doc) return std::unexpected(StoreError::corrupt(path.string(), std::move(doc.error().message)));
    return std::move(*doc);
}

// Saves `doc` and remembers it with its bytes for the next update of `path`.
template <class Doc>
Result<void, StoreError> save_for_update(const std::filesystem::path& path, Doc&& doc,
                                         StoreSync sync = StoreSync::Full) {
    std::string text = doc.encode();
    if (auto s = write_file(path, text, sync); !s) return s;
    SavedDocuments<std::decay_t<Doc>>::instance().keep(path, std::move(text), std::forward<Doc>(doc));
    return {};
}
}  // namespace store_detail

template <class Doc, class Change>
Result<typename ChangeResult<Doc, Change>::type, StoreError> update_now(const StoreLock& lock,
                                                                        const std::filesystem::path& path,
                                                                        Change& change, bool always,
                                                                        StoreSync sync = StoreSync::Full) {
    // A document kept as a record of its changes appends them (record_log.hpp).
    if constexpr (RecordLogDocument<Doc>) {
        (void)lock;
        return record_log::update_now<Doc>(path, change, always, sync);
    } else {
        // An unsaved document is not remembered: the change may have touched it without saying so.
        return platform::update_locked(
            lock.file_lock(), [&] { return store_detail::load_for_update<Doc>(path); }, change,
            [&](Doc& doc) { return store_detail::save_for_update(path, std::move(doc), sync); }, always);
    }
}

// ---- tasks

template <class Doc>
rt::Task<Result<Doc, StoreError>> load_store_file(rt::RuntimeHandle rt, std::filesystem::path path) {
    auto job = [path = std::move(path)] { return load_store_file_now<Doc>(path); };
    auto doc = co_await rt::spawn_blocking(rt, std::move(job));
    co_return doc;
}

template <class Doc>
rt::Task<Result<void, StoreError>> save_store_file(rt::RuntimeHandle rt, std::filesystem::path path, Doc doc) {
    auto job = [path = std::move(path), doc = std::move(doc)] { return save_store_file_now(path, doc); };
    auto saved = co_await rt::spawn_blocking(rt, std::move(job));
    co_return saved;
}

namespace store_detail {
template <class Doc, class Change>
auto update_task(rt::RuntimeHandle rt, std::filesystem::path path, Change change, bool always, StoreSync sync)
    -> rt::Task<Result<typename ChangeResult<Doc, Change>::type, StoreError>> {
    using R = Result<typename ChangeResult<Doc, Change>::type, StoreError>;
    // The lock goes with the job: a caller that stops waiting (a cancelled task) does not stop the job,
    // so the lock stays held until the job's save is done.
    auto shared = std::make_shared<Change>(std::move(change));
    auto first = [shared, path, always, sync]() -> std::optional<R> {
        auto got = StoreLock::try_acquire_now(path);
        if (!got) return R(std::unexpected(std::move(got.error())));
        if (!*got) return std::nullopt;
        return R(update_now<Doc>(**got, path, *shared, always, sync));
    };
    auto done = co_await rt::spawn_blocking(rt, std::move(first));
    if (done) co_return std::move(*done);
    auto lock = co_await StoreLock::acquire(rt, path);
    if (!lock) co_return std::unexpected(std::move(lock.error()));
    auto held = std::make_shared<StoreLock>(std::move(*lock));
    auto job = [held, path = std::move(path), shared, always, sync]() mutable {
        return update_now<Doc>(*held, path, *shared, always, sync);
    };
    auto result = co_await rt::spawn_blocking(rt, std::move(job));
    co_return result;
}
}  // namespace store_detail

// Lock, load, `change(doc)`, save, unlock.
template <class Doc, class Change>
auto update_store_file(rt::RuntimeHandle rt, std::filesystem::path path, Change change,
                       StoreSync sync = StoreSync::Full) {
    return store_detail::update_task<Doc>(std::move(rt), std::move(path), std::move(change), true, sync);
}

// Lock, load, `change(doc, changed)`, save when `changed`, unlock. A locked read is a change that
// changes nothing.
template <class Doc, class Change>
auto update_store_file_if_changed(rt::RuntimeHandle rt, std::filesystem::path path, Change change,
                                  StoreSync sync = StoreSync::Full) {
    return store_detail::update_task<Doc>(std::move(rt), std::move(path), std::move(change), false, sync);
}

}  // namespace qel::payments
