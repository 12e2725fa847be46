#pragma once
// The requester's side of an answer in progress: one PendingFetch per transfer stream id, kept in a
// sharded map that the receive task and any number of fetches use at once.
//
// An answer arrives as stream packets (header sequence from 0), from the holder the fetch asked only.
// Packets ahead of `next_seq` wait in `reorder` (fewer than kReorderWindow sequence numbers ahead: more
// than the stream below admits, so nothing it acknowledged is dropped); in-order events
// are read as the header, then data frames, until exactly `total_len` bytes are held. The result (bytes that hash to
// the requested hash, or an error) goes to the waiting fetch through its one-shot channel. Whenever an entry leaves the
// map, completed or removed, the `on_removed` hook runs (outside any lock) so the requester's end of
// the stream is closed.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "base/bytes.hpp"
#include "crypto/blake3.hpp"
#include "runtime/channel.hpp"
#include "zere/blob/protocol.hpp"

namespace qel::zere::blob {

using ReplySender = rt::oneshot::Sender<FetchResult>;

// The answer's bytes as they arrive, written in order into one region of exactly the announced length.
// A large region (1 MiB and more) comes from the process's pool of large blocks (wire/large_blocks.hpp:
// aligned to 2 MiB and asked for huge pages), and each 2 MiB window is faulted in with one call when
// the writes reach it: copying a 16 MiB answer into fresh memory would
// otherwise trap once per 4 KiB page, the largest cost of a fetch. Memory is committed only as data
// arrives (at most one window ahead), so a holder that announces a large answer and sends nothing
// costs no more than before. The finished region is handed out as Bytes without a copy; once its last
// user lets it go, a large region goes back to that pool (shared with large RPC messages, within its
// bounds) for the next large answer, which then writes into memory already faulted in.
//
// The bytes are checked while the rest of the answer is still on its way: each whole step (1 MiB)
// that more bytes follow is a complete subtree of the BLAKE3 tree, hashed on the runtime's blocking
// pool as soon as it is written (beside the receive path, not on it); `digest` joins the steps in
// order and hashes the tail. A step nobody has taken yet (no runtime to hand it to) is hashed by
// `digest` itself.
// Where an answer's bytes go when the caller knows their place already (a chunk of a blob being
// gathered): `len` bytes at `at`, inside storage that `keep` holds alive. The answer is written there
// directly, and its result is a view of those bytes, so the caller finds them in place (same
// pointer) and copies nothing.
struct AnswerPlace {
    std::shared_ptr<const void> keep;
    uint8_t* at = nullptr;
    size_t len = 0;
};

class FetchBuffer {
public:
    static constexpr size_t kLargeRegion = size_t{1} << 20;
    static constexpr size_t kWindow = size_t{2} << 20;
    static constexpr size_t kHashStep = size_t{1} << 20;

    // Makes room for `len` bytes (once, before the first append). `hash_steps` false: the bytes are
    // only gathered (a caller that checked them already), so no step is hashed beside the writes;
    // `digest` then hashes everything itself.
    void reserve(size_t len, bool hash_steps = true);
    // The same, writing into `place` (`len` bytes; nothing without a `keep`) rather than a region of its own. The
    // caller gives each place to one buffer at a time: one that ends before every byte arrived waits,
    // as it goes, for the hashing of its steps already under way, so nothing reads the place after.
    void reserve_in(const AnswerPlace& place, bool hash_steps = true);
    // A place inside this buffer's region, `len` bytes from `offset` (within the reserved length),
    // for a writer that fills it directly; append then takes those bytes without a copy when they
    // come back at the next position.
    AnswerPlace place(size_t offset, size_t len) const;
    // Appends `bytes`; false (nothing written) when they would go past the reserved length. Bytes that
    // already lie at the next position (a place given out) are taken as they are.
    bool append(std::span<const uint8_t> bytes);
    size_t size() const noexcept { return size_; }
    std::span<const uint8_t> view() const noexcept { return {data_, size_}; }
    // BLAKE3 of the bytes written so far.
    Hash32 digest();
    // The bytes written, owning the region; the buffer is empty afterwards.
    Bytes take();
    // Bytes of large regions kept for reuse now, process-wide; and the release of all of them.
    static size_t kept_bytes();
    static void release_kept();

