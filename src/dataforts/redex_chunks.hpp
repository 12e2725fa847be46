#pragma once
// Chunk storage on RedEX: every chunk is one RedEX file named "dataforts/blob/" + the 64 hex digits of
// its BLAKE3 hash, holding the chunk's bytes as its first retained record (no header of our own; the
// file's record checksum is RedEX's).
//
// - Reads and presence checks open only files that exist (open in the manager, or on disk for a
//   persistent manager): asking for an unknown hash creates nothing, so a peer probing random hashes
//   leaves no trace. Only a put creates a chunk file.
// - A put whose file already holds a record checks it: a record that hashes to the chunk is kept; one
//   that does not (any length) is superseded by the verified bytes and dropped from the front, so a
//   repair really restores a damaged chunk. A persistent put returns once the file is synced.
// - A persistent chunk whose files are on disk but cannot be opened (a data file gone) reads as
//   missing, so a degraded read rebuilds around it; a put of its verified bytes replaces its
//   unreadable files.
// - A read checks the chunk's first record against its hash (BLAKE3, on the blocking pool for large
//   chunks) the first time it reads that record from the file as this store holds it open, and
//   remembers the record it checked (its sequence, offset, length and RedEX checksum) with the open
//   file. Later reads of the same record skip the hash: its bytes are held by this process (the heap
//   of an in-memory file, the mapped `dat` of a persistent one) and RedEX checks their checksum on
//   every read. Anything that could have changed them goes through a new check: a file opened again
//   (after a restart, or after it left the cache below; a persistent file is then read from disk of
//   unknown state), a put that replaced the record, a compaction that moved or dropped it.
// - Up to 64 chunk files (and at most 256 MiB of their bytes) stay open through this layer. A
//   persistent file that leaves that cache is released from the manager, so a store of many chunks
//   keeps only the cached ones in memory and open; a later use recovers it from disk. In-memory files
//   stay in the manager, which is their storage.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/lru.hpp"
#include "base/sharded_map.hpp"
#include "dataforts/chunk_store.hpp"
#include "redex/manager.hpp"
#include "runtime/sync.hpp"

namespace qel::dataforts {

inline constexpr size_t kChunkFileCacheEntries = 64;
inline constexpr uint64_t kChunkFileCacheBytes = 256ull << 20;

// "dataforts/blob/" + 64 lower-case hex digits.
std::string chunk_channel_name(const Hash& hash);

struct ChunkRecord {
    std::optional<uint64_t> size;
    uint64_t first_seen_ms = 0;
    uint64_t last_seen_ms = 0;
    uint32_t refcount = 0;
    bool flag = false;
    friend bool operator==(const ChunkRecord&, const ChunkRecord&) = default;
};

using ChunkIndex = ShardedMap<Hash, ChunkRecord, HashOfHash>;

// The upsert of a successful put: a new record, or a refreshed `last_seen_ms` (and a size it lacked).
void touch_chunk_record(ChunkIndex& index, const Hash& hash, uint64_t size, uint64_t now_ms);

class RedexChunkStore final : public ChunkStore {
public:
    RedexChunkStore(std::shared_ptr<redex::Redex> redex, bool persistent);

    rt::Task<BlobResult<Bytes>> fetch_chunk(Hash hash) override;
    // A stored chunk of the place's length is copied into the place in the pass that checks its
    // record checksum, and the result is a view of the place; one of another length is returned as
    // fetch_chunk returns it. The place may be written by a read that then fails.
    rt::Task<BlobResult<Bytes>> fetch_chunk_into(Hash hash, ChunkPlace place) override;
    // fetch_chunk_into on the calling thread, for a caller that blocks anyway: the same read, result
    // and notes, with the hash of a first read taken here instead of on a runtime's blocking pool.
    BlobResult<Bytes> fetch_chunk_into_now(const Hash& hash, ChunkPlace place);
    rt::Task<BlobResult<void>> put_chunk(Hash hash, Bytes bytes) override;
    BlobResult<bool> has_chunk(const Hash& hash) override;

