#include "dataforts/tree_walk.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/saturating.hpp"

namespace qel::dataforts {

TreeNodeCache::TreeNodeCache(uint64_t budget_bytes) : map_(std::numeric_limits<size_t>::max()), budget_(budget_bytes) {}

std::optional<Bytes> TreeNodeCache::lookup(const Hash& hash) {
    std::lock_guard lock(mu_);
    if (budget_ > 0 && !map_.empty())
        if (Bytes* b = map_.get(hash)) {
            hits_ = saturating_add(hits_, 1);
            return *b;
        }
    misses_ = saturating_add(misses_, 1);
    return std::nullopt;
}

void TreeNodeCache::insert(const Hash& hash, Bytes bytes) {
    std::lock_guard lock(mu_);
    if (budget_ == 0 || bytes.size() > budget_) return;
    const uint64_t len = bytes.size();
    if (auto old = map_.erase(hash)) bytes_ -= std::min<uint64_t>(bytes_, old->size());
    map_.put(hash, std::move(bytes));
    bytes_ = saturating_add(bytes_, len);
    while (bytes_ > budget_ && !map_.empty()) {
        auto gone = map_.pop_least_recent();
        bytes_ -= std::min<uint64_t>(bytes_, gone->second.size());
    }
}

TreeNodeCacheStats TreeNodeCache::stats() const {
    std::lock_guard lock(mu_);
    return {hits_, misses_, bytes_, map_.size()};
}

rt::Task<BlobResult<Bytes>> load_tree_node(TreeReadContext& ctx, Hash hash) {
    if (!ctx.node_cache) co_return co_await ctx.store.fetch_chunk(hash);
    if (auto hit = ctx.node_cache->lookup(hash)) co_return std::move(*hit);
    auto bytes = co_await ctx.store.fetch_chunk(hash);
    if (bytes) ctx.node_cache->insert(hash, *bytes);
    co_return bytes;
}

namespace {

struct Piece {
    const ChunkRef* ref;
    uint64_t s, e;  // the requested bytes inside the chunk
};

// The chunks of `refs` (Data only) that overlap [start, end), with their in-chunk ranges.
std::vector<Piece> overlapping(const std::vector<ChunkRef>& refs, uint64_t first_offset, uint64_t start, uint64_t end,
                               bool skip_parity) {
    std::vector<Piece> out;
    uint64_t offset = first_offset;
    for (const auto& c : refs) {
        if (skip_parity && !c.role.is_data()) continue;
        const uint64_t chunk_end = saturating_add(offset, c.size);
        if (start < chunk_end && offset < end) {
            const uint64_t s = start > offset ? start - offset : 0;
            const uint64_t e = std::min<uint64_t>(c.size, end - offset);
            out.push_back({&c, s, e});
        }
        offset = chunk_end;
    }
    return out;
}

// Fetches the pieces' chunks `window` at a time and hands each result to `use` in content order; the
// first error in content order ends the read.
template <class Use>
rt::Task<BlobResult<void>> fetch_in_order(TreeReadContext& ctx, const std::vector<Piece>& pieces, Use use) {
    const size_t window = std::max<size_t>(1, ctx.window);
    auto rt = rt::RuntimeHandle::current();
    if (window == 1 || !rt || pieces.size() < 2) {
        for (const auto& p : pieces) {
            auto bytes = co_await ctx.store.fetch_chunk(p.ref->hash);
            if (!bytes) co_return fail(bytes.error());
            if (auto ok = use(p, *bytes); !ok) co_return ok;
        }
        co_return BlobResult<void>{};
    }
    for (size_t i = 0; i < pieces.size(); i += window) {
        std::vector<rt::JoinHandle<BlobResult<Bytes>>> batch;
        const size_t n = std::min(window, pieces.size() - i);
        for (size_t j = 0; j < n; ++j) batch.push_back(rt::spawn(*rt, ctx.store.fetch_chunk(pieces[i + j].ref->hash)));
        std::optional<BlobError> first;
        for (size_t j = 0; j < n; ++j) {
            auto joined = co_await batch[j].join();
            if (first) continue;  // later results are drained, not used
            if (!joined) {
                first = BlobError::cancelled();
                continue;
            }
            if (!*joined) {
                first = joined->error();
                continue;
            }
            if (auto ok = use(pieces[i + j], **joined); !ok) first = ok.error();
        }
        if (first) co_return fail(std::move(*first));
    }
    co_return BlobResult<void>{};
}

bool degradable(const BlobError& e) {
    return e.kind == BlobError::Kind::HashMismatch || e.kind == BlobError::Kind::NotFound ||
           e.kind == BlobError::Kind::ChunkTooShort;
}

}  // namespace

rt::Task<BlobResult<std::vector<uint8_t>>> read_stripe_direct(TreeReadContext& ctx, const StripeBlock& stripe,
                                                              uint64_t stripe_start, uint64_t start, uint64_t end) {
    std::vector<uint8_t> out;
    auto pieces = overlapping(stripe.chunks, stripe_start, start, end, true);
    // Named, not a temporary of the co_await expression (see the g++ 12 note in runtime/runtime.hpp).
    auto append = [&](const Piece& p, const Bytes& b) -> BlobResult<void> {
        if (b.size() < p.ref->size) return fail(BlobError::chunk_too_short(p.ref->hash, p.s, p.e, b.size()));
        out.insert(out.end(), b.begin() + p.s, b.begin() + p.e);
        return {};
    };
    auto ok = co_await fetch_in_order(ctx, pieces, append);
    if (!ok) co_return fail(ok.error());
    co_return out;
}

BlobResult<uint64_t> parity_shard_len(const StripeBlock& stripe, uint8_t k, uint8_t m) {
    const size_t km = size_t{k} + m;
    uint64_t shard_len = 0;
    for (size_t i = k; i < km; ++i) shard_len = std::max<uint64_t>(shard_len, stripe.chunks[i].size);
    if (m == 0 || shard_len == 0)
        return fail(BlobError::backend("erasure: stripe has zero-length parity shards; unrecoverable"));
    // A parity shard is as long as the longest data shard: a longer one is no shard of this data.
    uint64_t data_max = 0;
    for (size_t i = 0; i < k; ++i) data_max = std::max<uint64_t>(data_max, stripe.chunks[i].size);
    if (shard_len > data_max)
        return fail(BlobError::backend(
            fmt::format("erasure: parity shards of {} bytes exceed the largest data shard of {} bytes; unrecoverable",
                        shard_len, data_max)));
    return shard_len;
}

rt::Task<StripeShards> fetch_stripe_shards(ChunkStore& store, const StripeBlock& stripe, uint8_t k,
                                           uint64_t shard_len) {
    StripeShards out;
    const size_t n = stripe.chunks.size();
    out.held.resize(n);
    out.views.resize(n);
    for (size_t i = 0; i < n; ++i) {
        auto b = co_await store.fetch_chunk(stripe.chunks[i].hash);
        if (!b) continue;
        // Read in place at its stored size; one shorter than its place in the stripe is not its shard.
        const uint64_t want = i < k ? stripe.chunks[i].size : shard_len;
        if (b->size() < want) continue;
        out.held[i] = std::move(*b);
        out.views[i] = out.held[i].span().first(static_cast<size_t>(want));
        ++out.present;
    }
    co_return out;
}

rt::Task<BlobResult<std::vector<uint8_t>>> reconstruct_stripe_range(TreeReadContext& ctx, const StripeBlock& stripe,
                                                                    uint8_t k, uint8_t m, uint64_t stripe_start,
                                                                    uint64_t start, uint64_t end) {
    const size_t n = stripe.chunks.size();
    const size_t km = size_t{k} + m;
    if (n != km)
        co_return fail(BlobError::backend(fmt::format(
            "erasure: stripe shape mismatch \xe2\x80\x94 expected {} shards (k={} + m={}), got {}", km, k, m, n)));
    auto shard_len = parity_shard_len(stripe, k, m);
    if (!shard_len) co_return fail(shard_len.error());
    // Nothing is padded or copied: survivors are read where they are stored, and only the requested
    // bytes of a missing data shard are rebuilt.
    StripeShards shards = co_await fetch_stripe_shards(ctx.store, stripe, k, *shard_len);
    if (shards.present < k)
        co_return fail(BlobError::backend(
            fmt::format("erasure: stripe unrecoverable \xe2\x80\x94 {} chunks survive, need {} (k); lost {} of {}",
                        shards.present, k, km - shards.present, km)));
    auto coder = rs_coder_for(ctx.coders, k, m);
    if (!coder) co_return fail(coder.error());
    std::vector<uint8_t> out;
    uint64_t offset = stripe_start;
    for (size_t i = 0; i < k; ++i) {
        const uint64_t size = stripe.chunks[i].size;
        const uint64_t chunk_end = saturating_add(offset, size);
        if (start < chunk_end && offset < end) {
            const uint64_t s = start > offset ? start - offset : 0;
            const uint64_t e = std::min<uint64_t>(size, end - offset);
            if (shards.views[i]) {
                const auto v = *shards.views[i];
                out.insert(out.end(), v.begin() + static_cast<ptrdiff_t>(s), v.begin() + static_cast<ptrdiff_t>(e));
            } else {
                // A rebuilt shard is as long as the parity shards.
                if (e < s || e > *shard_len)
                    co_return fail(BlobError::chunk_too_short(stripe.chunks[i].hash, s, e, *shard_len));
                const size_t at = out.size();
                out.resize(at + static_cast<size_t>(e - s));
                auto rebuilt = (*coder)->reconstruct_range(shards.views, i, s, std::span<uint8_t>(out).subspan(at));
                if (!rebuilt)
                    co_return fail(BlobError::backend(
                        fmt::format("RS reconstruct_data failed: {}", rs_failure_name(rebuilt.error()))));
            }
        }
        offset = chunk_end;
    }
    co_return out;
}

rt::Task<BlobResult<void>> walk_tree(TreeReadContext& ctx, Hash hash, uint64_t subtree_size, uint8_t residual_depth,
                                     uint64_t start, uint64_t end, std::vector<uint8_t>& out) {
    if (start >= end) co_return BlobResult<void>{};
    if (end > subtree_size)
        co_return fail(
            BlobError::backend(fmt::format("tree walk: range.end {} exceeds subtree_size {}", end, subtree_size)));
    auto bytes = co_await load_tree_node(ctx, hash);
    if (!bytes) co_return fail(bytes.error());
    auto node = TreeNode::decode(bytes->span());
    if (!node) co_return fail(node.error());
    const uint64_t covered = node->covered_size();
    if (covered != subtree_size)
        co_return fail(BlobError::decode(
            fmt::format("tree walk: node covers {} bytes but parent advertised {}", covered, subtree_size)));
    switch (node->kind) {
        case TreeNode::Kind::Internal: {
            if (residual_depth == 0)
                co_return fail(
                    BlobError::decode("tree walk: internal node at residual_depth=0 \xe2\x80\x94 actual tree "
                                      "deeper than BlobRef::Tree.depth claims"));
            uint64_t offset = 0;
            for (const auto& c : node->children) {
                const uint64_t child_end = saturating_add(offset, c.subtree_size);
                if (start < child_end && offset < end) {
                    auto ok = co_await walk_tree(ctx, c.hash, c.subtree_size, static_cast<uint8_t>(residual_depth - 1),
                                                 start > offset ? start - offset : 0,
                                                 std::min<uint64_t>(c.subtree_size, end - offset), out);
                    if (!ok) co_return ok;
                }
                offset = child_end;
            }
            co_return BlobResult<void>{};
        }
        case TreeNode::Kind::Leaf: {
            if (residual_depth != 1)
                co_return fail(
                    BlobError::decode(fmt::format("tree walk: Leaf at residual_depth={} \xe2\x80\x94 actual tree depth "
                                                  "disagrees with BlobRef::Tree.depth",
                                                  residual_depth)));
            auto pieces = overlapping(node->chunks, 0, start, end, false);
            auto append = [&](const Piece& p, const Bytes& b) -> BlobResult<void> {
                if (b.size() != p.ref->size) return fail(BlobError::chunk_too_short(p.ref->hash, p.s, p.e, b.size()));
                out.insert(out.end(), b.begin() + p.s, b.begin() + p.e);
                return {};
            };
            co_return co_await fetch_in_order(ctx, pieces, append);
        }
        case TreeNode::Kind::ErasureLeaf: {
            if (residual_depth != 1)
                co_return fail(
                    BlobError::decode(fmt::format("tree walk: ErasureLeaf at residual_depth={} \xe2\x80\x94 "
                                                  "actual tree depth disagrees with BlobRef::Tree.depth",
                                                  residual_depth)));
            uint64_t offset = 0;
            for (const auto& s : node->stripes) {
                const uint64_t stripe_end = saturating_add(offset, s.data_size());
                if (start < stripe_end && offset < end) {
                    auto direct = co_await read_stripe_direct(ctx, s, offset, start, end);
                    if (direct) {
                        out.insert(out.end(), direct->begin(), direct->end());
                    } else if (s.encoding.is_rs() && degradable(direct.error())) {
                        auto rebuilt =
                            co_await reconstruct_stripe_range(ctx, s, s.encoding.k, s.encoding.m, offset, start, end);
                        if (!rebuilt) co_return fail(rebuilt.error());
                        // Taken over, not copied, when it is all there is so far.
                        if (out.empty())
                            out = std::move(*rebuilt);
                        else
                            out.insert(out.end(), rebuilt->begin(), rebuilt->end());
                    } else {
                        co_return fail(direct.error());
                    }
                }
                offset = stripe_end;
            }
            co_return BlobResult<void>{};
        }
    }
    co_return BlobResult<void>{};
}

}  // namespace qel::dataforts
