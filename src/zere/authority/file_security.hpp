#pragma once
// File and directory security of the node authority directory, expressed with file ownership and
// permission bits. A trusted owner is the effective user or root.
//
// - The authority directory must be a real directory (not a link), owned by a trusted owner and not
//   group/other-writable; an accepted directory is then restricted to owner-only 0700.
// - Its ancestors (from the nearest existing one, canonicalised, `/` excluded) must be owned by a
//   trusted owner and not group/other-writable unless the sticky bit is set: whoever controls an
//   ancestor can replace the directory's entry whatever the directory's own mode says.
// - A missing directory is created top-down, each level mode 0700 set explicitly, with the
//   ancestors checked before and after.
// - Authority files are opened only as regular files: a link is refused before the open, and the
//   open (O_NOFOLLOW | O_NONBLOCK, so a FIFO cannot hang it) is checked again on the descriptor.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "platform/error.hpp"
#include "platform/fd.hpp"

namespace qel::zere::authority {

inline constexpr const char* kRefuseSymlinkText = "refusing symlink: authority files must be regular files";
inline constexpr const char* kRefuseNonRegularText = "refusing non-regular file: authority files must be regular files";

// A refusal: a rule's detail (`io` false) or an operating-system failure already worded with its
// prefix (`io` true).
struct SecurityRefusal {
    bool io = false;
    std::string detail;
};

bool trusted_owner(uid_t uid) noexcept;

Result<void, SecurityRefusal> check_authority_ancestors(const std::filesystem::path& dir);
// For a path already seen (without following links) to be a directory.
Result<void, SecurityRefusal> secure_existing_authority_directory(const std::filesystem::path& dir);
// For a path that does not exist.
Result<void, SecurityRefusal> create_authority_directory(const std::filesystem::path& dir);

// Opens a regular authority file for reading. A missing file gives the not-found error (ENOENT);
// a link or a non-regular file an invalid-input refusal with the texts above. `st` receives the
// descriptor's status.
platform::OsResult<platform::UniqueFd> check_regular_authority_file(const std::filesystem::path& path,
                                                                    struct stat* st = nullptr);
// check_regular_authority_file, then the whole content.
platform::OsResult<std::vector<uint8_t>> read_authority_file(const std::filesystem::path& path);

}  // namespace qel::zere::authority
