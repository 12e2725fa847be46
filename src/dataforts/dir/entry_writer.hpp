#pragma once
// Writing the file entries of a directory fetch: the blob of one entry is fetched from the source
// node and written at its path inside the staging directory, chunk by chunk for a chunked blob (one
// chunk in memory at a time), whole otherwise. Every blob and chunk is asked for with its declared
// length, so a holder announcing another length is refused before its data is taken in.
//
// Each entry holds one permit of the fetch's entry semaphore and min(max(size, 1), 4 MiB) permits of
// its 8 MiB byte semaphore while it fetches and writes, and gives both back on every way out.
// File creation, chunk writes and writes above 256 KiB run on the blocking pool; the fetch's job
// tracker knows how many run, so a failed fetch removes its staging directory only once none does.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "dataforts/blob_ref.hpp"
#include "dataforts/dir/jobs.hpp"
#include "dataforts/dir/manifest.hpp"
#include "dataforts/dir/staging.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

namespace qel::zere::node {
class ZereNode;
}

namespace qel::dataforts::dir {

inline constexpr size_t kInlineWriteLimit = 262144;
inline constexpr uint64_t kEntryPermits = 16;
inline constexpr uint64_t kByteBudget = 8388608;
inline constexpr uint64_t kMaxEntryBytePermits = 4194304;

// min(max(size, 1), 4 MiB).
constexpr uint32_t byte_permits_for(uint64_t size) noexcept {
    return static_cast<uint32_t>(size == 0 ? 1 : (size > kMaxEntryBytePermits ? kMaxEntryBytePermits : size));
}

// Where a fetch gets its blobs: one blob by hash, of a known length, from the source node.
class DirBlobSource {
public:
    virtual ~DirBlobSource() = default;
    virtual rt::Task<BlobResult<Bytes>> fetch_blob(Hash hash, uint64_t expected_len) = 0;
};

// The mesh's blob transfer from `source_id` through `node`.
std::shared_ptr<DirBlobSource> mesh_blob_source(std::shared_ptr<zere::node::ZereNode> node, uint64_t source_id);

// The whole content of one blob: a Small by its hash, a Manifest chunk after chunk (one request at a
// time); a Tree is refused without a request.
rt::Task<DirResult<Bytes>> fetch_dir_blob(DirBlobSource& source, const BlobRef& ref);
rt::Task<DirResult<Bytes>> fetch_dir_blob(std::shared_ptr<zere::node::ZereNode> node, uint64_t source_id,
                                          const BlobRef& ref);

// An entry's file: its names below the staging directory.
struct EntryFile {
    std::shared_ptr<const StagingDir> staging;
    std::vector<std::string> names;
};

// Fetches and writes one file entry; the number of bytes written. `mode` is not applied.
rt::Task<DirResult<uint64_t>> fetch_file_entry(EntryFile file, BlobRef ref, rt::Semaphore entries, rt::Semaphore bytes,
                                               std::shared_ptr<DirBlobSource> source, uint32_t byte_permits,
                                               uint32_t mode, std::shared_ptr<JobTracker> jobs = nullptr);

}  // namespace qel::dataforts::dir
