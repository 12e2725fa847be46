#pragma once
// RedexFile: one append-only event log (one channel).
//
// Every entry gets the next u64 sequence number, a 28-bit payload checksum and a wall-clock
// timestamp. Payloads of the retained entries live in memory (HeapSegment); the index (FileIndex)
// describes them with their timestamps. A persistent file also writes every entry to `dat`, `idx` and `ts`
// of its live generation before the entry becomes visible in memory; its heap is a read-only view of
// `dat` (the page cache holds the one copy of a payload). Reads are served from memory; tails
// receive each new entry through a bounded queue.
//
// Offsets are internal: a persistent file's offsets are `dat` offsets; compaction, skip and trims
// rebase a file's offsets to the dropped bytes and reset the heap base to 0, so a file that keeps
// appending and dropping from the front never reaches the u32 offset ceiling by age alone.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "redex/config.hpp"
#include "redex/entry.hpp"
#include "redex/error.hpp"
#include "redex/file_index.hpp"
#include "redex/heap.hpp"
#include "runtime/channel.hpp"
#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

namespace qel::redex {

namespace disk {
class DiskSegment;
class WriterLock;
}  // namespace disk
struct CloseSignal;

// A catch-up request of a replica (the fields of the sync request message).
struct CatchupRequest {
    ChannelId channel_id{};
    uint64_t from_seq = 0;
    uint32_t max_bytes = 0;
    uint64_t nonce = 0;
    uint8_t budget_class = 0;
};

struct CatchupResponse {
    ChannelId channel_id{};
    std::vector<RedexEvent> events;
    uint64_t first_seq = 0;
    uint64_t first_retained = 0;
    uint64_t nonce = 0;
};

// Catch-up budget: 0 or above 64 MiB means 64 MiB; class 1 is capped at 4 MiB. Each entry costs
// its length + 12.
inline constexpr uint64_t kCatchupHardCeiling = 0x4000000ull;
inline constexpr uint64_t kCatchupClass1Ceiling = 0x400000ull;

// Why a catch-up read failed; `message` is the whole text a rejection carries.
struct CatchupError {
    enum class Kind { BelowFirstRetained, HardCeiling, ChannelMismatch, ChecksumMismatch };
    Kind kind = Kind::BelowFirstRetained;
    std::string message;
    const std::string& to_string() const noexcept { return message; }
    friend bool operator==(const CatchupError&, const CatchupError&) = default;
};

using TailItem = Result<RedexEvent, RedexError>;
using TailReceiver = rt::mpsc::Receiver<TailItem>;

// Where a file's background work runs and which clock stamps its entries.
struct FileContext {
    rt::RuntimeHandle runtime;             // carries the fsync task (persistent files)
    std::shared_ptr<rt::NodeClock> clock;  // null: the system clock
};

class RedexFile {
public:
    // A heap-only file: next sequence 0, min(heap_capacity_hint, 64 MiB) bytes reserved.
    static std::shared_ptr<RedexFile> create_in_memory(std::string name, RedexFileConfig config, FileContext ctx = {});
    // A persistent file under `persistent_dir`: opens and recovers the channel's files, builds the
    // file from what survived and starts the fsync task of the policy on `ctx.runtime`.
    static Result<std::shared_ptr<RedexFile>, RedexError> open_persistent(const std::filesystem::path& persistent_dir,
                                                                          std::string name, RedexFileConfig config,
                                                                          FileContext ctx);
    // A heap-only file whose heap starts at `base` and already counts `filled` bytes of a hole
    // (no storage), so tests reach the 3 GiB and u32 offset edges without allocating them.
    static std::shared_ptr<RedexFile> create_in_memory_at_for_test(std::string name, RedexFileConfig config,
                                                                   uint64_t base, uint64_t filled,
                                                                   FileContext ctx = {});

    ~RedexFile();
    RedexFile(const RedexFile&) = delete;
    RedexFile& operator=(const RedexFile&) = delete;

    const std::string& name() const noexcept { return name_; }
    const RedexFileConfig& config() const noexcept { return config_; }
    bool is_persistent() const noexcept { return disk_ != nullptr; }
    bool is_closed() const noexcept { return closed_.load(std::memory_order_acquire); }

