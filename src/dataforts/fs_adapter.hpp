#pragma once
// FileSystemAdapter: Small blobs kept as plain files under one root directory, one file per content
// hash, for callers that register it in the adapter registry.
//
// Layout: <root>/<h0h1>/<h0..h63>, the 64 lower-case hex digits of the BLAKE3 hash, the shard directory
// named by the first two; the file holds exactly the payload. A store writes
// <h0..h63>.<pid>-<counter>-<nanos>.tmp in the shard directory, flushes it to stable storage and renames
// it over the final name, so the final name only ever holds complete content. Directories the adapter
// creates are owner-only (0700), files 0600. Temporary files left by processes that died mid-store are
// removed by the first store of each adapter.
//
// All file work runs on the runtime's blocking pool, at most 64 jobs per adapter at a time. Every read
// (and delete and stat) first checks that the blob path, every link resolved, stays inside the root.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dataforts/adapter.hpp"

namespace qel::dataforts {

// Blocking jobs one adapter runs at once.
inline constexpr uint64_t kFsAdapterPermits = 64;
// The read size (and largest item) of fetch_stream, and the items it buffers ahead of its consumer.
inline constexpr size_t kFsStreamChunkBytes = 262144;
inline constexpr size_t kFsStreamChannelItems = 4;

// A URI as not-found errors show it: cut to at most 256 bytes at a character boundary, control
// characters (U+0000-U+001F, U+007F-U+009F) written as \xHH, and "…" appended when it was cut.
std::string display_uri(std::string_view uri);

struct TempFileName {
    std::string hex;  // the final name
    uint64_t pid = 0;
    uint64_t counter = 0;
    uint64_t nanos = 0;
    friend bool operator==(const TempFileName&, const TempFileName&) = default;
};
std::string format_temp_file_name(const TempFileName& t);
// The parts of a temporary file's name, or nullopt for any other name.
std::optional<TempFileName> parse_temp_file_name(std::string_view name);

class FileSystemAdapter final : public BlobAdapter {
public:
    // Touches no file: the root is neither made absolute, checked nor created here.
    FileSystemAdapter(std::string id, std::filesystem::path root);

    const std::string& id() const override { return id_; }
    std::vector<std::string> schemes() const override { return {"file"}; }
    rt::Task<BlobResult<void>> store(BlobRef ref, Bytes data) override;
    rt::Task<BlobResult<Bytes>> fetch(BlobRef ref) override;
    rt::Task<BlobResult<Bytes>> fetch_range(BlobRef ref, uint64_t start, uint64_t end) override;
    rt::Task<BlobResult<bool>> exists(BlobRef ref) override;
    rt::Task<BlobResult<std::unique_ptr<BlobStream>>> fetch_stream(BlobRef ref) override;
    rt::Task<BlobResult<void>> delete_blob(BlobRef ref) override;
    rt::Task<BlobResult<BlobStat>> stat(BlobRef ref) override;

    const std::filesystem::path& root() const noexcept;
    std::filesystem::path blob_path(const BlobRef& ref) const;
    // Blocking: the blob path with every link resolved when it exists inside the root, nullopt when it
    // (or the root) does not exist, Backend when it resolves outside the root.
    BlobResult<std::optional<std::filesystem::path>> resolve_within_root(const std::filesystem::path& path) const;
    // Blocking: the root with every link resolved, computed once and then kept; nullopt while the root
    // does not exist.
    BlobResult<std::optional<std::filesystem::path>> canonical_root() const;
    // Permits of the job semaphore not in use (for tests and diagnostics).
    uint64_t available_permits() const;

    struct Shared;

private:
    std::string id_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace qel::dataforts