    FetchBuffer() = default;
    FetchBuffer(FetchBuffer&& o) noexcept;
    FetchBuffer& operator=(FetchBuffer&& o) noexcept;
    FetchBuffer(const FetchBuffer&) = delete;
    FetchBuffer& operator=(const FetchBuffer&) = delete;
    ~FetchBuffer();

private:
    struct Steps;
    // Before the buffer lets a place go unfinished: the steps nobody took are dropped, and those being
    // hashed are waited for.
    void settle() noexcept;
    std::shared_ptr<const void> region_;
    uint8_t* data_ = nullptr;  // the first byte of the answer: the region's start, or the place's
    size_t capacity_ = 0;
    size_t size_ = 0;
    size_t faulted_ = 0;       // bytes from the start already faulted in (large regions)
    size_t region_bytes_ = 0;  // the bytes the region holds (at least capacity_)
    size_t launched_ = 0;      // steps handed to the blocking pool
    std::shared_ptr<Steps> steps_;
    bool large_ = false;
    bool placed_ = false;
};

struct PendingFetch {
    std::optional<uint64_t> total_len;
    std::optional<ReplySender> reply;
    FetchBuffer buffer;
    uint64_t holder = 0;
    // When the request left (node clock), for the holder's answer delay; 0: not measured.
    uint64_t requested_ns = 0;
    Hash32 hash{};
    // Present: an answer announcing any other length is refused before its data is taken in.
    std::optional<uint64_t> expected_len;
    // Present: an answer of exactly this place's length is written there (see AnswerPlace).
    std::optional<AnswerPlace> place;
    uint64_t next_seq = 0;
    std::map<uint64_t, std::vector<Bytes>> reorder;
    // Packets whose events are still arriving one at a time (by sequence): a packet joins the
    // reassembly only once whole, so the order of its events never depends on when later packets came.
    std::map<uint64_t, std::vector<Bytes>> partial;
};

struct WaitersCounters {
    uint64_t dropped_no_entry = 0;  // events for a stream id without an entry
    uint64_t dropped_packets = 0;   // behind next_seq, repeated, or outside the window
    uint64_t dropped_foreign = 0;   // events from a node other than the holder the fetch asked
};

class BlobTransferWaiters {
public:
    using OnRemoved = std::function<void(uint64_t stream_id, uint64_t holder)>;
    // What an answer's packets tell of the path to its holder: `on_first_packet` when the first one
    // (sequence 0) was read, with when the request left; `on_loss` when one arrived ahead of a missing
    // one while nothing else waited (a loss, or a packet overtaken on the way), with when the request
    // left and the answer's bytes read in order so far.
    struct PathHooks {
        std::function<void(uint64_t holder, uint64_t requested_ns)> on_first_packet;
        std::function<void(uint64_t holder, uint64_t requested_ns, uint64_t bytes)> on_loss;
    };

    explicit BlobTransferWaiters(size_t shard_count = 0);
    BlobTransferWaiters(const BlobTransferWaiters&) = delete;
    BlobTransferWaiters& operator=(const BlobTransferWaiters&) = delete;

    // Set once, before use.
    void set_on_removed(OnRemoved hook) { on_removed_ = std::move(hook); }
    void set_path_hooks(PathHooks hooks) { path_hooks_ = std::move(hooks); }
    // Told after each fetch stored (a wait on its holder began: the liveness probe sleeps while nobody
    // waits).
    void set_on_wait_begun(std::function<void()> hook) { on_wait_begun_ = std::move(hook); }

