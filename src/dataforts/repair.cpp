#include "dataforts/repair.hpp"

#include <algorithm>

#include "base/saturating.hpp"
#include "crypto/blake3.hpp"
#include "dataforts/tree_node.hpp"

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
    const size_t k = s.encoding.k, m = s.encoding.m, n = s.chunks.size();
    if (n != k + m) {
        bump(report.stripes_unrecoverable);
        co_return BlobResult<void>{};
    }
    std::vector<ShardSlot> slots(n);
    std::vector<size_t> failed;
    size_t present = 0;
    for (size_t i = 0; i < n; ++i) {
        auto b = co_await store.fetch_chunk(s.chunks[i].hash);
        if (b) {
            slots[i] = b->to_vector();
            ++present;
        } else if (i < k) {
            failed.push_back(i);
        }
    }
    if (failed.empty()) {
        bump(report.stripes_already_healthy);
        co_return BlobResult<void>{};
    }
    if (present < k || k == n) {
        bump(report.stripes_unrecoverable);
        co_return BlobResult<void>{};
    }
    uint64_t shard_len = 0;
    for (size_t i = k; i < n; ++i) shard_len = std::max<uint64_t>(shard_len, s.chunks[i].size);
    if (shard_len == 0) {
        bump(report.stripes_unrecoverable);
        co_return BlobResult<void>{};
    }
    for (auto& slot : slots)
        if (slot && slot->size() < shard_len) slot->resize(shard_len, 0);
    auto coder = rs_coder_for(coders, s.encoding.k, s.encoding.m);
    if (!coder || !reconstruct_stripe_data(**coder, slots)) {
        bump(report.stripes_unrecoverable);
        co_return BlobResult<void>{};
    }
    uint64_t restored = 0;
    for (size_t p : failed) {
        const ChunkRef& ref = s.chunks[p];
        if (!slots[p] || slots[p]->size() < ref.size ||
            crypto::blake3_hash(std::span<const uint8_t>(*slots[p]).first(ref.size)) != ref.hash) {
            bump(report.stripes_unrecoverable);
            co_return BlobResult<void>{};
        }
        slots[p]->resize(ref.size);
        // Named, not a temporary of the co_await expression: g++ 12 may destroy such temporaries twice.
        Bytes chunk(std::move(*slots[p]));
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
    std::vector<Hash> stack{ref.root_hash()};
    while (!stack.empty()) {
        const Hash h = stack.back();
        stack.pop_back();
        auto bytes = co_await store.fetch_chunk(h);
        if (!bytes) co_return fail(bytes.error());
        auto node = TreeNode::decode(bytes->span());
        if (!node) co_return fail(node.error());
        switch (node->kind) {
            case TreeNode::Kind::Internal:
                for (const auto& c : node->children) stack.push_back(c.hash);
                break;
            case TreeNode::Kind::Leaf: bump(report.replicated_leaves_skipped); break;
            case TreeNode::Kind::ErasureLeaf:
                for (const auto& s : node->stripes)
                    if (auto ok = co_await repair_stripe(store, coders, s, report); !ok) co_return fail(ok.error());
                break;
        }
    }
    co_return report;
}

}  // namespace qel::dataforts
