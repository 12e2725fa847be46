#include "dataforts/dir/fetch.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <set>

#include <fmt/format.h>

#include <mutex>
#include "dataforts/dir/path_safety.hpp"
#include "dataforts/dir/staging.hpp"

namespace qel::dataforts::dir {

namespace {

std::atomic<uint64_t> g_live_entry_tasks{0};

using Names = std::vector<std::string>;

struct PlannedFile {
    Names names;
    BlobRef ref;
    uint32_t mode = 0;
};

// The entry phase of one fetch: workers take the file entries in manifest order, one at a time.
struct EntryQueue {
    std::vector<PlannedFile> files;
    std::shared_ptr<const StagingDir> staging;
    std::shared_ptr<DirBlobSource> source;
    std::shared_ptr<JobTracker> jobs;
    rt::Semaphore entries{kEntryPermits};
    rt::Semaphore bytes{kByteBudget};
    rt::Notify changed;  // a failure, or a worker leaving

    std::mutex mu;
    size_t next = 0;
    std::map<size_t, DirTransferError> failed;
    std::vector<size_t> current;  // per worker: the entry it works on (SIZE_MAX: none)
    size_t workers_done = 0;
    FetchDirResult result;

    explicit EntryQueue(size_t workers, uint64_t permits) : entries(permits), current(workers, SIZE_MAX) {}
};

// One worker: the next entry while no earlier one has failed. A task that throws reports a panic.
rt::Task<void> entry_worker(std::shared_ptr<EntryQueue> q, size_t worker) {
    g_live_entry_tasks.fetch_add(1);
    struct Leave {
        std::shared_ptr<EntryQueue> q;
        size_t worker;
        ~Leave() {
            {
                std::lock_guard lock(q->mu);
                q->current[worker] = SIZE_MAX;
                ++q->workers_done;
            }
            q->changed.notify_all();
            g_live_entry_tasks.fetch_sub(1);
        }
    } leave{q, worker};
    for (;;) {
        size_t index;
        {
            std::lock_guard lock(q->mu);
            if (q->next >= q->files.size() || !q->failed.empty()) co_return;
            index = q->next++;
            q->current[worker] = index;
        }
        PlannedFile& pf = q->files[index];
        DirResult<uint64_t> r = std::unexpected(DirTransferError::io("entry task ended without a result"));
        try {
            EntryFile file{q->staging, std::move(pf.names)};
            auto task = fetch_file_entry(std::move(file), std::move(pf.ref), q->entries, q->bytes, q->source,
                                         byte_permits_for(pf.ref.size), pf.mode, q->jobs);
            r = co_await std::move(task);
        } catch (const boost::system::system_error& e) {
            if (e.code() == boost::asio::error::operation_aborted) throw;
            r = std::unexpected(
                DirTransferError::from_blob(BlobError::backend(std::string("dir fetch task panicked: ") + e.what())));
        } catch (const std::exception& e) {
            r = std::unexpected(
                DirTransferError::from_blob(BlobError::backend(std::string("dir fetch task panicked: ") + e.what())));
        }
        bool failed_now = false;
        {
            std::lock_guard lock(q->mu);
            q->current[worker] = SIZE_MAX;
            if (r) {
                q->result.files_written += 1;
                q->result.bytes_written += *r;
            } else {
                q->failed.emplace(index, std::move(r.error()));
                failed_now = true;
            }
        }
        if (failed_now) {
            q->changed.notify_all();
            co_return;
        }
    }
}

// Workers still running when the fetch is abandoned are stopped with it.
struct FetchTaskSet {
    std::vector<rt::JoinHandle<void>> running;
    ~FetchTaskSet() {
        for (auto& h : running) h.abort();
    }
};

// What a manifest asks for, each path and link checked, each reference read and the declared total
// measured, all in memory, before anything is made.
struct TreePlan {
    std::set<Names> dirs;
    std::vector<PlannedFile> files;
    std::vector<std::pair<std::string, Names>> links;  // target, names
    uint64_t declared_total = 0;
};

DirResult<TreePlan> plan_tree(const DirManifest& manifest) {
    using Err = DirTransferError;
    if (auto ok = check_manifest_paths(manifest); !ok) return std::unexpected(std::move(ok.error()));
    TreePlan out;
    auto& dir_set = out.dirs;
    auto& files = out.files;
    std::vector<std::pair<size_t, Names>> links;  // entry index, names
    for (size_t i = 0; i < manifest.entries.size(); ++i) {
        const auto& e = manifest.entries[i];
        if (auto ok = check_entry_text(i, e); !ok) return std::unexpected(std::move(ok.error()));
        auto names = entry_names(e.path);
        if (!names) return std::unexpected(std::move(names.error()).at_entry(i));
        if (std::holds_alternative<DirKind>(e.kind)) {
            dir_set.insert(*names);
        } else {
            if (names->size() > 1) dir_set.insert(Names(names->begin(), names->end() - 1));
            if (std::holds_alternative<SymlinkKind>(e.kind))
                links.emplace_back(i, std::move(*names));
            else
                files.push_back({std::move(*names), {}, std::get<FileKind>(e.kind).mode});
        }
    }
    // Links: each checked against the links of the whole manifest, before anything is made.
    auto& plan = out.links;
    {
        LinkKeySet link_keys;
        for (const auto& [i, names] : links)
            if (auto key = symlink_path_key(manifest.entries[i].path)) link_keys.insert(std::move(*key));
        for (auto& [i, names] : links) {
            const auto& e = manifest.entries[i];
            const auto& target = std::get<SymlinkKind>(e.kind).target;
            if (auto ok = check_symlink_target(e.path, target, link_keys); !ok)
                return std::unexpected(std::move(ok.error()).at_entry(i));
            plan.emplace_back(target, std::move(names));
        }
        links.clear();
    }
    uint64_t& declared_total = out.declared_total;
    {
        size_t f = 0;
        for (size_t i = 0; i < manifest.entries.size(); ++i) {
            const auto& e = manifest.entries[i];
            const auto* file = std::get_if<FileKind>(&e.kind);
            if (!file) continue;
            auto ref = BlobRef::from_bytes(file->blob);
            if (!ref) return std::unexpected(Err::from_blob(std::move(ref.error())).at_entry(i));
            if (!*ref) return std::unexpected(Err::bad_manifest("entry " + e.path + " has no blob ref").at_entry(i));
            if ((*ref)->is_small() && (*ref)->size > kMaxSmallBlobBytes)
                return std::unexpected(
                    Err::bad_manifest(fmt::format("entry {} declares a Small blob of {} bytes, above {}", e.path,
                                                  (*ref)->size, kMaxSmallBlobBytes))
                        .at_entry(i));
            const uint64_t size = (*ref)->is_tree() ? 0 : (*ref)->size;
            declared_total = size > std::numeric_limits<uint64_t>::max() - declared_total
                                 ? std::numeric_limits<uint64_t>::max()
                                 : declared_total + size;
            files[f++].ref = std::move(**ref);
        }
    }
    return out;
}

// The file entries, taken in manifest order by at most `concurrency` tasks (0: the entry permits);
// the error reported is the first in manifest order.
rt::Task<DirResult<FetchDirResult>> fetch_entries(std::vector<PlannedFile> files,
                                                  std::shared_ptr<const StagingDir> staging,
                                                  std::shared_ptr<DirBlobSource> source,
                                                  std::shared_ptr<JobTracker> jobs, uint64_t concurrency) {
    FetchTaskSet tasks;
    const uint64_t window = concurrency == 0 ? kEntryPermits : concurrency;
    const size_t workers = static_cast<size_t>(std::min<uint64_t>(window, std::max<size_t>(files.size(), 1)));
    auto queue = std::make_shared<EntryQueue>(workers, window);
    queue->files = std::move(files);
    queue->staging = staging;
    queue->source = source;
    queue->jobs = jobs;
    auto rt = rt::RuntimeHandle::current();
    for (size_t w = 0; w < workers && !queue->files.empty(); ++w)
        tasks.running.push_back(rt::spawn(*rt, entry_worker(queue, w)));
    for (;;) {
        auto n = queue->changed.notified();
        {
            std::lock_guard lock(queue->mu);
            if (!queue->failed.empty() || queue->workers_done == tasks.running.size()) break;
        }
        co_await n.wait();
    }
    {
        // Entries after the first failure cannot change the answer: stop them. Earlier ones
        // still may, so they finish.
        std::lock_guard lock(queue->mu);
        if (!queue->failed.empty()) {
            const size_t first = queue->failed.begin()->first;
            for (size_t w = 0; w < tasks.running.size(); ++w)
                if (queue->current[w] != SIZE_MAX && queue->current[w] > first) tasks.running[w].abort();
        }
    }
    for (auto& h : tasks.running) {
        auto join = h.join();
        (void)co_await std::move(join);
    }
    tasks.running.clear();
    if (!queue->failed.empty()) co_return std::unexpected(std::move(queue->failed.begin()->second));
    co_return queue->result;
}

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

DirResult<void> check_manifest_ref(const BlobRef& manifest_ref) {
    using Err = DirTransferError;
    if (!manifest_ref.is_tree() && manifest_ref.size > kMaxManifestBlobBytes)
        return std::unexpected(Err::bad_manifest(fmt::format("manifest blob of {} bytes exceeds the cap of {} bytes",
                                                             manifest_ref.size, kMaxManifestBlobBytes)));
    if (manifest_ref.is_small() && manifest_ref.size > kMaxSmallBlobBytes)
        return std::unexpected(Err::bad_manifest(
            fmt::format("manifest Small blob of {} bytes exceeds {}", manifest_ref.size, kMaxSmallBlobBytes)));
    return {};
}

rt::Task<DirResult<FetchDirResult>> fetch_dir_tree(std::shared_ptr<zere::node::ZereNode> node, BlobRef manifest_ref,
                                                   uint64_t source_id, std::filesystem::path dest,
                                                   uint64_t concurrency) {
    auto source = mesh_blob_source(std::move(node), source_id);
    const FetchDirOptions options{.concurrency = concurrency};
    auto task = fetch_dir_tree(std::move(source), std::move(manifest_ref), std::move(dest), options);
    co_return co_await std::move(task);
}

rt::Task<DirResult<FetchDirResult>> fetch_dir_tree(std::shared_ptr<DirBlobSource> source, BlobRef manifest_ref,
                                                   std::filesystem::path dest, FetchDirOptions options) {
    using Err = DirTransferError;
    // 1. The manifest, within its caps.
    if (auto ok = check_manifest_ref(manifest_ref); !ok) co_return std::unexpected(std::move(ok.error()));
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

    // Every path and link checked, every reference read and the declared total measured, all in
    // memory, before anything is made.
    auto planned = plan_tree(*manifest);
    if (!planned) co_return std::unexpected(std::move(planned.error()));
    auto& [dir_set, files, plan, declared_total] = *planned;
    if (options.max_total_bytes && declared_total > *options.max_total_bytes)
        co_return std::unexpected(Err::bad_manifest(fmt::format(
            "declared total of {} bytes exceeds the cap of {} bytes", declared_total, *options.max_total_bytes)));
    const std::filesystem::path parent = parts->parent;
    const std::string name = parts->name;
    const std::filesystem::path& destination = dest;
    auto measure = [parent]() -> DirResult<uint64_t> { return free_bytes_near(parent); };
    auto measure_task = run_job<uint64_t>(nullptr, std::move(measure));
    const uint64_t room = (co_await std::move(measure_task)).value_or(std::numeric_limits<uint64_t>::max());
    if (declared_total > room)
        co_return std::unexpected(Err::bad_manifest(fmt::format(
            "declared total of {} bytes exceeds the {} bytes free at {}", declared_total, room, parent.string())));

    // 4. Staging.
    auto create = [parent, name]() { return create_staging_dir(parent, name); };
    auto create_task = run_job<std::filesystem::path>(nullptr, std::move(create));
    auto staging_path = co_await std::move(create_task);
    if (!staging_path) co_return std::unexpected(std::move(staging_path.error()));

    auto jobs = std::make_shared<JobTracker>();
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

        // 7-9. File entries.
        auto entries_task = fetch_entries(std::move(files), staging, source, jobs, options.concurrency);
        auto fetched = co_await std::move(entries_task);
        if (!fetched) {
            failure = std::move(fetched.error());
            break;
        }
        result = *fetched;

        // 12. Links (checked before staging) that cannot be made are skipped.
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
