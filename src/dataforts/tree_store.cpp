#include "dataforts/tree_store.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "base/saturating.hpp"
#include "crypto/blake3.hpp"
#include "dataforts/cdc_chunker.hpp"
#include "dataforts/erasure/stripe.hpp"
#include "dataforts/tree_builder.hpp"

namespace qel::dataforts {

namespace {

constexpr const char* kFixedEmpty = "store_stream_tree: empty stream; use BlobRef::Small for zero-byte payloads";
constexpr const char* kCdcEmpty = "store_stream_tree (CDC): empty stream; use BlobRef::Small for zero-byte payloads";
constexpr const char* kRsEmpty =
    "store_stream_tree_rs_internal: empty stream; use BlobRef::Small for zero-byte payloads";

// One call's working state: the sink every cut chunk goes to, in content order.
struct TreeWriter {
    ChunkStore& store;
    TreeBuilder builder;
    std::optional<RsStriper> striper;
    uint64_t data_count = 0;  // erasure path: Data chunks handed over in closed stripes
    bool cdc = false;

    rt::Task<BlobResult<void>> put_nodes(std::vector<EmittedNode>& nodes, uint8_t min_level = 0) {
        for (auto& n : nodes) {
            if (n.level < min_level) continue;
            // Named, not a temporary of the co_await expression (see the g++ 12 note in runtime/runtime.hpp).
            Bytes node_bytes(std::move(n.bytes));
            auto ok = co_await store.put_chunk(n.hash, std::move(node_bytes));
            if (!ok) co_return ok;
        }
        co_return BlobResult<void>{};
    }

    // Replicated paths: hash, store, add to the builder, store what it completes.
    rt::Task<BlobResult<void>> emit_tree_chunk(std::vector<uint8_t> chunk) {
        if (chunk.empty()) co_return fail(BlobError::backend("emit_tree_chunk: zero-byte chunk"));
        if (chunk.size() > kMaxTreeChunkBytes)
            co_return fail(BlobError::backend(
                fmt::format("emit_tree_chunk: chunk {} bytes exceeds leaf cap {}", chunk.size(), kMaxTreeChunkBytes)));
        const auto size = static_cast<uint32_t>(chunk.size());
        Bytes bytes(std::move(chunk));
        const Hash hash = co_await hash_bytes_shared(bytes);
        if (auto ok = co_await store.put_chunk(hash, bytes); !ok) co_return ok;
        auto emitted = builder.push_chunk({hash, size, ChunkRole::data()});
        if (!emitted) co_return fail(emitted.error());
        co_return co_await put_nodes(*emitted);
    }

    // Erasure path: hash, store, hand to the striper, wrap each closed stripe.
    rt::Task<BlobResult<void>> emit_rs_chunk(std::vector<uint8_t> chunk) {
        if (chunk.empty()) co_return fail(BlobError::backend("emit_tree_chunk: zero-byte chunk"));
        if (chunk.size() > kMaxTreeChunkBytes)
            co_return fail(BlobError::backend(
                fmt::format("emit_tree_chunk: chunk {} bytes exceeds leaf cap {}", chunk.size(), kMaxTreeChunkBytes)));
        const auto size = static_cast<uint32_t>(chunk.size());
        Hash hash;
        Bytes bytes;
        if (cdc) {
            bytes = Bytes(std::move(chunk));
            hash = co_await hash_bytes_shared(bytes);
        } else {
            auto [h, back] = co_await hash_bytes_owned(std::move(chunk));
            hash = h;
            bytes = Bytes(std::move(back));
        }
        if (auto ok = co_await store.put_chunk(hash, bytes); !ok) co_return ok;
        auto closed = striper->push_chunk(std::move(bytes), {hash, size, ChunkRole::data()});
        if (!closed) co_return fail(closed.error());
        if (*closed) co_return co_await emit_erasure_stripe(std::move(**closed));
        co_return BlobResult<void>{};
    }

    rt::Task<BlobResult<void>> emit_erasure_stripe(ClosedStripe s) {
        size_t next_parity = 0;
        for (const auto& c : s.stripe.chunks) {
            if (c.role.is_data()) continue;
            Bytes parity(std::move(s.parity[next_parity++]));
            auto ok = co_await store.put_chunk(c.hash, std::move(parity));
            if (!ok) co_return ok;
        }
        const uint64_t data_chunks = s.stripe.data_count();
        const uint64_t covered = s.stripe.data_size();
        data_count = saturating_add(data_count, data_chunks);
        auto node = TreeNode::erasure_leaf({std::move(s.stripe)});
        auto bytes = node.encode();  // validates first
        if (!bytes) co_return fail(bytes.error());
        const Hash hash = crypto::blake3_hash(*bytes);
        Bytes chunk(std::move(*bytes));
        if (auto ok = co_await store.put_chunk(hash, std::move(chunk)); !ok) co_return ok;
        builder.account(covered, data_chunks);
        std::vector<EmittedNode> out;
        if (auto ok = builder.cascade(0, hash, covered, out); !ok) co_return ok;
        co_return co_await put_nodes(out, 1);
    }

    rt::Task<BlobResult<void>> emit(std::vector<uint8_t> chunk) {
        if (striper) co_return co_await emit_rs_chunk(std::move(chunk));
        co_return co_await emit_tree_chunk(std::move(chunk));
    }

