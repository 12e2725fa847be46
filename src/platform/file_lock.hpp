#pragma once
// Whole-file advisory locks (flock) held through a descriptor this lock opens itself. flock locks
// belong to the open file description, so two FileLocks on one path conflict even inside one
// process. The lock file is opened without following symlinks, created empty (0600) when missing,
// never truncated, and must be a regular file. The lock is released when the FileLock is destroyed.

#include "platform/error.hpp"
#include "platform/fd.hpp"

#include <chrono>
#include <filesystem>
#include <optional>

namespace qel::platform {

class FileLock {
public:
    FileLock(FileLock&&) noexcept = default;
    FileLock& operator=(FileLock&&) noexcept = default;
    ~FileLock();

    // Waits as long as it takes for the exclusive lock.
    static OsResult<FileLock> lock_exclusive(const std::filesystem::path& path);

    // Takes the exclusive lock if it is free right now; an empty optional when another holder has it.
    static OsResult<std::optional<FileLock>> try_lock(const std::filesystem::path& path);

    // Store-file locking: tries at once, then retries with a sleep that starts at 1 ms and doubles up
    // to 50 ms, until `deadline`; the refusal after the deadline has code EWOULDBLOCK and says the
    // lock was still held.
    static OsResult<FileLock> lock_until(const std::filesystem::path& path,
                                         std::chrono::steady_clock::time_point deadline);

    // `<path>.lock`, the sidecar that guards a store file.
    static std::filesystem::path sidecar_for(const std::filesystem::path& store_path);

    // The locked descriptor (for identity checks such as fstat's st_dev/st_ino/st_nlink).
    int fd() const noexcept { return fd_.get(); }
    const std::filesystem::path& path() const noexcept { return path_; }

    // Releases the lock now (the destructor does the same).
    void unlock() noexcept;

private:
    FileLock(UniqueFd fd, std::filesystem::path path) noexcept : fd_(std::move(fd)), path_(std::move(path)) {}
    UniqueFd fd_;
    std::filesystem::path path_;
};

}  // namespace qel::platform
