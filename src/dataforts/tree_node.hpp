#pragma once
// Nodes of a blob tree. Every node is stored as a chunk of its own under the BLAKE3 hash of its
// encoded bytes.
//
// Encoding (record encoding: varints LEB128, hashes 32 raw bytes, lists a varint count then items):
//   Internal     varint 0, child count, per child: hash, subtree_size (u64 varint)
//   Leaf         varint 1, chunk count, per chunk: ChunkRef
//   ErasureLeaf  varint 2, stripe count, per stripe: encoding (varint 0, or varint 1 then k and m as
//                bytes), chunk count, each ChunkRef
//   ChunkRef     hash, size (u32 varint), role: varint 0 Data, or varint 1 then the parity index byte
// An encoded node is at most 65,536 bytes; bytes after a node are ignored.

#include <cstdint>
#include <span>
#include <vector>

#include "dataforts/erasure/stripe.hpp"
#include "dataforts/errors.hpp"

namespace qel::dataforts {

inline constexpr size_t kTreeFanoutEntries = 128;
inline constexpr size_t kMaxTreeNodeBytes = 65536;
inline constexpr uint32_t kMaxTreeChunkBytes = 16777216;

struct ChildRef {
    Hash hash{};
    uint64_t subtree_size = 0;
    friend bool operator==(const ChildRef&, const ChildRef&) = default;
};

struct TreeNode {
    enum class Kind : uint8_t { Internal = 0, Leaf = 1, ErasureLeaf = 2 };
    Kind kind = Kind::Leaf;
    std::vector<ChildRef> children;    // Internal
    std::vector<ChunkRef> chunks;      // Leaf
    std::vector<StripeBlock> stripes;  // ErasureLeaf

    static TreeNode internal(std::vector<ChildRef> c) { return {Kind::Internal, std::move(c), {}, {}}; }
    static TreeNode leaf(std::vector<ChunkRef> c) { return {Kind::Leaf, {}, std::move(c), {}}; }
    static TreeNode erasure_leaf(std::vector<StripeBlock> s) { return {Kind::ErasureLeaf, {}, {}, std::move(s)}; }

    BlobResult<void> validate() const;
    BlobResult<std::vector<uint8_t>> encode() const;
    static BlobResult<TreeNode> decode(std::span<const uint8_t> bytes);
    uint64_t covered_size() const noexcept;

    friend bool operator==(const TreeNode&, const TreeNode&) = default;
};

}  // namespace qel::dataforts