    rt::Task<BlobResult<BlobRef>> finish(uint64_t chunk_count, const char* empty_text, Encoding encoding) {
        if (chunk_count == 0) co_return fail(BlobError::backend(empty_text));
        auto fin = std::move(builder).finalize();
        if (!fin) co_return fail(fin.error());
        if (auto ok = co_await put_nodes(fin->nodes); !ok) co_return fail(ok.error());
        if (!fin->root_bytes.empty()) {
            Bytes root(std::move(fin->root_bytes));
            auto ok = co_await store.put_chunk(fin->root_hash, std::move(root));
            if (!ok) co_return fail(ok.error());
        }
        co_return BlobRef::tree("zere://" + hash_hex(fin->root_hash), encoding, fin->root_hash, fin->total_size,
                                fin->depth);
    }
};

// Cuts the stream into fixed pieces of `size` bytes and hands each to the writer.
rt::Task<BlobResult<void>> cut_fixed(BlobStream& stream, uint32_t size, TreeWriter& w) {
    std::vector<uint8_t> buf;
    buf.reserve(size);
    for (;;) {
        auto item = co_await stream.next();
        if (!item) break;
        if (!*item) co_return fail(item->error());
        auto data = (*item)->span();
        while (!data.empty()) {
            const size_t take = std::min(data.size(), size - buf.size());
            buf.insert(buf.end(), data.begin(), data.begin() + static_cast<ptrdiff_t>(take));
            data = data.subspan(take);
            if (buf.size() == size) {
                std::vector<uint8_t> chunk = std::move(buf);
                buf = {};
                buf.reserve(size);
                if (auto ok = co_await w.emit(std::move(chunk)); !ok) co_return ok;
            }
        }
    }
    if (!buf.empty()) co_return co_await w.emit(std::move(buf));
    co_return BlobResult<void>{};
}

rt::Task<BlobResult<void>> cut_cdc(BlobStream& stream, CdcChunker& chunker, TreeWriter& w) {
    for (;;) {
        auto item = co_await stream.next();
        if (!item) break;
        if (!*item) co_return fail(item->error());
        chunker.push((*item)->span());
        while (auto chunk = chunker.next_chunk())
            if (auto ok = co_await w.emit(std::move(*chunk)); !ok) co_return ok;
    }
    for (auto& chunk : chunker.finish())
        if (auto ok = co_await w.emit(std::move(chunk)); !ok) co_return ok;
    co_return BlobResult<void>{};
}

rt::Task<BlobResult<BlobRef>> store_rs(ChunkStore& store, BlobStream& stream, ChunkingStrategy strategy, uint8_t k,
                                       uint8_t m) {
    auto coder = build_rs_coder(k, m);  // runs check_rs_params first
    if (!coder) co_return fail(coder.error());
    TreeWriter w{store, TreeBuilder(), std::nullopt, 0, strategy.kind == ChunkingStrategy::Kind::Cdc};
    w.striper.emplace(k, m, std::move(*coder));
    if (strategy.kind == ChunkingStrategy::Kind::Fixed) {
        if (strategy.size == 0)
            co_return fail(BlobError::backend("store_stream_tree_rs_internal: Fixed chunk size must be > 0"));
        if (auto ok = co_await cut_fixed(stream, strategy.size, w); !ok) co_return fail(ok.error());
    } else {
        auto chunker = CdcChunker::create(strategy.min, strategy.avg, strategy.max);
        if (!chunker) co_return fail(chunker.error());
        if (auto ok = co_await cut_cdc(stream, *chunker, w); !ok) co_return fail(ok.error());
    }
    auto tail = w.striper->finish();
    if (!tail) co_return fail(tail.error());
    if (*tail)
        if (auto ok = co_await w.emit_erasure_stripe(std::move(**tail)); !ok) co_return fail(ok.error());
    co_return co_await w.finish(w.data_count, kRsEmpty, Encoding::reed_solomon(k, m));
}

}  // namespace

rt::Task<BlobResult<BlobRef>> store_stream_tree(ChunkStore& store, BlobStream& stream, ChunkingStrategy strategy,
                                                Encoding encoding) {
    if (encoding.is_rs()) co_return co_await store_rs(store, stream, strategy, encoding.k, encoding.m);
    TreeWriter w{store, TreeBuilder(), std::nullopt, 0, false};
    if (strategy.kind == ChunkingStrategy::Kind::Fixed) {
        if (strategy.size != kBlobChunkSizeBytes)
            co_return fail(BlobError::backend(
                fmt::format("store_stream_tree: ChunkingStrategy::Fixed {{ size: {} }} does not match v0.2-compatible "
                            "BLOB_CHUNK_SIZE_BYTES ({}); other fixed sizes break chunk-level dedup with v0.2 blobs",
                            strategy.size, kBlobChunkSizeBytes)));
        if (auto ok = co_await cut_fixed(stream, strategy.size, w); !ok) co_return fail(ok.error());
        co_return co_await w.finish(w.builder.chunk_count(), kFixedEmpty, Encoding::replicated());
    }
    if (strategy.min != kCdcProductionMin || strategy.avg != kCdcProductionAvg || strategy.max != kCdcProductionMax)
        co_return fail(BlobError::backend(fmt::format(
            "store_stream_tree: ChunkingStrategy::Cdc {{ min: {}, avg: {}, max: {} }} does not match the v0.3 "
            "production parameter triple (min={}, avg={}, max={}); arbitrary CDC params break cross-blob dedup on "
            "the cluster",
            strategy.min, strategy.avg, strategy.max, kCdcProductionMin, kCdcProductionAvg, kCdcProductionMax)));
    auto chunker = CdcChunker::create(strategy.min, strategy.avg, strategy.max);
    if (!chunker) co_return fail(chunker.error());
    if (auto ok = co_await cut_cdc(stream, *chunker, w); !ok) co_return fail(ok.error());
    co_return co_await w.finish(w.builder.chunk_count(), kCdcEmpty, Encoding::replicated());
}

}  // namespace qel::dataforts