    // Inserts `fetch` under `stream_id`; an entry already there is dropped (its waiter sees the channel
    // close).
    void insert(uint64_t stream_id, PendingFetch fetch);
    // Inserts `fetch` under `stream_id` unless an entry is there already: then nothing changes (the
    // waiting fetch keeps its entry, `fetch` is left to the caller) and the answer is false.
    bool try_insert(uint64_t stream_id, PendingFetch& fetch);
    // Removes the entry; true when there was one.
    bool remove(uint64_t stream_id);
    bool contains(uint64_t stream_id) const;
    size_t size() const;

    // Removes the entry of `stream_id` and hands `result` to its waiter; nothing when there is none.
    void complete(uint64_t stream_id, FetchResult result);

    // One received stream packet of a transfer stream: header sequence and its events in order.
    void handle_packet(uint64_t stream_id, uint64_t sequence, std::span<const Bytes> events);
    // The same, fed one event at a time as the receive path delivers them (`index` of `count`), from
    // node `from_node`: only the holder the fetch asked is heard.
    void handle_event(uint64_t stream_id, uint64_t from_node, uint64_t sequence, uint32_t index, uint32_t count,
                      Bytes event);
    // True while a fetch waits on this stream and nothing of its answer has arrived.
    bool awaiting_first_packet(uint64_t stream_id) const;
    // The holder a fetch on this stream asked, if one waits.
    std::optional<uint64_t> holder_of(uint64_t stream_id) const;
    // The streams of the fetches waiting on `holder`.
    std::vector<uint64_t> streams_of(uint64_t holder) const;
    // Adds the holder of every waiting fetch to `out`.
    void holders(std::vector<uint64_t>& out) const;

    WaitersCounters counters() const;

private:
    using Map = boost::unordered_flat_map<uint64_t, PendingFetch>;
    struct Shard {
        mutable std::mutex mu;
        Map map;
    };
    // What leaves the lock: the entry to finish and its result. `verify`: every byte is held and the
    // result is the hash check's, still to be made.
    struct Finished {
        uint64_t stream_id = 0;
        PendingFetch fetch;
        FetchResult result;
        bool verify = false;
    };

    Shard& shard_for(uint64_t stream_id) const noexcept;
    // Takes one whole packet of the entry at `it` (under the shard lock): refused (counted) when
    // behind next_seq, repeated or outside the window; read when it is the next one, else kept in
    // `reorder`; then every kept packet that now follows in order. The entry leaves the map, and is
    // returned, once its result is decided or every byte is held.
    // What one packet showed, for the path hooks (run outside any lock).
    struct PathNotes {
        std::optional<std::pair<uint64_t, uint64_t>> first;  // holder, requested_ns
        std::optional<std::array<uint64_t, 3>> loss;         // holder, requested_ns, bytes
    };
    std::optional<Finished> accept_locked(Shard& s, Map::iterator it, uint64_t sequence, std::span<const Bytes> events,
                                          PathNotes& notes);
    void run_path_hooks(const PathNotes& notes) const;
    // Reads one in-order event; the fetch's result once it is decided, or nothing with `whole` set
    // once every byte is held (the hash check then decides). Under the shard lock.
    static std::optional<FetchResult> read_event(PendingFetch& f, std::span<const uint8_t> event, bool& whole);
    // The hash check of an answer whose bytes are all held.
    static FetchResult verified(PendingFetch& f);
    // Hands the result to the waiter and runs the removal hook. An answer still to be checked is
    // checked on the runtime's blocking pool when the caller is on a runtime (the receive path: the
    // tail of the hash and the wait for its earlier steps stay off it), else on the caller's thread.
    void finish(std::optional<Finished> done);

    size_t count_;
    std::unique_ptr<Shard[]> shards_;
    OnRemoved on_removed_;
    std::function<void()> on_wait_begun_;
    PathHooks path_hooks_;
    mutable std::mutex counters_mu_;
    WaitersCounters counters_;
};

}  // namespace qel::zere::blob
