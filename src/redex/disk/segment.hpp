#pragma once
// DiskSegment: the files of a persistent RedEX file's live generation and the state its appends,
// syncs and background flushes share.
//
// Append handles (`dat`, `idx`, `ts`) are used only by appends that hold the file's state lock, one
// handle lock at a time. Flushes reach the same descriptors through sync handles of their own, locked
// apart, so a flush never waits for an append's write and the other way round (fdatasync takes no
// lock a write holds on the open file; one descriptor per file is all the system needs). Compaction
// swaps all six under the state lock.
//
// `idx` and `ts` records are not written with a system call each: they are copied into a shared
// writable mapping of the file, i.e. straight into the page cache, which keeps them across a kill
// of the process just as a write() would, and which the flushes of the sync handles cover. For that
// the file is kept ahead of its records by a zero-filled reserve, allocated in steps (fallocate, so
// a full disk fails the append that grows it rather than a later page fault). The recorded length is
// the logical one; `cut_reserve` (close) sets the files back to it. A sync flushes the reserve
// with the records and leaves it in place, so the appends after it do not allocate it again;
// recovery cuts a reserve that a crash or a killed writer left behind (an all-zero record is never a valid one: the
// checksum of an empty payload is not 0). Where the file system cannot do that (no fallocate, no shared mapping),
// records are written with one write() per file and call, as `dat` is.

#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/fd.hpp"
#include "redex/disk/layout.hpp"
#include "redex/entry.hpp"
#include "redex/error.hpp"
#include "redex/file_index.hpp"
#include "redex/heap.hpp"
#include "runtime/sync.hpp"

namespace qel::redex::disk {

enum class FileKind : uint8_t { Dat = 0, Idx = 1, Ts = 2 };
const char* file_name(FileKind k) noexcept;

class DiskSegment;

// What opening a channel's files hands back.
struct Recovered {
    std::shared_ptr<DiskSegment> segment;
    // The generation's records, `idx` and `ts` at one record each, as views of the files (read on
    // demand, not copied), and the positions among them of the records that failed their checksum
    // (holes, ascending): the surviving entries are the others, in sequence order.
    std::shared_ptr<const StoredRecords> records;
    std::vector<uint64_t> holes;
    // The seq each hole stands for, by its position among the readable records around it (its own
    // seq field where those leave a gap it fits in); UINT64_MAX where none can be told.
    std::vector<uint64_t> hole_seqs;
    // The dat bytes recovery settled on: a view of the file, or a copy where it cannot be mapped.
    HeapSegment heap;
    uint64_t checksum_failures = 0;  // idx records that failed their checksum (kept in idx): holes.size()
    // Seq of the last surviving entry, when there is one.
    std::optional<uint64_t> last_seq;
    // Where appends continue: above every record kept in `idx`, the unreadable ones (holes) too, so
    // a sequence number never names two records on disk and a restart never numbers below a kept one.
    uint64_t next_seq = 0;
    // The channel directory's writer lock; whoever writes through `segment` holds it meanwhile.
    WriterLock lock;
};

class DiskSegment {
public:
    // Finds the live generation, repairs torn or inconsistent files and returns what survives (the
    // recovery steps are documented in recovery.cpp). `every_n` and `byte_threshold` (0 = off) drive
    // the flush request. `now_ns` is the time given to `ts` records that are missing.
    static Result<Recovered, RedexError> open(const std::filesystem::path& persistent_dir,
                                              std::string_view channel_name, uint64_t every_n, uint64_t byte_threshold,
                                              uint64_t now_ns);

    // A channel that `open` refuses because no generation of it can be read (a data file missing):
    // its generations and manifest are removed under the channel's writer lock, so the next open
    // starts it afresh. Only for channels whose content can be had again elsewhere (a chunk store
    // that holds the verified bytes). False, and nothing removed, when the channel has a readable
    // generation or holds nothing; an error when another writer holds it.
    static Result<bool, RedexError> discard_unreadable(const std::filesystem::path& persistent_dir,
                                                       std::string_view channel_name);

