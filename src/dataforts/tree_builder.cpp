#include "dataforts/tree_builder.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "base/saturating.hpp"
#include "crypto/blake3.hpp"
#include "dataforts/blob_ref.hpp"

namespace qel::dataforts {

namespace {

struct Closed {
    std::vector<uint8_t> bytes;
    Hash hash{};
    uint64_t covered = 0;
};

BlobResult<Closed> close_node(const TreeNode& node) {
    auto bytes = node.encode();
    if (!bytes) return fail(bytes.error());
    Closed c;
    c.hash = crypto::blake3_hash(*bytes);
    c.covered = node.covered_size();
    c.bytes = std::move(*bytes);
    return c;
}

}  // namespace

TreeBuilder::TreeBuilder() { pending_.reserve(kTreeFanoutEntries); }

void TreeBuilder::account(uint64_t bytes, uint64_t chunks) {
    total_bytes_ = saturating_add(total_bytes_, bytes);
    chunk_count_ = saturating_add(chunk_count_, chunks);
}

BlobResult<std::vector<EmittedNode>> TreeBuilder::push_chunk(const ChunkRef& chunk) {
    if (chunk.size == 0) return fail(BlobError::decode("TreeBuilder::push_chunk received zero-size chunk"));
    if (chunk.size > kMaxTreeChunkBytes)
        return fail(BlobError::decode(fmt::format("TreeBuilder::push_chunk received oversize chunk: {} bytes (cap {})",
                                                  chunk.size, kMaxTreeChunkBytes)));
    account(chunk.size, 1);
    pending_.push_back(chunk);
    std::vector<EmittedNode> out;
    if (pending_.size() < kTreeFanoutEntries) return out;
    auto chunks = std::move(pending_);
    pending_ = {};
    pending_.reserve(kTreeFanoutEntries);
    auto leaf = close_node(TreeNode::leaf(std::move(chunks)));
    if (!leaf) return fail(leaf.error());
    const Hash h = leaf->hash;
    const uint64_t covered = leaf->covered;
    out.push_back({std::move(leaf->bytes), h, 0});
    if (auto ok = cascade(0, h, covered, out); !ok) return fail(ok.error());
    return out;
}

BlobResult<void> TreeBuilder::cascade(uint8_t level, Hash hash, uint64_t covered, std::vector<EmittedNode>& out) {
    for (;;) {
        while (levels_.size() <= level) {
            levels_.emplace_back();
            levels_.back().reserve(kTreeFanoutEntries);
        }
        levels_[level].push_back({hash, covered});
        if (levels_[level].size() < kTreeFanoutEntries) return {};
        auto entries = std::move(levels_[level]);
        levels_[level] = {};
        levels_[level].reserve(kTreeFanoutEntries);
        auto node = close_node(TreeNode::internal(std::move(entries)));
        if (!node) return fail(node.error());
        const unsigned up = unsigned{level} + 1;
        if (up > kMaxTreeDepth)
            return fail(BlobError::decode(
                fmt::format("TreeBuilder cascade exceeded MAX_TREE_DEPTH {}: internal node at depth {} would not fit",
                            kMaxTreeDepth, up)));
        out.push_back({std::move(node->bytes), node->hash, static_cast<uint8_t>(up)});
        level = static_cast<uint8_t>(up);
        hash = out.back().hash;
        covered = node->covered;
    }
}

BlobResult<FinalizedTree> TreeBuilder::finalize() && {
    if (chunk_count_ == 0) return fail(BlobError::decode("TreeBuilder::finalize called with no chunks"));
    FinalizedTree out;
    struct Carry {
        std::vector<uint8_t> bytes;
        Hash hash{};
        uint64_t covered = 0;
        unsigned level = 0;
    };
    std::optional<Carry> carry;
    if (!pending_.empty()) {
        auto leaf = close_node(TreeNode::leaf(std::move(pending_)));
        if (!leaf) return fail(leaf.error());
        carry = Carry{std::move(leaf->bytes), leaf->hash, leaf->covered, 0};
    }
    for (size_t l = 0; l < levels_.size(); ++l) {
        auto entries = std::move(levels_[l]);
        if (carry) {
            entries.push_back({carry->hash, carry->covered});
            out.nodes.push_back({std::move(carry->bytes), carry->hash, static_cast<uint8_t>(carry->level)});
            carry.reset();
        }
        if (entries.empty()) continue;
        auto node = close_node(TreeNode::internal(std::move(entries)));
        if (!node) return fail(node.error());
        if (l + 1 > kMaxTreeDepth)
            return fail(BlobError::decode(
                fmt::format("TreeBuilder::finalize produced internal node at depth {}, exceeding MAX_TREE_DEPTH {}",
                            l + 1, kMaxTreeDepth)));
        carry = Carry{std::move(node->bytes), node->hash, node->covered, static_cast<unsigned>(l + 1)};
    }
    if (!carry)
        return fail(
            BlobError::decode("TreeBuilder::finalize internal error \xe2\x80\x94 non-empty input produced no root"));
    Carry root = std::move(*carry);
    // Collapse single-child roots: first through nodes still held, then by reference to one emitted earlier.
    for (;;) {
        auto node = TreeNode::decode(root.bytes);
        if (!node || node->kind != TreeNode::Kind::Internal || node->children.size() != 1) break;
        const ChildRef child = node->children[0];
        auto it = std::find_if(out.nodes.begin(), out.nodes.end(),
                               [&](const EmittedNode& e) { return e.hash == child.hash; });
        if (it == out.nodes.end()) {
            root = Carry{{}, child.hash, child.subtree_size, root.level - 1};
            break;
        }
        root = Carry{std::move(it->bytes), it->hash, child.subtree_size, it->level};
        out.nodes.erase(it);
    }
    const unsigned depth = root.level + 1;
    if (depth > kMaxTreeDepth)
        return fail(BlobError::decode(fmt::format(
            "TreeBuilder::finalize produced root at depth {}, exceeding MAX_TREE_DEPTH {}", depth, kMaxTreeDepth)));
    if (root.covered != total_bytes_)
        return fail(BlobError::decode(fmt::format("TreeBuilder::finalize root covers {} bytes but builder accepted {}",
                                                  root.covered, total_bytes_)));
    out.root_bytes = std::move(root.bytes);
    out.root_hash = root.hash;
    out.total_size = root.covered;
    out.chunk_count = chunk_count_;
    out.depth = static_cast<uint8_t>(depth);
    return out;
}

}  // namespace qel::dataforts
