#pragma once
// Range reads of any blob over a chunk store, and the windowed chunk reads and writes that whole-blob
// operations share: at most `window` chunk operations in flight, reads consumed strictly in order.

#include <cstdint>
#include <functional>
#include <span>

#include "base/bytes.hpp"
#include "dataforts/blob_ref.hpp"
#include "dataforts/chunk_store.hpp"
#include "dataforts/tree_walk.hpp"

namespace qel::dataforts {

// Reads `hashes` with at most `window` reads in flight (or fetched and not yet consumed) and hands
// each chunk to `consume` in order. The first error in order ends the call; reads still running are
// cancelled and waited for before it returns.
using ChunkConsumer = std::function<BlobResult<void>(size_t, const Bytes&)>;
// With `places` (one per hash, or none), each chunk is read with its place (ChunkStore::fetch_chunk_into).
rt::Task<BlobResult<void>> fetch_chunks_in_order(ChunkStore& store, std::span<const Hash> hashes, size_t window,
                                                 ChunkConsumer consume, std::span<const ChunkPlace> places = {});

struct ChunkPut {
    Hash hash{};
    Bytes bytes;
};
// Puts every chunk, `window` at a time, started in order; a failure stops nothing. The first error to
// complete is the result, after every put has ended.
rt::Task<BlobResult<void>> put_chunks_windowed(ChunkStore& store, std::vector<ChunkPut> puts, size_t window);

// Bytes [start, end) of the blob: checks in order (start > end, empty range, the 1 GiB per-call cap,
// the end against the blob's size), then the chunks the range touches, each verified whole.
rt::Task<BlobResult<Bytes>> fetch_range_on(TreeReadContext& ctx, const BlobRef& ref, uint64_t start, uint64_t end);

}  // namespace qel::dataforts
