#pragma once
// Repair of an erasure-coded Tree blob in place: every node is walked, every chunk of every
// Reed-Solomon stripe checked, and data chunks that are missing or damaged are rebuilt from parity and
// stored again under their own hashes. Parity chunks, nodes and chunks outside Reed-Solomon stripes are
// never rewritten; a reference that is not a Tree is left alone. Each distinct node is visited once,
// and the tree is held to what a read accepts (its depth and every node's covered size), so a tree
// that names one node many times, or goes deeper than its reference, costs no more than its nodes.

#include <cstdint>

#include "dataforts/blob_ref.hpp"
#include "dataforts/chunk_store.hpp"
#include "dataforts/erasure/coder_cache.hpp"

namespace qel::dataforts {

struct RepairReport {
    uint64_t stripes_walked = 0;
    uint64_t stripes_already_healthy = 0;
    uint64_t stripes_repaired = 0;
    uint64_t chunks_restored = 0;
    uint64_t stripes_unrecoverable = 0;
    uint64_t replicated_stripes_skipped = 0;
    uint64_t replicated_leaves_skipped = 0;
    friend bool operator==(const RepairReport&, const RepairReport&) = default;
};

rt::Task<BlobResult<RepairReport>> repair_blob(ChunkStore& store, RsCoderCache& coders, const BlobRef& ref);

}  // namespace qel::dataforts