    // Replication: while fenced (this node is a member that does not lead the channel) every append
    // fails with "replication: not leader of '<name>'"; the replica's catch-up writes through
    // append_replicated, which the fence does not stop.
    void set_writer_fence(bool fenced) noexcept { fenced_.store(fenced, std::memory_order_release); }
    // Replication: a leader's lease on the node clock. From `until_ns` on `clock` every append is
    // fenced as well, so a leader that lost its majority refuses writes from the moment its lease
    // ends rather than from its next tick. UINT64_MAX (the default) is no lease.
    void set_writer_lease(std::shared_ptr<const rt::NodeClock> clock, uint64_t until_ns);
    bool writer_fenced() const noexcept {
        if (fenced_.load(std::memory_order_acquire)) return true;
        return lease_until_.load(std::memory_order_acquire) != UINT64_MAX && lease_ended();
    }
    Result<std::optional<uint64_t>, RedexError> append_replicated(std::span<const Bytes> payloads,
                                                                  uint64_t expected_next);
    // Replication: how an append made while fenced waits for this node to lead (before the first
    // election, or while a new one runs). `leads_elsewhere` says another member leads now (the append
    // then fails at once as not leader); `missing` names what keeps an election from completing, for
    // the error an append gets when no leader came within `wait_ms` (real time). Without one (null) a
    // fenced append fails at once. A caller on a runtime worker never waits (it could be the thread
    // the election needs).
    struct LeaderWait {
        // A non-empty text: appends are refused at once with it (this node cannot lead at all).
        std::function<std::string()> refused;
        // A non-empty text: appends are refused at once with it as a ListConflict (this node's list
        // lost to one agreed apart from it, and what it acknowledged is not in the name's log).
        std::function<std::string()> conflict;
        std::function<bool()> leads_elsewhere;
        // The leader this node knows, named in the not-leader refusal (none when it knows none).
        std::function<std::optional<uint64_t>()> leader;
        std::function<std::string()> missing;
        // A non-empty text: checked reads fail with it (this node's copy is known to differ from the
        // log it reads, so what it holds is not that log).
        std::function<std::string()> stale;
        // Set: only the entries below it are checked against the log this node reads; checked reads
        // return none from it on, and tails are given none from it on until it moves past them.
        std::function<uint64_t()> checked_end;
        uint64_t wait_ms = 0;
    };
    void set_leader_wait(std::shared_ptr<const LeaderWait> wait);
    // Tails after the leader wait's checked end moved or its copy was found to differ: the entries
    // now checked go out to the tails held below them, and a copy that differs ends every tail with
    // the stale error (they were given only checked entries, never a mix).
    void release_checked_tails();
    // Ok once this node may write: at once when unfenced, else after the leader wait above (the
    // appends make it first; a replicated write that checks what the log holds before it appends
    // makes it itself, so that nothing is applied from another leader between its check and append).
    // `interrupted` (asked at every look while the wait lasts) ends it early with an error, nothing
    // written: how a caller that can be interrupted (Ctrl-C in Python) leaves the wait at once.
    using Interrupted = std::function<bool()>;
    Result<void, RedexError> await_leadership(const Interrupted& interrupted = {}) const;
    // Replication: while set, `signal` is notified after every append and append_batch that added
    // entries (not append_replicated), so a leader can tell the members behind at once. Null unsets.
    void set_growth_signal(std::shared_ptr<rt::Notify> signal);

    // `interrupted`: as for await_leadership, for the append's wait for a leader.
    Result<uint64_t, RedexError> append(std::span<const uint8_t> payload, const Interrupted& interrupted = {});
    // The sequence of the first new entry; none for an empty list (checked before anything else but
    // the closed flag). `expected_next` guards against a concurrent writer (replication).
    Result<std::optional<uint64_t>, RedexError> append_batch(std::span<const Bytes> payloads,
                                                             std::optional<uint64_t> expected_next = {},
                                                             const Interrupted& interrupted = {});
    Result<std::optional<uint64_t>, RedexError> append_batch(std::span<const std::span<const uint8_t>> payloads,
                                                             std::optional<uint64_t> expected_next = {});

