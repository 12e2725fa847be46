#pragma once
// Reading a Tree blob: a walk from the root down to the chunks a byte range touches, every node and
// chunk verified by hash, every node checked to cover what its parent announced and the tree's depth
// checked against the reference. A Reed-Solomon stripe whose chunks cannot be read directly is rebuilt
// from its parity for the read (nothing is written back): the surviving chunks are read where they
// are stored and only the requested bytes of a missing one are rebuilt, so a stripe whose entries
// declare more than its chunks hold costs no more memory than those chunks. Encoded nodes may be
// kept in a byte-budgeted LRU cache shared by all walks of a store.

#include <cstdint>
#include <mutex>
#include <vector>

#include "base/bytes.hpp"
#include "base/lru.hpp"
#include "dataforts/chunk_store.hpp"
#include "dataforts/erasure/coder_cache.hpp"
#include "dataforts/tree_node.hpp"

namespace qel::dataforts {

struct TreeNodeCacheStats {
    uint64_t hits = 0;
    uint64_t misses = 0;
    uint64_t bytes = 0;
    uint64_t entries = 0;
    friend bool operator==(const TreeNodeCacheStats&, const TreeNodeCacheStats&) = default;
};

class TreeNodeCache {
public:
    explicit TreeNodeCache(uint64_t budget_bytes);

    // The cached bytes (made most recently used), counting a hit or a miss.
    std::optional<Bytes> lookup(const Hash& hash);
    // Caches verified node bytes, evicting least recently used nodes past the budget.
    void insert(const Hash& hash, Bytes bytes);
    TreeNodeCacheStats stats() const;

private:
    mutable std::mutex mu_;
    LruCache<Hash, Bytes, HashOfHash> map_;
    uint64_t bytes_ = 0;
    uint64_t budget_;
    uint64_t hits_ = 0;
    uint64_t misses_ = 0;
};

struct TreeReadContext {
    ChunkStore& store;
    RsCoderCache& coders;
    TreeNodeCache* node_cache = nullptr;  // optional
    // Chunk reads of one leaf in flight at once; results are always used in content order.
    size_t window = 1;
};

// Appends bytes [start, end) of the subtree at `hash` to `out`.
rt::Task<BlobResult<void>> walk_tree(TreeReadContext& ctx, Hash hash, uint64_t subtree_size, uint8_t residual_depth,
                                     uint64_t start, uint64_t end, std::vector<uint8_t>& out);

rt::Task<BlobResult<Bytes>> load_tree_node(TreeReadContext& ctx, Hash hash);

rt::Task<BlobResult<std::vector<uint8_t>>> read_stripe_direct(TreeReadContext& ctx, const StripeBlock& stripe,
                                                              uint64_t stripe_start, uint64_t start, uint64_t end);
rt::Task<BlobResult<std::vector<uint8_t>>> reconstruct_stripe_range(TreeReadContext& ctx, const StripeBlock& stripe,
                                                                    uint8_t k, uint8_t m, uint64_t stripe_start,
                                                                    uint64_t start, uint64_t end);

// The length of a stripe's shards: its longest parity entry. Refused when it is 0 (or m is 0), and
// when it exceeds the longest data entry, which is all a parity shard of this data could need.
BlobResult<uint64_t> parity_shard_len(const StripeBlock& stripe, uint8_t k, uint8_t m);

// The chunks of one stripe as stored (shared buffers, never padded or copied): a view per position of
// its place in the stripe (a data entry's size, else `shard_len`), or nothing where the chunk is
// missing, damaged or shorter than that place.
struct StripeShards {
    std::vector<Bytes> held;
    std::vector<ShardView> views;
    size_t present = 0;
};
rt::Task<StripeShards> fetch_stripe_shards(ChunkStore& store, const StripeBlock& stripe, uint8_t k, uint64_t shard_len);

}  // namespace qel::dataforts