    // The chunk's file, created (empty) when it does not exist yet.
    BlobResult<std::shared_ptr<redex::RedexFile>> chunk_file(const Hash& hash);
    // The chunk's file when it exists; null otherwise (nothing is created).
    BlobResult<std::shared_ptr<redex::RedexFile>> existing_chunk_file(const Hash& hash);

    bool persistent() const noexcept { return persistent_; }
    const std::shared_ptr<redex::Redex>& redex() const noexcept { return redex_; }
    ChunkIndex& chunk_index() noexcept { return index_; }
    std::optional<ChunkRecord> chunk_record(const Hash& hash) const { return index_.get(hash); }
    // Records of chunk_index whose refcount is 0.
    uint64_t zero_refcount_records() const;
    // Chunk files open through the cache, and the chunk bytes they hold.
    size_t cached_files() const;
    uint64_t cached_bytes() const;
    // Per-chunk write locks alive (entries exist only while a put of that chunk runs or waits).
    size_t chunk_lock_count() const { return locks_.size(); }
    // Bytes of chunks written through this store since it was made.
    uint64_t bytes_written() const noexcept { return bytes_written_.load(std::memory_order_relaxed); }

private:
    struct CacheEntry {
        std::shared_ptr<redex::RedexFile> file;
        uint64_t bytes = 0;
        // The first record of `file` that was found to hash to the chunk, if one was.
        std::optional<redex::RedexIndexEntry> verified;
    };

    // The read both fetches share: the chunk's first record (in the place when it has the place's
    // length), and whether that record is the one already checked against the hash.
    struct HeldRead {
        BlobResult<Bytes> bytes;
        std::shared_ptr<redex::RedexFile> file;
        redex::RedexIndexEntry entry;
        bool checked = false;
    };
    HeldRead read_held(const Hash& hash, ChunkPlace place);
    // The read's result once its bytes hashed to `actual`: a match is noted as checked.
    BlobResult<Bytes> checked_read(const Hash& hash, HeldRead& read, const Hash& actual);

    std::optional<std::shared_ptr<redex::RedexFile>> cached(const Hash& hash);
    // Whether `record` of `file` is the one already checked for `hash`; and the note that it was.
    bool already_verified(const Hash& hash, const redex::RedexFile& file, const redex::RedexIndexEntry& record);
    void note_verified(const Hash& hash, const redex::RedexFile& file, const redex::RedexIndexEntry& record);
    void remember(const Hash& hash, std::shared_ptr<redex::RedexFile> file, uint64_t bytes);
    // Releases evicted persistent files (and earlier ones that were still in use), outside the lock.
    void release_evicted(std::vector<Hash> evicted);
    BlobResult<std::shared_ptr<redex::RedexFile>> open(const Hash& hash, bool create);
    // Chunk files live on disk (a persistent store on a manager with a directory).
    bool on_disk() const noexcept;
    // chunk_file, or for files on disk that cannot be opened, a fresh file in their place.
    BlobResult<std::shared_ptr<redex::RedexFile>> writable_chunk_file(const Hash& hash);

    const std::shared_ptr<redex::Redex> redex_;
    const bool persistent_;

    // The cache's lock is held for a map lookup or insertion, and puts on several runtime threads take
    // it twice per chunk: a waiter tries for a while before it sleeps, since a sleep and its wake-up
    // cost far more than the hold.
    class CacheMutex {
    public:
        void lock() noexcept {
            for (int i = 0; i < 128; ++i) {
                if (mu_.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
                __builtin_ia32_pause();
#endif
            }
            mu_.lock();
        }
        void unlock() noexcept { mu_.unlock(); }

    private:
        std::mutex mu_;
    };
    mutable CacheMutex cache_mu_;
    LruCache<Hash, CacheEntry, HashOfHash> cache_;
    uint64_t cache_bytes_ = 0;
    std::vector<Hash> release_pending_;  // under cache_mu_

    ShardedMap<Hash, std::shared_ptr<rt::AsyncMutex>, HashOfHash> locks_;
    ChunkIndex index_;
    std::atomic<uint64_t> bytes_written_{0};
};

}  // namespace qel::dataforts
