#include <gtest/gtest.h>

#include "crypto/blake3.hpp"
#include "dataforts/tree_builder.hpp"
#include "dataforts/tree_node.hpp"

namespace qel::dataforts {
namespace {

ChunkRef chunk(uint64_t i, uint32_t size = 1) {
    Hash h{};
    for (int b = 0; b < 8; ++b) h[b] = static_cast<uint8_t>(i >> (8 * b));
    return {h, size, ChunkRole::data()};
}

std::string verr(const TreeNode& n) {
    auto r = n.validate();
    return r ? "ok" : r.error().to_string();
}

TEST(TreeNodes, ValidateTexts) {
    std::vector<ChunkRef> many(129, chunk(1));
    ChunkRef p{{}, 1, ChunkRole::parity(0)};
    std::vector<ChunkRef> stripe_chunks(64, chunk(1));
    StripeBlock big{Encoding::replicated(), stripe_chunks};
    StripeBlock small{Encoding::replicated(), {chunk(2)}};
    const std::pair<TreeNode, std::string> table[] = {
        {TreeNode::internal({}), "TreeNode::Internal must have at least one child"},
        {TreeNode::internal(std::vector<ChildRef>(129, {{}, 1})),
         "TreeNode::Internal child count 129 exceeds fanout cap 128"},
        {TreeNode::internal({{{}, 5}, {{}, 0}}), "TreeNode::Internal child 1 has zero subtree_size"},
        {TreeNode::internal({{{}, UINT64_MAX}, {{}, 1}}), "TreeNode::Internal subtree_size sum overflowed u64"},
        {TreeNode::leaf({}), "TreeNode::Leaf must have at least one chunk"},
        {TreeNode::leaf(many), "TreeNode::Leaf chunk count 129 exceeds fanout cap 128"},
        {TreeNode::leaf({chunk(1), chunk(2, 0)}), "TreeNode::Leaf chunk 1 has zero size"},
        {TreeNode::leaf({chunk(1, 16777217)}), "TreeNode::Leaf chunk 0 size 16777217 exceeds cap 16777216"},
        {TreeNode::leaf({chunk(1, 16777216), p}), "ok"},  // roles are not examined in a Leaf
        {TreeNode::erasure_leaf({}), "TreeNode::ErasureLeaf must have at least one stripe"},
        {TreeNode::erasure_leaf({small, {Encoding::replicated(), {p}}}),
         "stripe 1: blob ref decode failed: StripeBlock(Replicated) has 1 parity chunks; expected 0"},
        {TreeNode::erasure_leaf({{Encoding::replicated(), {chunk(3, 0)}}}),
         "TreeNode::ErasureLeaf stripe 0 chunk 0 has zero size"},
        {TreeNode::erasure_leaf({big, big, small}),
         "TreeNode::ErasureLeaf total chunk count 129 exceeds fanout cap 128"},
    };
    for (const auto& [node, text] : table)
        EXPECT_EQ(verr(node), text == "ok" ? text : "blob ref decode failed: " + text);
}

TEST(TreeNodes, EncodeDecodeRoundTrip) {
    StripeBlock rs{Encoding::reed_solomon(2, 1), {chunk(1, 10), chunk(2, 7), {{}, 10, ChunkRole::parity(0)}}};
    const TreeNode nodes[] = {
        TreeNode::internal({{chunk(9).hash, 300}, {chunk(8).hash, 1}}),
        TreeNode::leaf({chunk(1, 4194304), chunk(2, 5)}),
        TreeNode::erasure_leaf({rs, {Encoding::replicated(), {chunk(4, 3)}}}),
    };
    for (const auto& n : nodes) {
        auto bytes = n.encode();
        ASSERT_TRUE(bytes);
        auto back = TreeNode::decode(*bytes);
        ASSERT_TRUE(back) << back.error().to_string();
        EXPECT_EQ(*back, n);
        auto trailing = *bytes;
        trailing.push_back(7);
        EXPECT_EQ(*TreeNode::decode(trailing), n);
    }
    EXPECT_EQ(nodes[2].covered_size(), 20u);
    EXPECT_EQ(TreeNode::decode(std::vector<uint8_t>(65537, 0)).error().to_string(),
              "blob ref decode failed: TreeNode wire length 65537 exceeds cap 65536");
    EXPECT_EQ(TreeNode::decode(std::vector<uint8_t>{3, 0}).error().to_string(),
              "blob ref decode failed: TreeNode decode failed: invalid value");
    EXPECT_EQ(TreeNode::decode({}).error().to_string(), "blob ref decode failed: TreeNode decode failed: end of input");
    // A valid encoding of an invalid node fails validation after decoding.
    EXPECT_EQ(TreeNode::decode(std::vector<uint8_t>{1, 0}).error().to_string(),
              "blob ref decode failed: TreeNode::Leaf must have at least one chunk");
}

struct Built {
    std::vector<std::vector<EmittedNode>> pushes;
    FinalizedTree fin;
};

Built build(uint64_t n) {
    TreeBuilder b;
    Built out;
    for (uint64_t i = 0; i < n; ++i) {
        auto r = b.push_chunk(chunk(i, 3));
        EXPECT_TRUE(r);
        out.pushes.push_back(std::move(*r));
    }
    auto f = std::move(b).finalize();
    EXPECT_TRUE(f) << f.error().to_string();
    out.fin = std::move(*f);
    return out;
}

TEST(TreeBuilder, ShapesAtTheFanoutEdges) {
    auto one = build(1);
    EXPECT_EQ(one.fin.depth, 1);
    EXPECT_EQ(one.fin.total_size, 3u);
    EXPECT_TRUE(one.fin.nodes.empty());
    EXPECT_EQ(one.fin.root_hash, crypto::blake3_hash(one.fin.root_bytes));
    EXPECT_EQ(TreeNode::decode(one.fin.root_bytes)->kind, TreeNode::Kind::Leaf);

    auto full = build(128);
    ASSERT_EQ(full.pushes.back().size(), 1u);
    EXPECT_EQ(full.pushes.back()[0].level, 0);
    EXPECT_TRUE(full.fin.root_bytes.empty());
    EXPECT_EQ(full.fin.root_hash, full.pushes.back()[0].hash);
    EXPECT_EQ(full.fin.depth, 1);

    auto over = build(129);
    ASSERT_EQ(over.fin.nodes.size(), 1u);
    EXPECT_EQ(TreeNode::decode(over.fin.nodes[0].bytes)->chunks.size(), 1u);
    auto root = TreeNode::decode(over.fin.root_bytes);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->children.size(), 2u);
    EXPECT_EQ(over.fin.depth, 2);
    EXPECT_EQ(over.fin.total_size, 129u * 3);

