#include "dataforts/repair.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <boost/unordered/unordered_flat_set.hpp>

#include "base/saturating.hpp"
#include "crypto/blake3.hpp"
#include "dataforts/tree_node.hpp"
#include "dataforts/tree_walk.hpp"

namespace qel::dataforts {

namespace {

void bump(uint64_t& c, uint64_t by = 1) { c = saturating_add(c, by); }

// One stripe; an error is returned only when storing a rebuilt chunk fails.
rt::Task<BlobResult<void>> repair_stripe(ChunkStore& store, RsCoderCache& coders, const StripeBlock& s,
                                         RepairReport& report) {
    bump(report.stripes_walked);
    if (!s.encoding.is_rs()) {
        bump(report.replicated_stripes_skipped);
        co_return BlobResult<void>{};
    }
    const size_t k = s.encoding.k, n = s.chunks.size();
    if (n != k + s.encoding.m) {
        bump(report.stripes_unrecoverable);
        co_return BlobResult<void>{};
    }
    auto shard_len = parity_shard_len(s, s.encoding.k, s.encoding.m);
    StripeShards shards = co_await fetch_stripe_shards(store, s, s.encoding.k, shard_len.value_or(0));
    std::vector<size_t> failed;
    for (size_t i = 0; i < k; ++i)
        if (!shards.views[i]) failed.push_back(i);
    if (failed.empty()) {
        bump(report.stripes_already_healthy);
        co_return BlobResult<void>{};
    }
    if (shards.present < k || k == n || !shard_len) {
        bump(report.stripes_unrecoverable);
        co_return BlobResult<void>{};
    }
    auto coder = rs_coder_for(coders, s.encoding.k, s.encoding.m);
    if (!coder) {
        bump(report.stripes_unrecoverable);
        co_return BlobResult<void>{};
    }
    uint64_t restored = 0;
    for (size_t p : failed) {
        const ChunkRef& ref = s.chunks[p];
        // Rebuilt at its own size only (a rebuilt shard is as long as the parity shards).
        std::vector<uint8_t> rebuilt;
        if (ref.size <= *shard_len) {
            rebuilt.resize(static_cast<size_t>(ref.size));
            if (!(*coder)->reconstruct_range(shards.views, p, 0, rebuilt)) rebuilt.clear();
        }
        if (rebuilt.size() != ref.size || crypto::blake3_hash(rebuilt) != ref.hash) {
            bump(report.stripes_unrecoverable);
            co_return BlobResult<void>{};
        }
        // Named, not a temporary of the co_await expression (see the g++ 12 note in runtime/runtime.hpp).
        Bytes chunk(std::move(rebuilt));
        if (auto ok = co_await store.put_chunk(ref.hash, std::move(chunk)); !ok) co_return ok;
        // Counted only once the stored chunk reads back verified.
        auto check = co_await store.fetch_chunk(ref.hash);
        if (!check) {
            bump(report.stripes_unrecoverable);
            co_return BlobResult<void>{};
        }
        ++restored;
    }
    bump(report.stripes_repaired);
    bump(report.chunks_restored, restored);
    co_return BlobResult<void>{};
}

}  // namespace

rt::Task<BlobResult<RepairReport>> repair_blob(ChunkStore& store, RsCoderCache& coders, const BlobRef& ref) {
    RepairReport report;
    if (!ref.is_tree()) co_return report;
    struct Pending {
        Hash hash;
        uint64_t subtree_size;
        uint8_t residual_depth;
    };
    std::vector<Pending> stack{{ref.root_hash(), ref.total_size(), ref.depth}};
    // A node named again (by another parent, or many times by one) is repaired once.
    boost::unordered_flat_set<Hash, HashOfHash> visited;
    while (!stack.empty()) {
        const Pending at = stack.back();
        stack.pop_back();
        if (!visited.insert(at.hash).second) continue;
        auto bytes = co_await store.fetch_chunk(at.hash);
        if (!bytes) co_return fail(bytes.error());
        auto node = TreeNode::decode(bytes->span());
        if (!node) co_return fail(node.error());
        // The tree a read accepts, no deeper and no larger: the walk's own checks and texts.
        const uint64_t covered = node->covered_size();
        if (covered != at.subtree_size)
            co_return fail(BlobError::decode(
                fmt::format("tree walk: node covers {} bytes but parent advertised {}", covered, at.subtree_size)));
        switch (node->kind) {
            case TreeNode::Kind::Internal:
                if (at.residual_depth == 0)
                    co_return fail(
                        BlobError::decode("tree walk: internal node at residual_depth=0 \xe2\x80\x94 actual tree "
                                          "deeper than BlobRef::Tree.depth claims"));
                for (const auto& c : node->children)
                    stack.push_back({c.hash, c.subtree_size, static_cast<uint8_t>(at.residual_depth - 1)});
                break;
            case TreeNode::Kind::Leaf:
                if (at.residual_depth != 1)
                    co_return fail(
                        BlobError::decode(fmt::format("tree walk: Leaf at residual_depth={} \xe2\x80\x94 actual tree "
                                                      "depth disagrees with BlobRef::Tree.depth",
                                                      at.residual_depth)));
                bump(report.replicated_leaves_skipped);
                break;
            case TreeNode::Kind::ErasureLeaf:
                if (at.residual_depth != 1)
                    co_return fail(BlobError::decode(
                        fmt::format("tree walk: ErasureLeaf at residual_depth={} \xe2\x80\x94 actual tree depth "
                                    "disagrees with BlobRef::Tree.depth",
                                    at.residual_depth)));
                for (const auto& s : node->stripes)
                    if (auto ok = co_await repair_stripe(store, coders, s, report); !ok) co_return fail(ok.error());
                break;
        }
    }
    co_return report;
}

}  // namespace qel::dataforts