    const std::filesystem::path& channel_dir() const noexcept { return channel_dir_; }
    uint32_t live_gen() const noexcept { return live_gen_.load(std::memory_order_acquire); }
    std::filesystem::path live_dir() const;

    bool poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }
    uint64_t recorded_len(FileKind k) const noexcept { return lens_[idx(k)].load(std::memory_order_acquire); }

    // Writes of one append or batch, under the file's state lock. The reserve of `idx` and `ts` is
    // grown first where needed (a failure there has written nothing), then `dat` is written (skipped
    // when empty), then the `ts` records and the `idx` records are copied into their mappings, in
    // that order, so a kill at any point leaves `ts` at least as long as `idx` and `dat` at least as
    // long as `idx` needs (recovery cuts the rest). Without mappings `idx` and `ts` are written like
    // `dat`, each as one write under its own handle lock. A failed write cuts back every file
    // written for this call (ts, idx, dat); a failed cut poisons the segment. The error carries the
    // system's text.
    Result<void, RedexError> write_entries(std::span<const uint8_t> dat, std::span<const uint8_t> idx,
                                           std::span<const uint8_t> ts);
    // The same with `dat` given as the payloads themselves, written with one writev (per IOV_MAX
    // payloads) straight from the caller's buffers.
    Result<void, RedexError> write_entries(std::span<const iovec> dat, std::span<const uint8_t> idx,
                                           std::span<const uint8_t> ts);

    // Repair: writes the 20-byte `record` over the idx record at `position` (below the recorded
    // length) of the live generation and syncs `dat` and `idx`. The payload it names must have been
    // written with write_entries first. Under the file's state lock.
    Result<void, RedexError> rewrite_idx_record(uint64_t position, std::span<const uint8_t> record);

    // A duplicate of the live `dat` descriptor (the file's heap maps it); invalid when it cannot be
    // made.
    platform::UniqueFd dup_dat();

    // Counts entries for the fsync policy and raises the flush request at a threshold.
    void count_for_fsync(uint64_t entries, uint64_t bytes);

    // fdatasync of dat, idx, ts through the sync handles, in that order, stopping at the first
    // failure. Success resets the byte counter. With nothing changed in the files since the last
    // successful flush (or since the open, whose repairs were flushed as they were made), there is
    // nothing to make durable and no system call is made.
    Result<void, RedexError> flush();
    // Sets `idx` and `ts` back to their recorded lengths (drops the reserve), so the files hold
    // exactly their records. Under the file's state lock (no append may write meanwhile); errors
    // are ignored (a reserve left behind is cut by recovery). The next append grows it again.
    void cut_reserve();
    // Whether `idx` and `ts` are appended through mappings (tests).
    bool records_mapped() const noexcept { return records_mapped_; }
    // Tests: `idx` and `ts` written with write() from now on, as on a file system without mappings.
    void write_records_unmapped_for_test() { stop_mapping(); }
    // The flush of the background task: a failure is counted and kept for the next sync/close.
    void background_flush();
    // The first background failure since the last call, as the io error a sync reports.
    std::optional<RedexError> take_background_failure();
    uint64_t fsync_failures() const noexcept { return fsync_failures_.load(std::memory_order_relaxed); }
    // Flushes completed by the background task (tests count them).
    uint64_t background_flushes() const noexcept { return background_flushes_.load(std::memory_order_relaxed); }
    // Background flushes that ran on a thread driving tasks (tests: always 0, they run on the
    // blocking pool).
    uint64_t flushes_on_worker() const noexcept { return flushes_on_worker_.load(std::memory_order_relaxed); }
    // Flush requests raised by appends (tests count them).
    uint64_t flush_requests() const noexcept { return flush_requests_.load(std::memory_order_relaxed); }
    uint64_t event_counter() const noexcept { return event_counter_.load(std::memory_order_relaxed); }
    uint64_t byte_counter() const noexcept { return byte_counter_.load(std::memory_order_relaxed); }

    const rt::Notify& flush_request() const noexcept { return flush_request_; }

