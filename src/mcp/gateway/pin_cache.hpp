#pragma once
// The pin store as a gateway reads it on every search, describe and invoke: the records of the last
// read, kept in memory while the file is the one that was read. Each read looks at the file's
// identity (device, inode, size, modification and change times; a save replaces the file, so it
// changes at least the inode and the change time) and reads the file again when any differ. A file
// changed less than a second (`kSettled`) before it was read is read again every time, until it is older: a
// later change within the same tick of the file system's clock could leave every time stamp as it
// was. A missing file holds no records, as the store reads it; one that cannot be read or parsed
// approves nothing and is read again next time.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "runtime/runtime.hpp"
#include "sdk/pins/store.hpp"

namespace qel::mcp {

class PinCache {
public:
    using Pins = std::shared_ptr<const std::map<std::string, sdk::pins::PinState>>;

    static constexpr std::chrono::nanoseconds kSettled{1'000'000'000};

    // `settled`: how long before a read the file must have been changed last for its records to be
    // kept (tests shorten it).
    explicit PinCache(std::filesystem::path path, std::chrono::nanoseconds settled = kSettled)
        : path_(std::move(path)), settled_ns_(settled.count()) {}
    const std::filesystem::path& path() const noexcept { return path_; }

    // The records now; nullptr when the file cannot be read or parsed.
    rt::Task<Pins> load(rt::RuntimeHandle rt);
    // How many times the file was read (a figure for tests and benchmarks).
    uint64_t reads() const;

private:
    struct FileStamp {
        bool present = false;
        uint64_t dev = 0, ino = 0, size = 0;
        int64_t mtime_ns = 0, ctime_ns = 0;
        friend bool operator==(const FileStamp&, const FileStamp&) = default;
    };
    // None: the file's state cannot be told (a failure other than its absence).
    std::optional<FileStamp> stamp_now() const;

    std::filesystem::path path_;
    int64_t settled_ns_;
    mutable std::mutex mu_;
    std::optional<FileStamp> stamp_;  // of the kept records, when they may be reused
    Pins pins_;
    uint64_t reads_ = 0;
};

}  // namespace qel::mcp
