#pragma once

#include <sys/stat.h>
// Files: atomic replacement, owner-only files and directories, and whole-file reads and writes on
// descriptors. Paths that must not be redirected are opened with O_NOFOLLOW; files that hold secrets
// get their owner-only mode before any byte is written.

#include "platform/error.hpp"
#include "platform/fd.hpp"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace qel::platform {

// Replaces `path` with `bytes` so that readers see either the old or the new content: a new file is
// created next to it (O_EXCL, O_NOFOLLOW, close-on-exec) with exactly `mode`, written, fsynced and
// renamed over `path`, then the directory is fsynced. On any failure before the rename the
// temporary file is removed and `path` is untouched. A symlink at `path` is replaced, not followed.
OsResult<void> write_file_atomic(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                                 mode_t mode = 0600);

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

// Opens an existing regular file for reading, refusing symlinks (ELOOP) and anything that is not a
// regular file once opened (EINVAL).
OsResult<UniqueFd> open_regular_file_no_follow(const std::filesystem::path& path);

// The common step of every open above: opens `path` with `flags` plus O_CLOEXEC | O_NOFOLLOW |
// O_NONBLOCK (so a FIFO planted at the path cannot hang the open; the flag stays set for the caller
// to clear), refuses a symlink and anything that is not a regular file, and fills `st` when given.
// `op` names the operation in error texts.
OsResult<UniqueFd> open_regular_checked(const std::filesystem::path& path, int flags, mode_t mode,
                                        const std::string& op, struct stat* st = nullptr);

// Writes all of `bytes` at the current offset, retrying on EINTR and short writes.
OsResult<void> write_all(int fd, std::span<const uint8_t> bytes);
// Reads from the current offset to end of file.
OsResult<std::vector<uint8_t>> read_all(int fd);

}  // namespace qel::platform
