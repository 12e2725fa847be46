#include "dataforts/dir/entry_writer.hpp"

#include <algorithm>

#include <fmt/format.h>

#include <unistd.h>

#include "dataforts/dir/jobs.hpp"
#include "dataforts/peer_reads.hpp"
#include "platform/fs.hpp"
#include "zere/blob/node_link.hpp"
#include "zere/node/node.hpp"

namespace qel::dataforts::dir {

namespace {

using platform::UniqueFd;

// Writes all of `bytes`; a write that takes nothing is the write-zero failure.
DirResult<void> write_whole(int fd, std::span<const uint8_t> bytes) {
    auto w = platform::write_all(fd, bytes);
    if (w) return {};
    if (!w.error().from_system) return std::unexpected(DirTransferError::io(w.error().message));
    return std::unexpected(io_failure(w.error()));
}

DirResult<void> write_file(const EntryFile& f, std::span<const uint8_t> bytes) {
    auto fd = f.staging->create_file(f.names);
    if (!fd) return std::unexpected(io_failure(fd.error()));
    return write_whole(fd->get(), bytes);
}

class MeshBlobSource final : public DirBlobSource {
public:
    MeshBlobSource(std::shared_ptr<zere::node::ZereNode> node, uint64_t source)
        : node_(std::move(node)), source_(source) {}
    rt::Task<BlobResult<Bytes>> fetch_blob(Hash hash, uint64_t expected_len) override {
        auto got = co_await zere::blob::fetch_blob_sized(*node_, hash, source_, expected_len);
        if (!got) co_return fail(blob_error_of(got.error()));
        co_return std::move(*got);
    }

private:
    std::shared_ptr<zere::node::ZereNode> node_;
    uint64_t source_;
};

}  // namespace

std::shared_ptr<DirBlobSource> mesh_blob_source(std::shared_ptr<zere::node::ZereNode> node, uint64_t source_id) {
    return std::make_shared<MeshBlobSource>(std::move(node), source_id);
}

rt::Task<void> JobTracker::wait_idle() const {
    for (;;) {
        auto notified = idle_.notified();
        if (running_.load() == 0) co_return;
        co_await notified.wait();
    }
}

namespace {

constexpr uint64_t kMaxReserveAhead = 4194304;

DirTransferError chunk_length_error(const Hash& hash, uint64_t declared, uint64_t got) {
    return DirTransferError::from_blob(BlobError::backend(fmt::format(
        "dir transfer: chunk {} delivered {} bytes, its reference declares {}", hash_hex(hash), got, declared)));
}

}  // namespace

rt::Task<DirResult<Bytes>> fetch_dir_blob(DirBlobSource& source, const BlobRef& ref) {
    if (ref.is_tree())
        co_return std::unexpected(DirTransferError::from_blob(
            BlobError::backend("dir transfer: BlobRef::Tree not supported by the directory wrapper")));
    if (ref.is_small()) {
        auto got = co_await source.fetch_blob(ref.hash, ref.size);
        if (!got) co_return std::unexpected(DirTransferError::from_blob(std::move(got.error())));
        co_return std::move(*got);
    }
    // Grown as the chunks arrive: a declared total reserves at most one chunk's worth ahead, so a
    // reference that declares more than its source delivers costs only what was delivered.
    std::vector<uint8_t> out;
    out.reserve(static_cast<size_t>(std::min<uint64_t>(ref.size, kMaxReserveAhead)));
    for (const auto& chunk : ref.chunks) {
        auto got = co_await source.fetch_blob(chunk.hash, chunk.size);
        if (!got) co_return std::unexpected(DirTransferError::from_blob(std::move(got.error())));
        if (got->size() != chunk.size)
            co_return std::unexpected(chunk_length_error(chunk.hash, chunk.size, got->size()));
        out.insert(out.end(), got->begin(), got->end());
    }
    co_return Bytes(std::move(out));
}

rt::Task<DirResult<Bytes>> fetch_dir_blob(std::shared_ptr<zere::node::ZereNode> node, uint64_t source_id,
                                          const BlobRef& ref) {
    auto source = mesh_blob_source(std::move(node), source_id);
    const BlobRef local = ref;
    co_return co_await fetch_dir_blob(*source, local);
}

rt::Task<DirResult<uint64_t>> fetch_file_entry(EntryFile file, BlobRef ref, rt::Semaphore entries, rt::Semaphore bytes,
                                               std::shared_ptr<DirBlobSource> source, uint32_t byte_permits,
                                               uint32_t /*mode: not applied*/, std::shared_ptr<JobTracker> jobs) {
    auto entry_permit = co_await entries.acquire(1);
    if (!entry_permit)
        co_return std::unexpected(DirTransferError::from_blob(BlobError::backend("dir fetch: semaphore closed")));
    auto byte_permit = co_await bytes.acquire(byte_permits);
    if (!byte_permit)
        co_return std::unexpected(DirTransferError::from_blob(BlobError::backend("dir fetch: byte semaphore closed")));

    // Named locals for what the jobs capture (see jobs.hpp).
    const EntryFile target = file;
    const std::shared_ptr<JobTracker> tracker = jobs;
    if (ref.is_manifest()) {
        auto create = [target]() -> DirResult<UniqueFd> {
            auto fd = target.staging->create_file(target.names);
            if (!fd) return std::unexpected(io_failure(fd.error()));
            return std::move(*fd);
        };
        auto create_task = run_job<UniqueFd>(tracker, std::move(create));
        auto opened = co_await std::move(create_task);
        if (!opened) co_return std::unexpected(std::move(opened.error()));
        UniqueFd fd = std::move(*opened);
        uint64_t written = 0;
        for (const auto& chunk : ref.chunks) {
            auto got = co_await source->fetch_blob(chunk.hash, chunk.size);
            if (!got) co_return std::unexpected(DirTransferError::from_blob(std::move(got.error())));
            // A file holds what its reference declares, never more: each chunk is its declared size.
            if (got->size() != chunk.size)
                co_return std::unexpected(chunk_length_error(chunk.hash, chunk.size, got->size()));
            written += got->size();
            Bytes data = std::move(*got);
            auto write = [fd = std::move(fd), data = std::move(data)]() mutable -> DirResult<UniqueFd> {
                auto w = write_whole(fd.get(), data.span());
                data = Bytes();
                if (!w) return std::unexpected(std::move(w.error()));  // the file closes with the job
                return std::move(fd);
            };
            auto write_task = run_job<UniqueFd>(tracker, std::move(write));
            auto back = co_await std::move(write_task);
            if (!back) co_return std::unexpected(std::move(back.error()));
            fd = std::move(*back);
        }
        auto close = [fd = std::move(fd)]() mutable -> DirResult<int> {
            fd.reset();
            return 0;
        };
        auto close_task = run_job<int>(tracker, std::move(close));
        (void)co_await std::move(close_task);
        co_return written;
    }

    auto blob = co_await fetch_dir_blob(*source, ref);
    if (!blob) co_return std::unexpected(std::move(blob.error()));
    const uint64_t len = blob->size();
    if (blob->size() <= kInlineWriteLimit) {
        auto w = write_file(target, blob->span());
        if (!w) co_return std::unexpected(std::move(w.error()));
    } else {
        Bytes data = std::move(*blob);
        auto write = [target, data = std::move(data)]() -> DirResult<int> {
            auto r = write_file(target, data.span());
            if (!r) return std::unexpected(std::move(r.error()));
            return 0;
        };
        auto write_task = run_job<int>(tracker, std::move(write));
        auto w = co_await std::move(write_task);
        if (!w) co_return std::unexpected(std::move(w.error()));
    }
    co_return len;
}

}  // namespace qel::dataforts::dir
