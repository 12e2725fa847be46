#pragma once
// Owner-only access for files that hold secrets (the device enrollment file). On this platform the
// permission bits stand in for an access list: the file is created mode 0600 before any secret byte
// is written, and restricting an existing file sets it to 0600 after checking that it is a regular
// file owned by the current user.

#include <cstdint>
#include <span>
#include <string>

#include "base/result.hpp"

namespace qel::zere {

// Writes `data` to `path` atomically: a temporary file in the same directory, created 0600 with
// O_EXCL and O_NOFOLLOW, written, flushed to disk and renamed over `path`. A symbolic link at `path`
// is replaced, never followed.
Result<void, TextError> write_owner_only_file(const std::string& path, std::span<const uint8_t> data);

// Restricts an existing file to its owner (mode 0600). Refuses a symbolic link, a file that is not a
// regular file and a file owned by another user.
Result<void, TextError> restrict_enrollment_file_acl(const std::string& path);

}  // namespace qel::zere