    // Events with start <= seq < end, in order. Entries whose bytes fail their checksum are skipped
    // and counted (checksum_skips), and remembered as unreadable (unreadable_seqs).
    std::vector<RedexEvent> read_range(uint64_t start, uint64_t end);
    // The same, but an unreadable entry in the range (damaged on disk: found at open, by a read or
    // by a scrub, and not repaired yet) fails the read with an error naming its seq instead of
    // being stepped over; so does a copy the leader wait calls stale, with its text.
    Result<std::vector<RedexEvent>, RedexError> read_range_checked(uint64_t start, uint64_t end);
    // The error a checked read fails with while this node's copy is known to differ from the log it
    // reads (none otherwise). The C and Python range reads, which step over damaged entries as
    // read_range does, fail with it too rather than hand out a copy that is not that log.
    std::optional<RedexError> stale_copy_error() const;
    // `end` cut to where the leader wait's checked prefix ends (unchanged without one): the end of
    // what a checked read, or a C or Python range read, returns.
    uint64_t checked_read_end(uint64_t end) const;
    // The first retained event whose bytes pass their checksum (read_range(0, next_seq()).front()
    // without reading the ones after it): the read of a file that holds one large payload, such as
    // a blob chunk. Its checksum runs on the processor's wide vectors where it has them (the same
    // value, at about twice the rate on AVX2); an entry that fails it is counted and remembered
    // as read_range does.
    std::optional<RedexEvent> read_first();
    // The same for a caller that wants the bytes in a buffer of its own: a first record of exactly
    // `dest`'s length is copied there in the pass that takes its checksum (`payload` empty; `dest`
    // holds the bytes only when the read returns). A record of another length (or an inline one) is
    // returned as read_first returns it, in `payload`. `dest` may be written even when the read
    // finds no record that passes.
    struct FirstRead {
        RedexIndexEntry entry;
        std::optional<Bytes> payload;
    };
    std::optional<FirstRead> read_first_into(std::span<uint8_t> dest);

    // Damage and its repair. Entries below next_seq that this file numbers but cannot serve: records
    // recovery found unreadable (holes) and entries whose bytes failed their checksum at a read or
    // a scrub, with start <= seq < end, ascending.
    std::vector<uint64_t> unreadable_seqs(uint64_t start = 0, uint64_t end = UINT64_MAX);
    // next_seq, or the first unreadable seq when there is one: how far this file holds a servable
    // prefix (what a replica may report as held). Takes no lock.
    uint64_t servable_next_seq() const noexcept {
        return std::min(next_seq(), first_unreadable_.load(std::memory_order_acquire));
    }
    // Writes `payload` back as the entry at the unreadable `seq` (fetched from a member that holds
    // it verified): the bytes go after the others in `dat`, the entry's idx record is written over
    // in place and both are synced before it returns. True when repaired; false when `seq` is not
    // unreadable here. Fails when the entry cannot be written back in place (its record is gone
    // from the live generation) or a write fails.
    Result<bool, RedexError> repair_entry(uint64_t seq, std::span<const uint8_t> payload);
    // Checks up to `max_entries` retained entries from `from_seq` on against their checksums and
    // remembers the failing ones as unreadable. Returns where the next step starts (wraps to 0 past
    // the end) and the count of new unreadable entries found.
    std::pair<uint64_t, uint64_t> scrub(uint64_t from_seq, std::size_t max_entries);
    // Entries written back by repair_entry since open.
    uint64_t repairs() const noexcept { return repairs_.load(std::memory_order_relaxed); }
    // The catch-up read of a replica; `own_id` is the channel id this file answers for.
    Result<CatchupResponse, CatchupError> read_since(const CatchupRequest& req, const ChannelId& own_id);

    uint64_t next_seq() const noexcept { return next_seq_.load(std::memory_order_acquire); }
    std::size_t len();
    // Seq of the first retained entry (0 when empty).
    uint64_t first_retained_seq();

    TailReceiver tail(uint64_t from_seq);

    // Flushes dat, idx, ts to stable storage (a heap-only file succeeds at once). `idx` and `ts`
    // keep the zero-filled reserve past their records that appends write into (close cuts it;
    // recovery after a crash tells it from records). Blocks the calling
    // thread; tasks use sync_async, which runs the flush on the blocking pool. A background flush
    // that failed since the last sync is reported here even when this flush succeeds.
    Result<void, RedexError> sync();
    rt::Task<Result<void, RedexError>> sync_async();
    // One-way and idempotent: ends tails with "file closed", signals the fsync task, then syncs. A
    // persistent file then releases its channel directory's writer lock (also released when the
    // file is destroyed), so another manager or process may open the channel.
    Result<void, RedexError> close();

