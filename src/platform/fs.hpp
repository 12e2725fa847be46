#pragma once

#include <sys/stat.h>
// Files: atomic replacement, owner-only files and directories, and whole-file reads and writes on
// descriptors. Paths that must not be redirected are opened with O_NOFOLLOW; files that hold secrets
// get their owner-only mode before any byte is written.

#include "platform/error.hpp"
#include "platform/fd.hpp"

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace qel::platform {

// How replace_file makes and publishes its temporary file.
enum class DirSync : uint8_t {
    Required,    // the directory is fsynced after the rename and a failure is reported
    BestEffort,  // the directory is fsynced after the rename; a failure is ignored
    None,        // the directory is left to the file system
};

struct ReplaceOptions {
    mode_t mode = 0600;
    // true: the file gets exactly `mode`, set before any byte is written; false: `mode` narrowed by
    // the process umask, as open(2) leaves it.
    bool exact_mode = true;
    DirSync dir_sync = DirSync::Required;
    // The temporary file is `temp_prefix` + 16 random hex digits + `temp_suffix`, in the target's
    // directory, created with O_EXCL (a taken name draws again). An empty prefix means "." + the
    // target's name (shortened so the name stays within NAME_MAX) + ".".
    std::string temp_prefix;
    std::string temp_suffix = ".tmp";
    // A name the caller made unique itself (e.g. one a sweeper recognises), used once with O_EXCL;
    // overrides prefix and suffix.
    std::string temp_name;
};

// The step of a replace that failed.
enum class ReplaceStep : uint8_t { Create, Chmod, Write, Sync, Close, Rename, SyncDir };

struct ReplaceError {
    ReplaceStep step = ReplaceStep::Create;
    std::filesystem::path temp;  // the temporary file (empty when none could be named)
    OsError os;                  // operation names the step and its path
};

// Replaces `path` with `bytes` so that readers see either the old or the new content, never a part:
// a new file is created next to it under a unique name (O_EXCL, O_NOFOLLOW, close-on-exec), written
// whole (short writes and EINTR retried), fsynced, closed and renamed over `path`; then the directory
// is fsynced as `dir_sync` says. On any failure up to and including the rename the temporary file is
// removed and `path` is untouched. A symlink at `path` is replaced, not followed.
std::expected<void, ReplaceError> replace_file(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                                               const ReplaceOptions& opts = {});

// replace_file with exactly `mode` and a required directory sync; the error is the failed step's.
OsResult<void> write_file_atomic(const std::filesystem::path& path, std::span<const uint8_t> bytes, mode_t mode = 0600);

// Flushes a directory's entries (after a rename or a create in it).
OsResult<void> sync_directory(const std::filesystem::path& dir);

// Creates `path` (and any missing parents) as directories with mode 0700, or checks an existing one.
// Either way the directory must then be a real directory (not a symlink), owned by the current
// user and not writable by group or others; otherwise the refusal says which rule failed.
OsResult<void> ensure_private_dir(const std::filesystem::path& path);

struct PrivateFileOptions {
    bool write = false;     // open read-write instead of read-only
    bool create = false;    // create when missing (mode 0600, set before any byte is written)
    bool truncate = false;  // empty an existing file (only with write)
};

// Opens an owner-only file. Symlinks are refused (O_NOFOLLOW: code ELOOP); the opened object must be
// a regular file, owned by the current user, with no group or other permission bits.
OsResult<UniqueFd> open_private_file(const std::filesystem::path& path, PrivateFileOptions opts = {});

// Makes an existing file owner-only (mode 0600) without following a symlink at `path`. The file must
// be a regular file owned by the current user. This is what restricting a secret file's access to
// its owner amounts to on a platform whose file security is the permission bits.
OsResult<void> restrict_to_owner(const std::filesystem::path& path);

// Opens `path` for reading as open(2) with O_RDONLY | O_CLOEXEC does (symlinks followed, any file
// type); the error is the system's, operation "open <path>".
OsResult<UniqueFd> open_read_only(const std::filesystem::path& path);

// Opens an existing regular file for reading, refusing symlinks (ELOOP) and anything that is not a
// regular file once opened (EINVAL). `st` receives the descriptor's status when given.
OsResult<UniqueFd> open_regular_file_no_follow(const std::filesystem::path& path, struct stat* st = nullptr);

// The owner-only rule of this platform's file security, on a status: the owner must be the current
// user (or root, where `root_trusted`: root can change any file whatever its owner), and none of the
// `forbidden` mode bits may be set. Says which part fails.
enum class OwnerRuleFault : uint8_t { None, Owner, Mode };
bool trusted_owner(uid_t uid, bool root_trusted) noexcept;
OwnerRuleFault owner_rule_fault(const struct stat& st, mode_t forbidden, bool root_trusted = false) noexcept;

// Opens a directory without following a symlink at `path` (a link or a non-directory fails with
// ELOOP or ENOTDIR, as the system reports it).
OsResult<UniqueFd> open_directory_no_follow(const std::filesystem::path& path);
// Creates one directory level with exactly mode 0700 (set on the new directory, whatever the umask).
// Fails with the system's error (EEXIST when it is there already).
OsResult<void> create_owner_only_dir(const std::filesystem::path& path);
// Sets an open file's mode to owner-only: 0700 for a directory, 0600 otherwise.
OsResult<void> restrict_open_to_owner(int fd, bool directory);

// The common step of every open above: opens `path` with `flags` plus O_CLOEXEC | O_NOFOLLOW |
// O_NONBLOCK (so a FIFO planted at the path cannot hang the open; the flag stays set for the caller
// to clear), refuses a symlink and anything that is not a regular file, and fills `st` when given.
// `op` names the operation in error texts.
OsResult<UniqueFd> open_regular_checked(const std::filesystem::path& path, int flags, mode_t mode,
                                        const std::string& op, struct stat* st = nullptr);

// Writes all of `bytes` at the current offset, retrying on EINTR and short writes. A write that
// takes nothing fails with the refusal "failed to write whole buffer" (code EIO).
OsResult<void> write_all(int fd, std::span<const uint8_t> bytes);
// Reads from the current offset to end of file, retrying on EINTR. `operation` names the read in
// the error.
OsResult<std::vector<uint8_t>> read_all(int fd, const std::string& operation = "read");

// Reads a state file whole, the one reader for the documents the library keeps between runs. The
// path is opened read-only without blocking (O_NONBLOCK, so a FIFO planted there cannot hang the
// open); a symlink is followed, but what it opens must be a regular file (fstat after the open
// refuses FIFOs, directories and devices, code EINVAL). A file larger than `max_bytes` is refused
// (code EFBIG) before anything is read, and the read stops one byte past the bound should the file
// grow meanwhile. A missing file is the system's ENOENT (or ENOTDIR), for the caller to treat as
// empty. Every error's operation and text name the file.
OsResult<std::vector<uint8_t>> read_state_file(const std::filesystem::path& path, std::size_t max_bytes);
// The same, from byte `from` to the end (an append-only log's tail): `max_bytes` bounds what is read.
OsResult<std::vector<uint8_t>> read_state_file_from(const std::filesystem::path& path, uint64_t from,
                                                    std::size_t max_bytes);

}  // namespace qel::platform
