#pragma once
// A directory fetch builds its tree in a staging directory beside the destination and swaps it in
// whole. Names beside the destination: "." + name + ".fetch_" (staging) or ".replaced_" (the old
// destination while it is being removed) + 16 hex digits of a suffix drawn fresh per candidate:
// C xor rotl64(T, 17) xor rotl64(PID, 43), C a process-wide counter, T the system time in ns.
//
// Inside the staging directory everything is created relative to directory descriptors, one name at
// a time and never through a link (O_NOFOLLOW), so a link planted in the tree cannot redirect a
// write. The staging directory is 0700 while it is built and gets the default mode just before it is
// swapped in. An existing destination is exchanged with the staging directory in one step
// (renameat2 RENAME_EXCHANGE), so at every moment the destination is the old tree or the new one;
// an absent one is renamed into place without replacing anything (RENAME_NOREPLACE). Trees are
// removed without following links.
//
// All of these block; the fetch runs them on the blocking pool.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dataforts/dir/manifest.hpp"
#include "platform/error.hpp"
#include "platform/fd.hpp"

namespace qel::dataforts::dir {

inline constexpr int kNameCandidates = 8;

// An Io error with the system's text.
DirTransferError io_failure(const platform::OsError& e);

// The next suffix value, and its 16-digit text.
uint64_t next_unique_suffix() noexcept;
// Replaces the suffix source (tests force colliding names with it); nullptr restores the one above.
using SuffixSource = uint64_t (*)() noexcept;
void set_suffix_source_for_testing(SuffixSource source) noexcept;
std::string suffix_hex(uint64_t v);

// The parent (P, "." when none) and final name (N, invalid UTF-8 as U+FFFD) of a destination;
// nothing when it has no final component (empty, a root, or ending in "..").
struct DestParts {
    std::filesystem::path parent;
    std::string name;
};
std::optional<DestParts> split_dest(const std::filesystem::path& dest);

// Creates P with its missing ancestors, then the first of 8 fresh staging names (mode 0700). First it
// removes what killed fetches into the same destination left: staging directories of this name that
// no live fetch holds (a fetch holds its staging directory's lock from its open until it is done) and
// that have not changed for `kAbandonedAfterSecs` (which covers the moment between a fetch's mkdir and
// its lock).
DirResult<std::filesystem::path> create_staging_dir(std::filesystem::path parent, std::string name);
inline constexpr int64_t kAbandonedAfterSecs = 2;
// Staging directories of `name` in `parent` that were removed as abandoned (counted per process).
uint64_t abandoned_staging_removed() noexcept;

// Replaces `dest` with the finished staging directory (see above); the replaced tree, file or link
// is removed afterwards, its removal's failure ignored.
DirResult<void> swap_into_place(std::filesystem::path dest, std::filesystem::path staging);

// Removes a directory and everything below it, never following a link; a path that is not a
// directory is refused. Iterative, with a bounded number of open descriptors, whatever the depth.
platform::OsResult<void> remove_staging_dir(std::filesystem::path staging);
// The same for the entry `name` of the directory `parent_fd`; a non-directory is unlinked when
// `any_kind` is set, refused otherwise.
platform::OsResult<void> remove_tree_at(int parent_fd, const std::string& name, bool any_kind);

// An open staging directory: the descriptor the entries are created under, holding the directory's
// lock (flock) for as long as it lives, so that no other fetch takes it for abandoned.
class StagingDir {
public:
    static DirResult<std::shared_ptr<StagingDir>> open(const std::filesystem::path& path);
    int fd() const noexcept { return fd_.get(); }
    const std::filesystem::path& path() const noexcept { return path_; }

    // The directory holding `names` (all but the last name, walked without following links).
    platform::OsResult<platform::UniqueFd> open_parent(const std::vector<std::string>& names) const;
    // Creates (or truncates) the regular file `names`, never through a link.
    platform::OsResult<platform::UniqueFd> create_file(const std::vector<std::string>& names) const;
    // Creates every directory of `dirs` (sorted by components, so parents come first) with the
    // missing ancestors; existing ones are kept.
    DirResult<void> create_dirs(const std::vector<std::vector<std::string>>& dirs) const;
    // Creates each link; one that cannot be made is skipped.
    void create_symlinks(const std::vector<std::pair<std::string, std::vector<std::string>>>& plan) const;

    std::filesystem::path display(const std::vector<std::string>& names) const;

private:
    StagingDir(platform::UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
    platform::UniqueFd fd_;
    std::filesystem::path path_;
};

// The mode a new directory gets by default (0777 without the process's umask).
unsigned default_dir_mode();

}  // namespace qel::dataforts::dir