    // Drops the `drop_count` oldest entries (a persistent file writes the kept state as the next
    // generation first). Blocking: the file-system work runs under the state lock.
    Result<void, RedexError> compact_to(uint64_t drop_count);
    // The retention evaluation: the largest drop count of the configured limits (event count, byte
    // total, age against the file's clock), then compact_to with it. Nothing runs it on a schedule:
    // the replication runtime's evict-oldest reaction calls it. Returns the count dropped.
    Result<uint64_t, RedexError> apply_retention();
    // The drop count the retention limits give now (no change).
    uint64_t retention_drop_count();
    // Heap-only files: drops entries below `target` and raises next_seq to it.
    Result<void, RedexError> skip_to(uint64_t target);
    // Persistent files too (a replica behind its leader's retention): drops every entry below `target`
    // as a new generation and raises next_seq in memory; a restart recovers the lower next_seq.
    Result<void, RedexError> skip_persistent_to(uint64_t target);
    // Replication repair: drops every entry at or above `seq` and sets next_seq to `seq` (a
    // persistent file writes the kept entries as the next generation first). Returns the count
    // dropped. Tails already given those entries keep them.
    Result<uint64_t, RedexError> truncate_from(uint64_t seq);
    // Truncations that lowered next_seq (the sequences from the cut on then name other entries). A
    // reader that keeps what it read (a model folded from the file) reads this before it reads
    // entries and again before it keeps them: a change means they may be gone.
    uint64_t rewinds() const noexcept { return rewinds_.load(std::memory_order_acquire); }
    // Calls the listener after every such truncation (on the truncating thread, no lock of the file
    // held) for as long as it lives; dead listeners are dropped as new ones come.
    void add_rewind_listener(std::weak_ptr<const std::function<void()>> listener);

    // Counters: background fsync failures, read_range entries skipped for a failed checksum,
    // recovery's checksum-failed idx records.
    uint64_t fsync_failures() const noexcept;
    uint64_t checksum_skips() const noexcept { return checksum_skips_.load(std::memory_order_relaxed); }
    uint64_t recovery_checksum_failures() const noexcept { return recovery_checksum_failures_; }
    // The disk segment of a persistent file (null for heap-only); tests and the fsync task use it.
    const std::shared_ptr<disk::DiskSegment>& disk_segment() const noexcept { return disk_; }
    // The timestamps of the retained entries, in order (tests).
    std::vector<uint64_t> timestamps();
    // Retained entries whose index records are held in memory, and those read from the records
    // stored on disk (tests: an open keeps only what it appends in memory).
    std::pair<std::size_t, std::size_t> index_residency();
    // Unreadable records that the live generation's `idx` still holds (counted at open; a compaction
    // keeps those above its first kept entry and drops those below it).
    uint64_t holes_on_disk() const noexcept { return holes_on_disk_.load(std::memory_order_relaxed); }
    // Flips a heap byte at dat offset `offset` (tests: an entry failing its checksum in memory).
    bool flip_heap_byte_for_test(uint64_t offset);
    // Heap bounds (tests): base offset and length.
    std::pair<uint64_t, uint64_t> heap_bounds();

    RedexFile(std::string name, RedexFileConfig config, HeapSegment heap, FileContext ctx);

private:
    struct Subscriber {
        rt::mpsc::Sender<TailItem> sender;
        // The next seq it is given: its start until it reached the end, then one past the last given.
        uint64_t from_seq = 0;
    };
    // Gives `s` the entries from its next seq below `upto`; false when its receiver is full or gone.
    bool feed_locked(Subscriber& s, uint64_t upto);
    // The end of what tails may be given now (the leader wait's checked end, none when unset).
    uint64_t tail_limit() const;