    // Compaction: writes the kept state as the next generation (numbered above every generation
    // directory present, so a kept one is never overwritten), switches the manifest to it and
    // swaps the handles (all six locked), then removes the old generation directory. On failure the
    // live generation and handles are untouched.
    Result<void, RedexError> switch_generation(std::span<const uint8_t> idx, std::span<const uint8_t> ts,
                                               uint64_t dat_base);

    DiskSegment(std::filesystem::path channel_dir, uint32_t live_gen, uint64_t every_n, uint64_t byte_threshold);
    ~DiskSegment();
    DiskSegment(const DiskSegment&) = delete;
    DiskSegment& operator=(const DiskSegment&) = delete;

    // Takes the live generation's files as recovery opened them (read/write, appending) and left
    // them: `lens` are their lengths.
    void adopt_handles(platform::UniqueFd (&fds)[3], const uint64_t (&lens)[3]);

private:
    static constexpr std::size_t idx(FileKind k) noexcept { return static_cast<std::size_t>(k); }
    struct Handle {
        std::mutex mutex;
        platform::UniqueFd fd;
    };
    // The descriptor of the append handle of the same file, under a lock of its own; it changes only
    // while both locks are held.
    struct SyncHandle {
        std::mutex mutex;
        int fd = -1;
    };

    // The shared writable mapping of `idx` or `ts`: a window of the file from `off` (page aligned),
    // and how far the file itself reaches (`alloc`: recorded length plus reserve). Only bytes below
    // `alloc` are ever touched.
    struct RecordMap {
        uint8_t* addr = nullptr;
        uint64_t off = 0;
        uint64_t len = 0;
        uint64_t alloc = 0;
    };

    // Cuts one file of the live generation back to `len`; a failure poisons the segment.
    void rollback_truncate(FileKind k, uint64_t len);
    // Makes room for `n` more bytes after the recorded length of `k` (Idx or Ts): grows the reserve
    // and moves the window where needed. Returns where those bytes go. A file system that cannot
    // allocate or map turns the mappings off (`unsupported`), with the reserve cut again.
    Result<uint8_t*, RedexError> room_for(FileKind k, uint64_t n, bool& unsupported);
    // The write path with mappings: `dat`, then `ts` and `idx` copied to where room_for put them.
    Result<void, RedexError> write_mapped(std::span<const iovec> dat, std::span<const uint8_t> idx,
                                          std::span<const uint8_t> ts, uint8_t* idx_at, uint8_t* ts_at);
    // Counts a change to the files, once it is made: a flush that started before it does not cover it.
    void changed() noexcept { changes_.fetch_add(1, std::memory_order_acq_rel); }
    struct ChangeGuard {
        DiskSegment& seg;
        ~ChangeGuard() { seg.changed(); }
    };
    // Unmaps both windows and forgets the reserves (the descriptors changed, or the file goes).
    void drop_maps() noexcept;
    // Turns the mappings off for good: windows unmapped, reserves cut.
    void stop_mapping();

    std::filesystem::path channel_dir_;
    std::atomic<uint32_t> live_gen_;
    uint64_t every_n_;
    uint64_t byte_threshold_;
    Handle append_[3];
    SyncHandle sync_[3];
    RecordMap maps_[3];  // Idx and Ts only
    bool records_mapped_ = true;
    std::atomic<uint64_t> lens_[3]{};
    std::atomic<bool> poisoned_{false};
    std::atomic<uint64_t> event_counter_{0};
    std::atomic<uint64_t> byte_counter_{0};
    // Changes made to the files (appends, cuts, rewrites), and how many of them the last successful
    // flush covered.
    std::atomic<uint64_t> changes_{0};
    std::atomic<uint64_t> flushed_changes_{0};
    std::atomic<uint64_t> fsync_failures_{0};
    std::atomic<uint64_t> background_flushes_{0};
    std::atomic<uint64_t> flush_requests_{0};
    std::atomic<uint64_t> flushes_on_worker_{0};
    std::mutex failure_mutex_;
    std::optional<std::string> background_failure_;
    rt::Notify flush_request_;
};

}  // namespace qel::redex::disk
