#pragma once
// A fresh directory, owner-only, removed with everything in it when the test is done: under the
// system's temporary folder, or in memory (/dev/shm) for tests that write many small files and would
// otherwise spend their run on the disk.

#include <filesystem>
#include <string_view>

namespace qel::test {

struct TempDir {
    enum class Where { Disk, Memory };

    // `prefix` starts the directory's name (prefix-XXXXXX). Memory falls back to the temporary folder
    // where the system has no /dev/shm. A directory that cannot be made throws, which fails the test
    // where it stands instead of letting it write into the working directory.
    explicit TempDir(std::string_view prefix = "qel-test", Where where = Where::Disk);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::filesystem::path path;
};

}  // namespace qel::test
