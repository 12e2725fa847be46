#include "dataforts/dir/fetch.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <set>

#include <fmt/format.h>

#include "dataforts/dir/path_safety.hpp"
#include "dataforts/dir/staging.hpp"
#include "runtime/channel.hpp"

// g++ 12 inlines Asio's recycling frame allocator into these coroutines and then mistakes its matched
// aligned_alloc/free pair for a mismatch (a known false positive of that compiler).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qel::dataforts::dir {

namespace {

std::atomic<uint64_t> g_live_entry_tasks{0};

using Names = std::vector<std::string>;

struct PlannedFile {
    Names names;
    BlobRef ref;
    uint32_t mode = 0;
};

using EntryDone = std::pair<size_t, DirResult<uint64_t>>;

// One entry task: its outcome goes to the fetch's channel. A task that throws reports a panic.
rt::Task<void> run_entry(size_t index, EntryFile file, BlobRef ref, rt::Semaphore entries, rt::Semaphore bytes,
                         std::shared_ptr<DirBlobSource> source, uint32_t permits, uint32_t mode,
                         std::shared_ptr<JobTracker> jobs, rt::mpsc::Sender<EntryDone> done) {
    g_live_entry_tasks.fetch_add(1);
    struct Live {
        ~Live() { g_live_entry_tasks.fetch_sub(1); }
    } live;
    DirResult<uint64_t> r = std::unexpected(DirTransferError::io("entry task ended without a result"));
    try {
        auto task = fetch_file_entry(std::move(file), std::move(ref), std::move(entries), std::move(bytes),
                                     std::move(source), permits, mode, std::move(jobs));
        r = co_await std::move(task);
    } catch (const boost::system::system_error& e) {
        if (e.code() == boost::asio::error::operation_aborted) throw;
        r = std::unexpected(DirTransferError::from_blob(BlobError::backend(std::string("dir fetch task panicked: ") + e.what())));
    } catch (const std::exception& e) {
        r = std::unexpected(DirTransferError::from_blob(BlobError::backend(std::string("dir fetch task panicked: ") + e.what())));
    }
    EntryDone out{index, std::move(r)};
    auto send = done.send(std::move(out));
    (void)co_await std::move(send);
}

// Entry tasks still running when the fetch is abandoned are stopped with it.
struct FetchTaskSet {
    std::map<size_t, rt::JoinHandle<void>> running;
    ~FetchTaskSet() {
        for (auto& [i, h] : running) h.abort();
    }
};

uint64_t free_bytes_near(std::filesystem::path p) {
    for (int i = 0; i < 4096; ++i) {
        struct statvfs vfs;
        if (::statvfs(p.c_str(), &vfs) == 0) return static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
        if (!p.has_parent_path() || p.parent_path() == p) break;
        p = p.parent_path();
    }
    return std::numeric_limits<uint64_t>::max();
}

}  // namespace

uint64_t live_fetch_entry_tasks() noexcept { return g_live_entry_tasks.load(); }

rt::Task<DirResult<FetchDirResult>> fetch_dir_tree(std::shared_ptr<zere::node::ZereNode> node, BlobRef manifest_ref,
                                                   uint64_t source_id, std::filesystem::path dest, uint64_t concurrency) {
    auto source = mesh_blob_source(std::move(node), source_id);
    const FetchDirOptions options{.concurrency = concurrency};
    auto task = fetch_dir_tree(std::move(source), std::move(manifest_ref), std::move(dest), options);
    co_return co_await std::move(task);
}

