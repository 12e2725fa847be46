#pragma once
// fetch_dir_tree: rebuilds under `dest` a tree that another node stored with store_dir. The manifest
// is fetched and decoded, every path joined and every blob reference read and measured before
// anything is made on disk; the tree is then built in a staging directory beside `dest` (directories,
// then the files, at most 16 entries in progress and 8 MiB of byte permits, then the links, each
// checked to stay inside the tree) and swapped into place. Any failure after the staging directory
// exists stops the entries still running, waits for them and removes it; `dest` changes only in the
// final swap.
//
// Refused before staging (BadManifest): a manifest blob above 64 MiB, Small references above 4 MiB,
// and a declared total that exceeds the free space beside `dest` or the caller's cap.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "dataforts/blob_ref.hpp"
#include "dataforts/dir/entry_writer.hpp"
#include "dataforts/dir/manifest.hpp"

namespace qel::zere::node {
class ZereNode;
}

namespace qel::dataforts::dir {

inline constexpr uint64_t kMaxManifestBlobBytes = 67108864;
inline constexpr uint64_t kMaxSmallBlobBytes = 4194304;

// The caps a manifest reference must meet before anything of it is fetched: at most 64 MiB in all
// (a Small one at most 4 MiB), whatever reads it (the directory fetch, the manifest read). BadManifest
// otherwise.
DirResult<void> check_manifest_ref(const BlobRef& manifest_ref);

struct FetchDirOptions {
    uint64_t concurrency = 0;                 // entry permits; 0 selects 16
    std::optional<uint64_t> max_total_bytes;  // a cap on the manifest's declared total
};

struct FetchDirResult {
    uint64_t files_written = 0;
    uint64_t bytes_written = 0;
    friend bool operator==(const FetchDirResult&, const FetchDirResult&) = default;
};

rt::Task<DirResult<FetchDirResult>> fetch_dir_tree(std::shared_ptr<zere::node::ZereNode> node, BlobRef manifest_ref,
                                                   uint64_t source_id, std::filesystem::path dest,
                                                   uint64_t concurrency = 0);
rt::Task<DirResult<FetchDirResult>> fetch_dir_tree(std::shared_ptr<DirBlobSource> source, BlobRef manifest_ref,
                                                   std::filesystem::path dest, FetchDirOptions options = {});

// Entry tasks of fetches alive in this process right now (each holds at most one entry's work).
uint64_t live_fetch_entry_tasks() noexcept;

}  // namespace qel::dataforts::dir
