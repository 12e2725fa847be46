#pragma once
// On-disk layout of a persistent RedEX channel.
//
// <persistent dir>/<name segments...>/   the channel directory
//     manifest       16 bytes naming the live generation:
//                    "REDM" | version 1 | generation u32 LE | 00 00 00 | check u32 LE
//                    check = low 32 bits of XXH3-64 (seed 0) of bytes 0-11
//     manifest.tmp   only while the manifest is being replaced
//     LOCK           the writer lock: flock()ed exclusively while a process has the channel open
//                    (upper case, so no channel name segment can collide with it)
//     v0000000001/   one directory per generation ("v" + 10 decimal digits, a u32)
//         dat        payloads of the non-inline entries, back to back
//         idx        20 bytes per entry: seq u64 | offset u32 | len u32 | checksum word u32 (all LE)
//         ts         8 bytes per entry: Unix nanoseconds u64 LE
//                    (while a writer has the channel open, `idx` and `ts` run ahead of their records
//                    with zeros, the reserve their mapped appends write into; close cuts it, and
//                    so does the next open when a crash or a killed writer left it)
//
// Every file is opened through the checked open (no symlink is followed, only regular files), and
// every generation directory is checked to be a directory, not a link.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/error.hpp"
#include "platform/fd.hpp"
#include "redex/entry.hpp"
#include "redex/error.hpp"

namespace qel::redex::disk {

inline constexpr std::size_t kIdxRecordBytes = 20;
inline constexpr std::size_t kTsRecordBytes = 8;
inline constexpr std::size_t kManifestBytes = 16;

std::array<uint8_t, kIdxRecordBytes> encode_idx_record(const RedexIndexEntry& e);
RedexIndexEntry decode_idx_record(const uint8_t* p);

std::array<uint8_t, kManifestBytes> encode_manifest(uint32_t generation);
// The generation a manifest names, or nothing when the bytes are not a valid manifest.
std::optional<uint32_t> parse_manifest(std::span<const uint8_t> bytes);

// "v" + the generation as ten zero-padded digits.
std::string generation_dir_name(uint32_t generation);
// The generation a directory name stands for: exactly "v" + 10 ASCII digits fitting in u32.
std::optional<uint32_t> parse_generation_name(std::string_view name);

// The channel directory of `channel_name` under `persistent_dir`: one nested directory per "/"
// segment. Each segment is checked again here (non-empty, not "." or "..", no NUL or backslash),
// so no name can reach outside the persistent directory.
Result<std::filesystem::path, RedexError> channel_dir(const std::filesystem::path& persistent_dir,
                                                      std::string_view channel_name);

std::filesystem::path generation_dir(const std::filesystem::path& channel_dir, uint32_t generation);

// An io RedexError from an OsError (the system's text).
RedexError io_error(const platform::OsError& e);

// Flushes a directory so that entries created or renamed in it survive a power failure.
Result<void, RedexError> fsync_dir(const std::filesystem::path& dir);
// Creates `dir` and any missing parents, flushing each parent that got a new entry. An existing
// path must be a directory and not a link.
Result<void, RedexError> create_dirs(const std::filesystem::path& dir);

// rename() replacing an existing target, then a flush of the target's directory.
Result<void, RedexError> durable_rename(const std::filesystem::path& from, const std::filesystem::path& to);
// manifest.tmp (created or truncated), its 16 bytes, fdatasync, close, durable rename over manifest.
Result<void, RedexError> write_manifest(const std::filesystem::path& channel_dir, uint32_t generation);
// The manifest's generation when the file is a valid manifest (never follows a link).
std::optional<uint32_t> read_manifest(const std::filesystem::path& channel_dir);
// What a generation directory holds.
//   Complete: a real directory with `idx` and `dat` as regular files (a missing `ts` is rebuilt).
//   Empty:    a real directory holding no data: none of `idx`, `dat`, `ts` exists, or only empty
//             regular files do (a creation cut short).
//   Broken:   data without a usable pair: `idx` or `dat` missing while something else holds bytes.
//   Absent:   no real directory (missing, or a link, which is never followed).
enum class GenerationState : uint8_t { Complete, Empty, Broken, Absent };
GenerationState generation_state(const std::filesystem::path& channel_dir, uint32_t generation);
// What a Broken generation has and lacks, for an error text ("v0000000002: no idx; has dat, ts").
std::string describe_generation(const std::filesystem::path& channel_dir, uint32_t generation);
// `idx` and `dat` of the generation exist as regular files, in a real directory.
bool generation_is_complete(const std::filesystem::path& channel_dir, uint32_t generation);
// Generation numbers of real directories, highest first; a missing channel directory gives none.
// `has_manifest_tmp`, when given, is set to whether `manifest.tmp` is among the entries.
Result<std::vector<uint32_t>, RedexError> list_generations(const std::filesystem::path& channel_dir,
                                                           bool* has_manifest_tmp = nullptr);
// Removes a generation directory with its contents; errors are ignored.
void remove_generation_dir(const std::filesystem::path& channel_dir, uint32_t generation);

// The writer lock of a channel directory: an exclusive flock() on `LOCK` in it, taken before
// recovery touches anything and held until release() or destruction. flock() locks belong to the
// open file description, so a second opener in the same process is refused like one in another
// process, and the kernel drops the lock when its holder dies (SIGKILL included): nothing stale is
// left behind. release() unlocks explicitly, so a forked child that inherited the descriptor does not
// keep the lock alive.
class WriterLock {
public:
    WriterLock() = default;
    ~WriterLock() { release(); }
    WriterLock(WriterLock&&) noexcept = default;
    WriterLock& operator=(WriterLock&& o) noexcept {
        if (this != &o) {
            release();
            fd_ = std::move(o.fd_);
        }
        return *this;
    }

    // Refused with the channel error "channel directory is in use by another writer: <dir>" when
    // another open file description holds the lock; other failures are io errors.
    static Result<WriterLock, RedexError> acquire(const std::filesystem::path& channel_dir);
    void release() noexcept;
    bool held() const noexcept { return fd_.valid(); }

private:
    platform::UniqueFd fd_;
};

// Opens one of a generation's files: regular file only, never through a link. `create` makes a
// missing file (0600); `append` opens for reading and appending.
Result<platform::UniqueFd, RedexError> open_data_file(const std::filesystem::path& path, bool create, bool append);
// One of a generation's files as recovery and the appends use it: opened once, for reading and
// appending, through the checked open. `size` is its length then; `existed` is false when this open
// created it.
struct GenFile {
    platform::UniqueFd fd;
    uint64_t size = 0;
    bool existed = false;
};
// A missing file is created (0600) when `create`; otherwise it gives an invalid descriptor.
Result<GenFile, RedexError> open_gen_file(const std::filesystem::path& path, bool create);
// Writes a whole new file (created or truncated), fdatasync, close.
Result<void, RedexError> write_whole_file(const std::filesystem::path& path, std::span<const uint8_t> bytes);
// Reads a whole file; nothing when it does not exist.
Result<std::optional<std::vector<uint8_t>>, RedexError> read_whole_file(const std::filesystem::path& path);

}  // namespace qel::redex::disk