rt::Task<DirResult<FetchDirResult>> fetch_dir_tree(std::shared_ptr<DirBlobSource> source, BlobRef manifest_ref,
                                                   std::filesystem::path dest, FetchDirOptions options) {
    using Err = DirTransferError;
    // 1. The manifest, within its caps.
    if (!manifest_ref.is_tree() && manifest_ref.size > kMaxManifestBlobBytes)
        co_return std::unexpected(Err::bad_manifest(
            fmt::format("manifest blob of {} bytes exceeds the cap of {} bytes", manifest_ref.size, kMaxManifestBlobBytes)));
    if (manifest_ref.is_small() && manifest_ref.size > kMaxSmallBlobBytes)
        co_return std::unexpected(Err::bad_manifest(
            fmt::format("manifest Small blob of {} bytes exceeds {}", manifest_ref.size, kMaxSmallBlobBytes)));
    auto manifest_bytes = co_await fetch_dir_blob(*source, manifest_ref);
    if (!manifest_bytes) co_return std::unexpected(std::move(manifest_bytes.error()));

    // 2. Decode.
    auto manifest = decode_manifest(manifest_bytes->span());
    manifest_bytes = Bytes();
    if (!manifest) co_return std::unexpected(Err::bad_manifest("decode: " + manifest.error().to_string()));
    if (manifest->version != 1)
        co_return std::unexpected(Err::bad_manifest(fmt::format("unsupported manifest version {}", manifest->version)));

    // 3. Destination.
    auto parts = split_dest(dest);
    if (!parts) co_return std::unexpected(Err::unsafe_path(utf8_lossy(dest.native())));

    // Every path joined, every reference read and the declared total measured, all in memory.
    std::set<Names> dir_set;
    std::vector<PlannedFile> files;
    std::vector<std::pair<size_t, Names>> links;  // entry index, names
    for (size_t i = 0; i < manifest->entries.size(); ++i) {
        const auto& e = manifest->entries[i];
        auto names = entry_names(e.path);
        if (!names) co_return std::unexpected(std::move(names.error()));
        if (std::holds_alternative<DirKind>(e.kind)) {
            dir_set.insert(*names);
        } else {
            if (names->size() > 1) dir_set.insert(Names(names->begin(), names->end() - 1));
            if (std::holds_alternative<SymlinkKind>(e.kind)) links.emplace_back(i, std::move(*names));
            else files.push_back({std::move(*names), {}, std::get<FileKind>(e.kind).mode});
        }
    }
    uint64_t declared_total = 0;
    {
        size_t f = 0;
        for (const auto& e : manifest->entries) {
            const auto* file = std::get_if<FileKind>(&e.kind);
            if (!file) continue;
            auto ref = BlobRef::from_bytes(file->blob);
            if (!ref) co_return std::unexpected(Err::from_blob(std::move(ref.error())));
            if (!*ref) co_return std::unexpected(Err::bad_manifest("entry " + e.path + " has no blob ref"));
            if ((*ref)->is_small() && (*ref)->size > kMaxSmallBlobBytes)
                co_return std::unexpected(Err::bad_manifest(fmt::format(
                    "entry {} declares a Small blob of {} bytes, above {}", e.path, (*ref)->size, kMaxSmallBlobBytes)));
            const uint64_t size = (*ref)->is_tree() ? 0 : (*ref)->size;
            declared_total = size > std::numeric_limits<uint64_t>::max() - declared_total ? std::numeric_limits<uint64_t>::max()
                                                                                          : declared_total + size;
            files[f++].ref = std::move(**ref);
        }
    }
    if (options.max_total_bytes && declared_total > *options.max_total_bytes)
        co_return std::unexpected(Err::bad_manifest(fmt::format("declared total of {} bytes exceeds the cap of {} bytes",
                                                                declared_total, *options.max_total_bytes)));
    const std::filesystem::path parent = parts->parent;
    const std::string name = parts->name;
    const std::filesystem::path destination = dest;
    auto measure = [parent]() -> DirResult<uint64_t> { return free_bytes_near(parent); };
    auto measure_task = run_job<uint64_t>(nullptr, std::move(measure));
    const uint64_t room = (co_await std::move(measure_task)).value_or(std::numeric_limits<uint64_t>::max());
    if (declared_total > room)
        co_return std::unexpected(Err::bad_manifest(
            fmt::format("declared total of {} bytes exceeds the {} bytes free at {}", declared_total, room, parent.string())));

    // 4. Staging.
    auto create = [parent, name]() { return create_staging_dir(parent, name); };
    auto create_task = run_job<std::filesystem::path>(nullptr, std::move(create));
    auto staging_path = co_await std::move(create_task);
    if (!staging_path) co_return std::unexpected(std::move(staging_path.error()));

    auto jobs = std::make_shared<JobTracker>();
    FetchTaskSet tasks;
    FetchDirResult result;
    std::optional<Err> failure;
    std::shared_ptr<StagingDir> staging;

    do {
        const std::filesystem::path where = *staging_path;
        auto open_job = [where]() { return StagingDir::open(where); };
        auto open_task = run_job<std::shared_ptr<StagingDir>>(jobs, std::move(open_job));
        auto opened = co_await std::move(open_task);
        if (!opened) {
            failure = std::move(opened.error());
            break;
        }
        staging = std::move(*opened);

        // 6. Directories, parents first.
        std::vector<Names> dirs(dir_set.begin(), dir_set.end());
        dir_set.clear();
        auto mkdirs = [staging, dirs = std::move(dirs)]() -> DirResult<int> {
            auto r = staging->create_dirs(dirs);
            if (!r) return std::unexpected(std::move(r.error()));
            return 0;
        };
        auto mkdirs_task = run_job<int>(jobs, std::move(mkdirs));
        auto made = co_await std::move(mkdirs_task);
        if (!made) {
            failure = std::move(made.error());
            break;
        }

        // 7-9. File entries, fed `window` at a time; the error reported is the first in manifest order.
        const uint64_t window = options.concurrency == 0 ? kEntryPermits : options.concurrency;
        rt::Semaphore entry_sem(window), byte_sem(kByteBudget);
        auto [tx, rx] = rt::mpsc::channel<EntryDone>(static_cast<size_t>(window));
        std::map<size_t, Err> failed;
        // A finished entry's task is joined before another starts, so that no more than `window`
        // entry tasks are alive at any moment.
        std::optional<rt::JoinHandle<void>> ending;
        const auto take = [&](EntryDone d) {
            if (auto it = tasks.running.find(d.first); it != tasks.running.end()) {
                ending = std::move(it->second);
                tasks.running.erase(it);
            }
            if (d.second) {
                result.files_written += 1;
                result.bytes_written += *d.second;
            } else {
                failed.emplace(d.first, std::move(d.second.error()));
            }
        };
        auto rt = rt::RuntimeHandle::current();
        for (size_t i = 0; i < files.size() && failed.empty(); ++i) {
            while (tasks.running.size() >= window && failed.empty()) {
                auto d = co_await rx.recv();
                if (!d) break;
                take(std::move(*d));
                if (ending) {
                    auto join = ending->join();
                    (void)co_await std::move(join);
                    ending.reset();
                }
            }
            if (!failed.empty()) break;
            PlannedFile& pf = files[i];
            const uint32_t permits = byte_permits_for(pf.ref.size);
            EntryFile file{staging, std::move(pf.names)};
            tasks.running.emplace(i, rt::spawn(*rt, run_entry(i, std::move(file), std::move(pf.ref), entry_sem, byte_sem,
                                                              source, permits, pf.mode, jobs, tx)));
        }
        if (failed.empty()) {
            while (!tasks.running.empty() && failed.empty()) {
                auto d = co_await rx.recv();
                if (!d) break;
                take(std::move(*d));
            }
        }
        if (!failed.empty()) {
            // Entries after the first failure cannot change the answer: stop them. Earlier ones
            // still may, so they finish.
            const size_t first = failed.begin()->first;
            for (auto& [i, h] : tasks.running)
                if (i > first) h.abort();
            std::vector<rt::JoinHandle<void>> waiting;
            for (auto& [i, h] : tasks.running) waiting.push_back(h);
            for (auto& h : waiting) (void)co_await h.join();
            while (auto d = rx.try_recv()) take(std::move(*d));
            tasks.running.clear();
            failure = std::move(failed.begin()->second);
            break;
        }
        files.clear();

        // 10-11. Links: each checked against the links of the whole manifest.
        LinkKeySet link_keys;
        for (const auto& [i, names] : links)
            if (auto key = symlink_path_key(manifest->entries[i].path)) link_keys.insert(std::move(*key));
        std::vector<std::pair<std::string, Names>> plan;
        for (auto& [i, names] : links) {
            const auto& e = manifest->entries[i];
            const auto& target = std::get<SymlinkKind>(e.kind).target;
            if (auto ok = check_symlink_target(e.path, target, link_keys); !ok) {
                failure = std::move(ok.error());
                break;
            }
            plan.emplace_back(target, std::move(names));
        }
        if (failure) break;

        // 12. Links that cannot be made are skipped.
        auto link_job = [staging, plan = std::move(plan)]() -> DirResult<int> {
            staging->create_symlinks(plan);
            return 0;
        };
        auto link_task = run_job<int>(jobs, std::move(link_job));
        (void)co_await std::move(link_task);
    } while (false);

    if (failure) {
        // 13. Nothing writes into the staging directory any more once this runs.
        co_await jobs->wait_idle();
        staging.reset();
        const std::filesystem::path where = *staging_path;
        auto cleanup = [where]() -> DirResult<int> {
            (void)remove_staging_dir(where);
            return 0;
        };
        auto remove_task = run_job<int>(nullptr, std::move(cleanup));
        (void)co_await std::move(remove_task);
        co_return std::unexpected(std::move(*failure));
    }

    // 14. Swap into place.
    staging.reset();
    const std::filesystem::path where = *staging_path;
    auto swap_job = [destination, where]() -> DirResult<int> {
        auto r = swap_into_place(destination, where);
        if (!r) return std::unexpected(std::move(r.error()));
        return 0;
    };
    auto swap_task = run_job<int>(nullptr, std::move(swap_job));
    auto swapped = co_await std::move(swap_task);
    if (!swapped) co_return std::unexpected(std::move(swapped.error()));
    co_return result;
}

}  // namespace qel::dataforts::dir

#pragma GCC diagnostic pop