    auto sq = build(16384);
    ASSERT_EQ(sq.pushes.back().size(), 2u);
    EXPECT_EQ(sq.pushes.back()[1].level, 1);
    EXPECT_TRUE(sq.fin.root_bytes.empty());
    EXPECT_EQ(sq.fin.root_hash, sq.pushes.back()[1].hash);
    EXPECT_EQ(sq.fin.depth, 2);

    auto sq1 = build(16385);
    ASSERT_EQ(sq1.fin.nodes.size(), 2u);
    EXPECT_EQ(sq1.fin.nodes[0].level, 0);
    EXPECT_EQ(sq1.fin.nodes[1].level, 1);
    EXPECT_EQ(TreeNode::decode(sq1.fin.nodes[1].bytes)->children.size(), 1u);
    EXPECT_EQ(TreeNode::decode(sq1.fin.root_bytes)->children.size(), 2u);
    EXPECT_EQ(sq1.fin.depth, 3);
    EXPECT_EQ(sq1.fin.chunk_count, 16385u);
}

TEST(TreeBuilder, RefusesBadChunksAndEmptyInput) {
    TreeBuilder b;
    EXPECT_EQ(b.push_chunk(chunk(1, 0)).error().to_string(),
              "blob ref decode failed: TreeBuilder::push_chunk received zero-size chunk");
    EXPECT_EQ(b.push_chunk(chunk(1, 16777217)).error().to_string(),
              "blob ref decode failed: TreeBuilder::push_chunk received oversize chunk: 16777217 bytes (cap 16777216)");
    EXPECT_EQ(std::move(b).finalize().error().to_string(),
              "blob ref decode failed: TreeBuilder::finalize called with no chunks");
    TreeBuilder c;
    EXPECT_TRUE(c.push_chunk(chunk(1, 16777216)));
    EXPECT_EQ(std::move(c).finalize()->total_size, 16777216u);
}

}  // namespace
}  // namespace qel::dataforts