    // truncate_from under the state lock: the count dropped, and whether next_seq was lowered.
    Result<std::pair<uint64_t, bool>, RedexError> truncate_locked(uint64_t seq);
    Result<uint64_t, RedexError> append_one(std::span<const uint8_t> payload, const Interrupted& interrupted);
    void signal_growth();
    template <class Payloads>
    Result<std::optional<uint64_t>, RedexError> append_batch_impl(const Payloads& payloads,
                                                                  std::optional<uint64_t> expected_next);
    uint64_t now_ns() const;
    // Sets `idx` and `ts` back to their records (the segment keeps a reserve past them for appends),
    // so a closed file holds exactly its entries.
    void cut_reserve();
    // Materialises one entry; nothing when its bytes are not held or fail the checksum.
    // `verify` false: an entry appended under the same hold of the lock, whose payload checksum was
    // just computed from the very bytes the heap took, is handed out without hashing it again.
    std::optional<RedexEvent> materialise_locked(const RedexIndexEntry& e, bool verify = true);
    // The i-th retained entry failed its checksum: remembered as unreadable.
    void note_unreadable_locked(std::size_t i, const RedexIndexEntry& e);
    // Keeps the unreadable entries within [first retained, next_seq) (after drops and cuts); with
    // `positions_gone` (a new generation was written) their records are no longer where they were.
    void prune_unreadable_locked(bool positions_gone);
    void refresh_first_unreadable_locked() noexcept {
        first_unreadable_.store(unreadable_.empty() ? UINT64_MAX : unreadable_.begin()->first,
                                std::memory_order_release);
    }
    // Gives `ev` to the tails waiting for it; those held at `limit` (a tail_limit()) wait on.
    void deliver_locked(const RedexEvent& ev, uint64_t limit);
    std::size_t lower_bound_locked(uint64_t seq) const;
    uint64_t retention_drop_count_locked(uint64_t now);
    Result<void, RedexError> compact_locked(uint64_t drop_count);
    // Drops the first k entries in memory, rebasing the kept offsets to 0 at `dat_base`.
    void drop_front_locked(std::size_t k, uint64_t dat_base);
    // After a new generation was written from the retained entries: they are read from its records
    // (`holes`: the positions of the placeholders of unreadable entries among them).
    void restore_stored_locked(std::span<const uint64_t> holes = {});
    // The records of a new generation: index entries [from, to) with offsets lowered by `dat_base`,
    // and, in seq order among them, a placeholder (a record that fails its checksum, so the next open
    // finds it a hole again) for every unreadable entry with seq in [seq_lo, seq_hi), so the
    // knowledge that it is missing, and the place to write it back, survive the switch.
    struct GenerationRecords {
        std::vector<uint8_t> idx, ts;
        std::vector<uint64_t> holes;                             // placeholder positions
        std::vector<std::pair<uint64_t, uint64_t>> hole_of_seq;  // (seq, position)
    };
    GenerationRecords encode_generation_locked(std::size_t from, std::size_t to, uint64_t dat_base, uint64_t seq_lo,
                                               uint64_t seq_hi) const;
    // After the switch to those records: the unreadable entries' new places.
    void adopt_generation_holes_locked(const GenerationRecords& g);

    std::string name_;
    RedexFileConfig config_;
    FileContext ctx_;
    std::atomic<uint64_t> next_seq_{0};
    std::mutex state_;
    HeapSegment heap_;
    FileIndex index_;
    std::vector<Subscriber> subscribers_;
    std::shared_ptr<disk::DiskSegment> disk_;
    // Held from open until close (persistent files): no write reaches the files once it is released,
    // since appends and compaction look at `closed_` under the state lock.
    std::unique_ptr<disk::WriterLock> writer_lock_;
    std::shared_ptr<CloseSignal> close_notifier_;
    std::atomic<bool> closed_{false};
    std::atomic<bool> fenced_{false};
    std::atomic<std::shared_ptr<const LeaderWait>> leader_wait_;
    bool lease_ended() const noexcept;
    mutable std::mutex lease_lock_;
    std::shared_ptr<const rt::NodeClock> lease_clock_;
    std::atomic<uint64_t> lease_until_{UINT64_MAX};
    std::atomic<bool> growth_armed_{false};
    std::mutex growth_lock_;
    std::shared_ptr<rt::Notify> growth_;
    std::atomic<uint64_t> checksum_skips_{0};
    uint64_t recovery_checksum_failures_ = 0;
    std::atomic<uint64_t> holes_on_disk_{0};
    // Unreadable entries by seq: the stored position of a hole's record (none for an entry the index
    // still holds, or one whose record a new generation no longer has).
    std::map<uint64_t, std::optional<uint64_t>> unreadable_;
    // The seq from which unreadable entries count as retained (the first hole may lie below the
    // first readable entry).
    uint64_t unreadable_floor_ = 0;
    std::atomic<uint64_t> first_unreadable_{UINT64_MAX};
    std::atomic<uint64_t> repairs_{0};
    std::atomic<uint64_t> rewinds_{0};
    std::mutex rewind_listeners_lock_;
    std::vector<std::weak_ptr<const std::function<void()>>> rewind_listeners_;
};

}  // namespace qel::redex
