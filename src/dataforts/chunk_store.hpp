#pragma once
// Content-addressed chunk storage: the interface the tree store, the tree walk and repair work on,
// an in-memory implementation, and the BLAKE3 helpers that move large buffers to the blocking pool.

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "base/bytes.hpp"
#include "dataforts/errors.hpp"
#include "runtime/runtime.hpp"

namespace qel::dataforts {

// Buffers of this size and more are hashed on the runtime's blocking pool.
inline constexpr size_t kBlockingHashThreshold = 131072;

struct HashOfHash {
    size_t operator()(const Hash& h) const noexcept {
        size_t v;
        static_assert(sizeof v <= 32);
        __builtin_memcpy(&v, h.data(), sizeof v);
        return v;
    }
};

// Where a chunk being read goes in the buffer its reader gathers: `len` bytes at `at`, inside storage
// that `keep` holds alive.
struct ChunkPlace {
    std::shared_ptr<const void> keep;
    uint8_t* at = nullptr;
    size_t len = 0;
};

class ChunkStore {
public:
    virtual ~ChunkStore() = default;
    // The chunk's bytes, verified: NotFound "zere://<hex>" when absent, HashMismatch (expected the
    // hash, actual the hash of the stored bytes) when they do not match.
    virtual rt::Task<BlobResult<Bytes>> fetch_chunk(Hash hash) = 0;
    // The same, for a chunk whose place in the caller's buffer is known: a store that moves the bytes
    // anyway (from a peer) may write them there, and then returns a view of `place`; the caller
    // checks the pointer and copies otherwise. The place is not touched once the call has returned.
    virtual rt::Task<BlobResult<Bytes>> fetch_chunk_into(Hash hash, ChunkPlace place) {
        (void)place;
        return fetch_chunk(hash);
    }
    // Stores `bytes`, which the caller guarantees hash to `hash`. A stored chunk that still verifies is
    // kept as it is; one that does not is replaced.
    virtual rt::Task<BlobResult<void>> put_chunk(Hash hash, Bytes bytes) = 0;
    virtual BlobResult<bool> has_chunk(const Hash& hash) = 0;
};

// Chunks in a map; for tests and for callers that keep blobs in memory.
class MemoryChunkStore final : public ChunkStore {
public:
    rt::Task<BlobResult<Bytes>> fetch_chunk(Hash hash) override;
    rt::Task<BlobResult<void>> put_chunk(Hash hash, Bytes bytes) override;
    BlobResult<bool> has_chunk(const Hash& hash) override;

    // Direct access, bypassing verification (to damage or remove chunks in tests).
    void set_raw(const Hash& hash, Bytes bytes);
    bool remove(const Hash& hash);
    size_t size() const;
    uint64_t writes() const;
    std::vector<Hash> hashes() const;

private:
    mutable std::mutex mu_;
    boost::unordered_flat_map<Hash, Bytes, HashOfHash> chunks_;
    uint64_t writes_ = 0;
};

BlobError chunk_not_found(const Hash& hash);

// BLAKE3 of a buffer, on the blocking pool from kBlockingHashThreshold bytes on.
rt::Task<std::pair<Hash, std::vector<uint8_t>>> hash_bytes_owned(std::vector<uint8_t> bytes);
rt::Task<Hash> hash_bytes_shared(Bytes bytes);

}  // namespace qel::dataforts
