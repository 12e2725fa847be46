#pragma once
// The machine-shared store files of the application layer (devices.json, delegation-revocations.json,
// mcp-pins.json, the payment stores): where they live by default, how they are read whole, written
// atomically and changed under a lock, and how their entity ids are read.
//
// - Default folder: $XDG_DATA_HOME when it is an absolute path, else $HOME (or the home directory of
//   the user's passwd entry) + "/.local/share"; then "qel-mesh". No folder without a home.
// - Reading: the whole file as UTF-8; a missing file (or folder) reads as nothing; a file that is not
//   well-formed UTF-8 is corrupt (the fault names the first bad byte, each store's error the file);
//   any other failure is an I/O fault with the system's text. A read first clears the store's
//   orphaned temporaries when it finds some and the lock is free (taking it for that moment only); a
//   reader that finds the lock held leaves them to the writer holding it.
// - Writing: the parent folders are created when missing, then write_file_atomic (a temporary file
//   ".<name>.<16 hex>.tmp" made with O_EXCL | O_NOFOLLOW and mode 0600, written, fsynced, renamed
//   over the store, and the folder fsynced), so a reader sees the old or the new file whole and a
//   planted link at the temporary name cannot redirect the write.
// - Changes: read-modify-write under an exclusive flock on `<path>.lock` (never truncated, never
//   removed), a fresh lock handle per acquisition so that two tasks of one process exclude each other
//   too. Every change of a store is saved under its lock, so a temporary of the store found while the
//   lock is held belongs to a writer that died mid-save: taking the lock removes them. The lock either
//   waits in the kernel (`lock_blocking`, for the blocking pool) or is tried
//   without blocking (`try_lock_once`) and retried by the caller's timer (store_file_tasks.hpp).
//
// Each store wraps a `StoreFault` in its own error type, whose texts carry the store path.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/file_lock.hpp"

namespace qel::sdk::store_file {

// "qel-mesh" in the user's data folder, or nothing when no home resolves.
std::optional<std::filesystem::path> default_folder();
// default_folder() / `file_name`.
std::optional<std::filesystem::path> default_path(std::string_view file_name);

struct StoreFault {
    enum class Kind : uint8_t { Io, Corrupt };
    Kind kind = Kind::Io;
    std::string detail;  // the system's or the reader's text

    static StoreFault io(std::string detail) { return {Kind::Io, std::move(detail)}; }
    static StoreFault corrupt(std::string detail) { return {Kind::Corrupt, std::move(detail)}; }
    bool is_io() const noexcept { return kind == Kind::Io; }
};

// The largest store file read whole (a FIFO, directory or device at the path is refused too).
inline constexpr std::size_t kMaxTextBytes = std::size_t{256} << 20;
// The file's text, or nothing when it does not exist.
Result<std::optional<std::string>, StoreFault> read_text(const std::filesystem::path& path);

// Replaces the file with `text` (parent folders created first).
Result<void, StoreFault> write_text(const std::filesystem::path& path, std::string_view text);

// Creates the store's parent folders, then waits as long as it takes for the exclusive lock on its
// sidecar. Blocks the calling thread: call it from the blocking pool or a plain thread.
Result<platform::FileLock, StoreFault> lock_blocking(const std::filesystem::path& store_path);

// Creates the store's parent folders, then tries the sidecar's lock once: nothing when another holder
// has it right now.
Result<std::optional<platform::FileLock>, StoreFault> try_lock_once(const std::filesystem::path& store_path);

// Whether `name` is one of write_text's temporaries of the store file `store_name`.
bool is_temporary_of(std::string_view name, std::string_view store_name);
// Removes the store's temporaries from its folder. Call it only with the store's lock held.
void remove_stale_temporaries(const std::filesystem::path& store_path);

// The waits between attempts of a polled lock: 1, 2, 4, 8, 16, 32, then 50 ms for ever.
uint32_t lock_retry_ms(uint32_t attempt) noexcept;

// A 32-byte id written as 64 hex digits of either case, with an optional "0x" prefix (lower-case x
// only). Refusals, the length first: "<what> must be 64 hex chars, got N" (N the byte length after
// the prefix) and "<what> has non-hex char at I" (the byte index after the prefix).
Result<std::array<uint8_t, 32>, std::string> parse_id_hex(std::string_view text, std::string_view what);

}  // namespace qel::sdk::store_file
