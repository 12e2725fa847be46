#pragma once
// TreeBuilder: turns a sequence of chunks into tree nodes bottom-up, 128 entries per node, and emits
// each node as soon as it is complete so that the caller can store it before its parent exists.
// At most 127 pending chunks and 127 entries per level are held, whatever the blob size.

#include <cstdint>
#include <vector>

#include "dataforts/tree_node.hpp"

namespace qel::dataforts {

struct EmittedNode {
    std::vector<uint8_t> bytes;
    Hash hash{};
    uint8_t level = 0;
};

struct FinalizedTree {
    std::vector<uint8_t> root_bytes;  // empty when the root was emitted earlier
    std::vector<EmittedNode> nodes;   // nodes produced by finalisation, in store order
    Hash root_hash{};
    uint64_t total_size = 0;
    uint64_t chunk_count = 0;
    uint8_t depth = 0;
};

class TreeBuilder {
public:
    TreeBuilder();

    BlobResult<std::vector<EmittedNode>> push_chunk(const ChunkRef& chunk);
    // Places a closed node of `level` and appends every Internal node this completes to `out`.
    BlobResult<void> cascade(uint8_t level, Hash hash, uint64_t covered, std::vector<EmittedNode>& out);
    // For callers that build leaves themselves (erasure leaves): counts their content in.
    void account(uint64_t bytes, uint64_t chunks);
    BlobResult<FinalizedTree> finalize() &&;

    uint64_t total_bytes() const noexcept { return total_bytes_; }
    uint64_t chunk_count() const noexcept { return chunk_count_; }

private:
    std::vector<ChunkRef> pending_;
    std::vector<std::vector<ChildRef>> levels_;
    uint64_t total_bytes_ = 0;
    uint64_t chunk_count_ = 0;
};

}  // namespace qel::dataforts
