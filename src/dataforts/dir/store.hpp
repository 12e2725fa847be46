#pragma once
// store_dir: stores a local directory tree as content-addressed blobs. The tree is walked on the
// blocking pool without following links (FIFOs, sockets and devices are skipped), the records sorted
// by relative path, and at most 16 entries are worked on at once: a file's content is read (on the
// task up to 256 KiB, on the blocking pool above), cut into 4 MiB chunks and stored through the
// adapter under its Small or Manifest reference, while taking one entry permit and
// min(max(size, 1), 4 MiB) of 8 MiB byte permits. Then the manifest, sorted by path, is stored the same
// way; its BlobRef names the tree. The first error recorded wins; blobs stored before it stay.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "dataforts/adapter.hpp"
#include "dataforts/blob_ref.hpp"
#include "dataforts/dir/manifest.hpp"

namespace qel::dataforts::dir {

struct DirWalkEntry {
    enum class Type : uint8_t { File, Dir, Link };
    std::filesystem::path full_path;
    std::string relative;  // manifest form: names as UTF-8 (invalid parts as U+FFFD) joined with "/"
    Type type = Type::File;
    uint64_t size = 0;
};

// Every item below `root` (not the root itself), unsorted. Io on any failure to list or inspect.
DirResult<std::vector<DirWalkEntry>> walk_dir(const std::filesystem::path& root);

rt::Task<DirResult<BlobRef>> store_dir(std::shared_ptr<BlobAdapter> adapter, std::filesystem::path root);

// The reference of `content` by fixed chunking (a Small for at most 4 MiB, else a Manifest), with
// the "zere://" URI of its whole BLAKE3 digest.
BlobResult<BlobRef> reference_for(std::span<const uint8_t> content);

}  // namespace qel::dataforts::dir
