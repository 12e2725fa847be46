#include "dataforts/dir/store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>

#include <fmt/format.h>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include "crypto/blake3.hpp"
#include "dataforts/chunking.hpp"
#include "dataforts/dir/entry_writer.hpp"
#include "dataforts/dir/jobs.hpp"
#include "dataforts/dir/staging.hpp"
#include "dataforts/zere_adapter.hpp"
#include "platform/fd.hpp"

#include "platform/sys.hpp"
#include "runtime/sync.hpp"

namespace qel::dataforts::dir {

namespace {

DirResult<std::vector<uint8_t>> read_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::unexpected(io_failure(platform::last_os_error("open " + path.string())));
    platform::UniqueFd guard(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0) return std::unexpected(io_failure(platform::last_os_error("stat " + path.string())));
    if (!S_ISREG(st.st_mode))
        return std::unexpected(io_failure(platform::refusal(EINVAL, "read " + path.string(), "not a regular file")));
    std::vector<uint8_t> out(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = platform::sys::read(fd, out.data() + got, out.size() - got);
        if (n < 0) {
            return std::unexpected(io_failure(platform::last_os_error("read " + path.string())));
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    out.resize(got);
    if (got == static_cast<size_t>(st.st_size)) {
        // A file that grew since it was measured is read on to its end.
        uint8_t more[16384];
        for (;;) {
            const ssize_t n = platform::sys::read(fd, more, sizeof more);
            if (n < 0) {
                return std::unexpected(io_failure(platform::last_os_error("read " + path.string())));
            }
            if (n == 0) break;
            out.insert(out.end(), more, more + n);
        }
    }
    return out;
}

std::string hex_uri(const Hash& h) { return "zere://" + hash_hex(h); }

using EntryOutcome = DirResult<std::optional<DirEntry>>;

struct StoreQueue {
    std::vector<DirWalkEntry> records;
    std::mutex mu;
    size_t next = 0;
    std::vector<DirEntry> finished;  // in completion order
    std::optional<DirTransferError> first_error;
};

struct StoreShared {
    std::shared_ptr<BlobAdapter> adapter;
    rt::Semaphore entries{kEntryPermits};
    rt::Semaphore bytes{kByteBudget};
    std::atomic<bool> cancel{false};
};

// Chunks, references and stores one content; the reference.
rt::Task<DirResult<BlobRef>> store_content(std::shared_ptr<BlobAdapter> adapter, std::vector<uint8_t> content) {
    Bytes data(std::move(content));
    auto ref = reference_for(data.span());
    if (!ref) co_return std::unexpected(DirTransferError::from_blob(std::move(ref.error())));
    const BlobRef made = *ref;
    // The reference was computed from these bytes just above: the zere adapter need not hash them
    // again to check it.
    BlobResult<void> stored;
    if (auto zere = std::dynamic_pointer_cast<ZereBlobAdapter>(adapter)) {
        auto store = zere->store_hashed(made, data);
        stored = co_await std::move(store);
    } else {
        auto store = adapter->store(made, data);
        stored = co_await std::move(store);
    }
    if (!stored) co_return std::unexpected(DirTransferError::from_blob(std::move(stored.error())));
    co_return made;
}

rt::Task<EntryOutcome> store_entry(std::shared_ptr<StoreShared> shared, DirWalkEntry record) {
    if (shared->cancel.load()) co_return std::optional<DirEntry>{};
    const DirWalkEntry rec = std::move(record);
    switch (rec.type) {
        case DirWalkEntry::Type::Link: {
            std::string target(4096, '\0');
            for (;;) {
                const ssize_t n = ::readlink(rec.full_path.c_str(), target.data(), target.size());
                if (n < 0)
                    co_return std::unexpected(
                        io_failure(platform::last_os_error("read link " + rec.full_path.string())));
                if (static_cast<size_t>(n) < target.size()) {
                    target.resize(static_cast<size_t>(n));
                    break;
                }
                target.resize(target.size() * 2);
            }
            co_return DirEntry{rec.relative, SymlinkKind{utf8_lossy(target)}};
        }
        case DirWalkEntry::Type::Dir: co_return DirEntry{rec.relative, DirKind{0}};
        case DirWalkEntry::Type::File: break;
    }
    auto entry_permit = co_await shared->entries.acquire(1);
    if (!entry_permit)
        co_return std::unexpected(DirTransferError::from_blob(BlobError::backend("dir store: semaphore closed")));
    auto byte_permit = co_await shared->bytes.acquire(byte_permits_for(std::min<uint64_t>(rec.size, kByteBudget)));
    if (!byte_permit)
        co_return std::unexpected(DirTransferError::from_blob(BlobError::backend("dir store: byte semaphore closed")));
    // A file that cannot be stored is refused before it is read into memory.
    if (rec.size > kMaxFlatBlobBytes)
        co_return std::unexpected(DirTransferError::from_blob(
            BlobError::decode(fmt::format("payload size {} exceeds cap {}", rec.size, kMaxFlatBlobBytes))));
    DirResult<std::vector<uint8_t>> content = std::unexpected(DirTransferError::io("not read"));
    if (rec.size <= kInlineWriteLimit) {
        content = read_file(rec.full_path);
    } else {
        const std::filesystem::path where = rec.full_path;
        auto job = [where]() { return read_file(where); };
        auto task = run_job<std::vector<uint8_t>>(nullptr, std::move(job));
        content = co_await std::move(task);
    }
    if (!content) co_return std::unexpected(std::move(content.error()));
    auto stored_task = store_content(shared->adapter, std::move(*content));
    auto ref = co_await std::move(stored_task);
    if (!ref) co_return std::unexpected(std::move(ref.error()));
    co_return DirEntry{rec.relative, FileKind{0, ref->to_bytes()}};
}

// One of the 16 entry workers: the next record in path order until none is left; an error sets the
// cancel flag (records started after it produce nothing) and the first one recorded is kept.
//
// A worker goes back to the runtime's queue when it starts and then every kRecordsPerTurn records. A
// small file's entry often completes without suspending (read, hash and store all done at once), and a
// spawn from a runtime thread starts the task on that thread at once: without the hand-back the first
// worker would take every record on the spawning thread while the runtime's other threads had nothing
// to run (and the runtime's other tasks waited for the whole store).
constexpr size_t kRecordsPerTurn = 8;

rt::Task<void> store_worker(std::shared_ptr<StoreShared> shared, std::shared_ptr<StoreQueue> q) {
    for (size_t done = 0;; ++done) {
        if (done % kRecordsPerTurn == 0)
            co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
        size_t index;
        {
            std::lock_guard lock(q->mu);
            if (q->next >= q->records.size()) co_return;
            index = q->next++;
        }
        EntryOutcome r = std::unexpected(DirTransferError::io("entry task ended without a result"));
        try {
            auto task = store_entry(shared, std::move(q->records[index]));
            r = co_await std::move(task);
        } catch (const boost::system::system_error& e) {
            if (e.code() == boost::asio::error::operation_aborted) throw;
            r = std::unexpected(DirTransferError::io(e.what()));
        } catch (const std::exception& e) {
            r = std::unexpected(DirTransferError::io(e.what()));
        }
        std::lock_guard lock(q->mu);
        if (!r) {
            shared->cancel.store(true);
            if (!q->first_error) q->first_error = std::move(r.error());
        } else if (*r) {
            q->finished.push_back(std::move(**r));
        }
    }
}

struct StoreTaskSet {
    std::vector<rt::JoinHandle<void>> running;
    ~StoreTaskSet() {
        for (auto& h : running) h.abort();
    }
};

}  // namespace

BlobResult<BlobRef> reference_for(std::span<const uint8_t> content) {
    auto cut = chunk_payload_fixed(content);
    if (!cut) return std::unexpected(std::move(cut.error()));
    if (cut->single) return BlobRef::small(hex_uri(cut->hash), cut->hash, content.size());
    std::vector<ManifestChunk> chunks;
    chunks.reserve(cut->chunks.size());
    for (const auto& c : cut->chunks) chunks.push_back({c.hash, c.size});
    return BlobRef::manifest(hex_uri(crypto::blake3_hash(content)), std::move(chunks), cut->total_size);
}

DirResult<std::vector<DirWalkEntry>> walk_dir(const std::filesystem::path& root) {
    std::vector<DirWalkEntry> out;
    // Directories still to list: full path and relative path.
    std::deque<std::pair<std::filesystem::path, std::string>> pending{{root, std::string()}};
    while (!pending.empty()) {
        auto [dir, rel] = std::move(pending.front());
        pending.pop_front();
        DIR* d = ::opendir(dir.c_str());
        if (!d) return std::unexpected(io_failure(platform::last_os_error("list " + dir.string())));
        struct Closer {
            DIR* d;
            ~Closer() { ::closedir(d); }
        } closer{d};
        for (;;) {
            errno = 0;
            const dirent* e = ::readdir(d);
            if (!e) {
                if (errno != 0) return std::unexpected(io_failure(platform::last_os_error("list " + dir.string())));
                break;
            }
            const std::string name(e->d_name);
            if (name == "." || name == "..") continue;
            struct stat st;
            if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                return std::unexpected(io_failure(platform::last_os_error("stat " + (dir / name).string())));
            DirWalkEntry w;
            w.full_path = dir / name;
            w.relative = rel.empty() ? utf8_lossy(name) : rel + "/" + utf8_lossy(name);
            if (S_ISLNK(st.st_mode)) {
                w.type = DirWalkEntry::Type::Link;
            } else if (S_ISDIR(st.st_mode)) {
                w.type = DirWalkEntry::Type::Dir;
                pending.emplace_back(w.full_path, w.relative);
            } else if (S_ISREG(st.st_mode)) {
                w.type = DirWalkEntry::Type::File;
                w.size = static_cast<uint64_t>(st.st_size);
            } else {
                continue;  // FIFOs, sockets and devices hold nothing to store
            }
            out.push_back(std::move(w));
        }
    }
    return out;
}

rt::Task<DirResult<BlobRef>> store_dir(std::shared_ptr<BlobAdapter> adapter, std::filesystem::path root) {
    auto walk = [where = root]() { return walk_dir(where); };
    auto walk_task = run_job<std::vector<DirWalkEntry>>(nullptr, std::move(walk));
    auto records = co_await std::move(walk_task);
    if (!records) co_return std::unexpected(std::move(records.error()));
    std::sort(records->begin(), records->end(),
              [](const DirWalkEntry& a, const DirWalkEntry& b) { return a.relative < b.relative; });

    auto shared = std::make_shared<StoreShared>();
    shared->adapter = adapter;
    auto queue = std::make_shared<StoreQueue>();
    const size_t workers = std::min<size_t>(kEntryPermits, records->size());
    queue->records = std::move(*records);
    queue->finished.reserve(queue->records.size());
    StoreTaskSet tasks;
    auto rt = rt::RuntimeHandle::current();
    for (size_t w = 0; w < workers; ++w) tasks.running.push_back(rt::spawn(*rt, store_worker(shared, queue)));
    for (auto& h : tasks.running) {
        auto join = h.join();
        (void)co_await std::move(join);
    }
    tasks.running.clear();
    std::vector<DirEntry> finished;
    {
        std::lock_guard lock(queue->mu);
        if (queue->first_error) co_return std::unexpected(std::move(*queue->first_error));
        finished = std::move(queue->finished);
    }

    std::sort(finished.begin(), finished.end(), [](const DirEntry& a, const DirEntry& b) { return a.path < b.path; });
    DirManifest manifest{1, std::move(finished)};
    auto bytes = manifest.encode();
    manifest.entries.clear();
    auto store_task = store_content(adapter, std::move(bytes));
    co_return co_await std::move(store_task);
}

}  // namespace qel::dataforts::dir
