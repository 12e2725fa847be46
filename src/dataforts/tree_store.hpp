#pragma once
// The tree store: writes a stream of any length into a chunk store as a Tree blob. The stream is cut
// into chunks (fixed or content-defined), every chunk stored under its hash, tree nodes built
// bottom-up and each stored as soon as it is complete, the root last; with Reed-Solomon the chunks are
// grouped into stripes whose parity is stored too and whose ErasureLeaf nodes form the leaf level.
// When a reference is returned, everything it reaches is stored.

#include "dataforts/blob_ref.hpp"
#include "dataforts/blob_stream.hpp"
#include "dataforts/chunk_store.hpp"
#include "dataforts/chunking.hpp"

namespace qel::dataforts {

rt::Task<BlobResult<BlobRef>> store_stream_tree(ChunkStore& store, BlobStream& stream, ChunkingStrategy strategy,
                                                Encoding encoding);

}  // namespace qel::dataforts
