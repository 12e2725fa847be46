#include <gtest/gtest.h>

#include <fmt/format.h>

#include "crypto/blake3.hpp"
#include "dataforts/repair.hpp"
#include "dataforts/tree_store.hpp"
#include "dataforts/tree_walk.hpp"
#include "splitmix.hpp"

namespace qel::dataforts {
namespace {

// Records the order of writes on top of the in-memory store.
class RecordingStore final : public ChunkStore {
public:
    MemoryChunkStore inner;
    std::vector<Hash> puts;
    std::mutex mu;

    rt::Task<BlobResult<Bytes>> fetch_chunk(Hash h) override { co_return co_await inner.fetch_chunk(h); }
    rt::Task<BlobResult<void>> put_chunk(Hash h, Bytes b) override {
        {
            std::lock_guard lock(mu);
            puts.push_back(h);
        }
        co_return co_await inner.put_chunk(h, std::move(b));
    }
    BlobResult<bool> has_chunk(const Hash& h) override { return inner.has_chunk(h); }
};

rt::Task<BlobResult<BlobRef>> store_items(ChunkStore& store, std::vector<StreamItem> items, ChunkingStrategy s,
                                          Encoding e) {
    ItemsStream stream(std::move(items));
    co_return co_await store_stream_tree(store, stream, s, e);
}

rt::Task<BlobResult<std::vector<uint8_t>>> read_range(ChunkStore& store, RsCoderCache& coders, TreeNodeCache* cache,
                                                      size_t window, BlobRef ref, uint64_t start, uint64_t end) {
    TreeReadContext ctx{store, coders, cache, window};
    std::vector<uint8_t> out;
    out.reserve(end > start ? end - start : 0);
    auto ok = co_await walk_tree(ctx, ref.root_hash(), ref.total_size(), ref.depth, start, end, out);
    if (!ok) co_return fail(ok.error());
    co_return out;
}

struct TreeStoreTest : ::testing::Test {
    std::shared_ptr<rt::Runtime> runtime = *rt::Runtime::create({.worker_threads = 2});
    RecordingStore store;
    RsCoderCache coders;

    template <class T>
    T run(rt::Task<T> t) {
        return *rt::block_on(*runtime, std::move(t));
    }
    BlobResult<BlobRef> put(const std::vector<uint8_t>& data, ChunkingStrategy s = ChunkingStrategy::fixed(4194304),
                            Encoding e = Encoding::replicated()) {
        return run(store_items(store, {Bytes::copy_from(data)}, s, e));
    }
    BlobResult<std::vector<uint8_t>> read(const BlobRef& ref, uint64_t start, uint64_t end, size_t window = 1,
                                          TreeNodeCache* cache = nullptr) {
        return run(read_range(store, coders, cache, window, ref, start, end));
    }
    TreeNode node(const Hash& h) {
        auto b = run(store.inner.fetch_chunk(h));
        EXPECT_TRUE(b);
        return *TreeNode::decode(b->span());
    }
    // Every node is written after everything it names, and the root last.
    void expect_write_order(const BlobRef& ref) {
        ASSERT_FALSE(store.puts.empty());
        EXPECT_EQ(store.puts.back(), ref.root_hash());
        auto index = [&](const Hash& h) {
            return std::find(store.puts.begin(), store.puts.end(), h) - store.puts.begin();
        };
        std::vector<Hash> todo{ref.root_hash()};
        while (!todo.empty()) {
            Hash h = todo.back();
            todo.pop_back();
            TreeNode n = node(h);
            std::vector<Hash> named;
            for (auto& c : n.children) named.push_back(c.hash), todo.push_back(c.hash);
            for (auto& c : n.chunks) named.push_back(c.hash);
            for (auto& s : n.stripes)
                for (auto& c : s.chunks) named.push_back(c.hash);
            for (auto& x : named) EXPECT_LT(index(x), index(h));
        }
    }
};

TEST_F(TreeStoreTest, ReplicatedShapes) {
    auto one = put({0x5A});
    ASSERT_TRUE(one) << one.error().to_string();
    EXPECT_EQ(one->uri.size(), 71u);
    EXPECT_TRUE(one->uri.starts_with("zere://"));
    EXPECT_EQ(one->total_size(), 1u);
    EXPECT_EQ(one->depth, 1);
    EXPECT_EQ(store.puts.size(), 2u);
    expect_write_order(*one);
    EXPECT_EQ(*read(*one, 0, 1), std::vector<uint8_t>{0x5A});

    auto data = test::splitmix_bytes(4194305, 1);
    store.puts.clear();
    auto two = put(data);
    ASSERT_TRUE(two);
    TreeNode root = node(two->root_hash());
    ASSERT_EQ(root.kind, TreeNode::Kind::Leaf);
    ASSERT_EQ(root.chunks.size(), 2u);
    EXPECT_EQ(root.chunks[0].size, 4194304u);
    EXPECT_EQ(root.chunks[1].size, 1u);
    expect_write_order(*two);
    EXPECT_EQ(*read(*two, 0, data.size()), data);
    EXPECT_EQ(*read(*two, 4194300, 4194305, 16), std::vector<uint8_t>(data.end() - 5, data.end()));
}

TEST_F(TreeStoreTest, FullLeafRootIsStoredOnce) {
    // 128 equal chunks: the 128th completes the Leaf, which is the root and is written only then.
    const Bytes chunk = Bytes(std::vector<uint8_t>(4194304, 0x33));
    std::vector<StreamItem> items(128, chunk);
    auto ref = run(store_items(store, std::move(items), ChunkingStrategy::fixed(4194304), Encoding::replicated()));
    ASSERT_TRUE(ref);
    EXPECT_EQ(ref->depth, 1);
    EXPECT_EQ(ref->total_size(), 536870912u);
    EXPECT_EQ(std::count(store.puts.begin(), store.puts.end(), ref->root_hash()), 1);
    EXPECT_EQ(node(ref->root_hash()).chunks.size(), 128u);
}

TEST_F(TreeStoreTest, PolicyAndEmptyStreamTexts) {
    auto text = [&](std::vector<StreamItem> items, ChunkingStrategy s, Encoding e) {
        auto r = run(store_items(store, std::move(items), s, e));
        return r ? std::string("ok") : r.error().to_string();
    };
    const auto rs = Encoding::reed_solomon(2, 1);
    EXPECT_EQ(text({}, ChunkingStrategy::fixed(4194304), {}),
              "blob backend error: store_stream_tree: empty stream; use BlobRef::Small for zero-byte payloads");
    EXPECT_EQ(
        text({Bytes(), Bytes()}, ChunkingStrategy::fixed(4194304), rs),
        "blob backend error: store_stream_tree_rs_internal: empty stream; use BlobRef::Small for zero-byte payloads");
    EXPECT_EQ(text({}, ChunkingStrategy::cdc(1048576, 4194304, 16777216), {}),
              "blob backend error: store_stream_tree (CDC): empty stream; use BlobRef::Small for zero-byte payloads");
    for (uint32_t size : {1048576u, 0u})
        EXPECT_EQ(text({}, ChunkingStrategy::fixed(size), {}),
                  fmt::format("blob backend error: store_stream_tree: ChunkingStrategy::Fixed {{ size: {} }} does not "
                              "match v0.2-compatible BLOB_CHUNK_SIZE_BYTES (4194304); other fixed sizes break "
                              "chunk-level dedup with v0.2 blobs",
                              size));
    EXPECT_EQ(text({}, ChunkingStrategy::cdc(64, 256, 1024), {}),
              "blob backend error: store_stream_tree: ChunkingStrategy::Cdc { min: 64, avg: 256, max: 1024 } does not "
              "match the v0.3 production parameter triple (min=1048576, avg=4194304, max=16777216); arbitrary CDC "
              "params break cross-blob dedup on the cluster");
    EXPECT_EQ(text({}, ChunkingStrategy::fixed(0), rs),
              "blob backend error: store_stream_tree_rs_internal: Fixed chunk size must be > 0");
    EXPECT_EQ(text({}, ChunkingStrategy::cdc(63, 256, 1024), rs),
              "blob backend error: CDC params: min 63 outside [64, 1048576]");
    EXPECT_EQ(text({}, ChunkingStrategy::fixed(10), Encoding::reed_solomon(0, 1)),
              "blob backend error: RS params: k must be >= 1; zero-data stripe is invalid");
    auto data = test::splitmix_bytes(3000, 2);
    EXPECT_EQ(text({Bytes::copy_from(data)}, ChunkingStrategy::cdc(64, 256, 1024), rs), "ok");
    // CDC, production triple, 100 bytes: one chunk of 100 bytes.
    auto small = run(store_items(store, {Bytes::copy_from(std::span<const uint8_t>(data).first(100))},
                                 ChunkingStrategy::cdc(1048576, 4194304, 16777216), {}));
    ASSERT_TRUE(small);
    EXPECT_EQ(node(small->root_hash()).chunks.size(), 1u);
}

TEST_F(TreeStoreTest, StreamErrorEndsTheStoreAndKeepsWrittenChunks) {
    auto chunk = test::splitmix_bytes(4194304, 3);
    auto r = run(store_items(store, {Bytes::copy_from(chunk), fail(BlobError::cancelled())},
                             ChunkingStrategy::fixed(4194304), {}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), BlobError::cancelled());
    EXPECT_TRUE(*store.has_chunk(crypto::blake3_hash(chunk)));
}

TEST_F(TreeStoreTest, ReedSolomonTwoOneOverThreeChunks) {
    auto data = test::splitmix_bytes(2500, 4);
    auto ref = put(data, ChunkingStrategy::fixed(1000), Encoding::reed_solomon(2, 1));
    ASSERT_TRUE(ref) << ref.error().to_string();
    EXPECT_EQ(ref->depth, 2);
    EXPECT_EQ(ref->total_size(), 2500u);
    EXPECT_EQ(ref->encoding, Encoding::reed_solomon(2, 1));
    expect_write_order(*ref);
    TreeNode root = node(ref->root_hash());
    ASSERT_EQ(root.children.size(), 2u);
    auto first = node(root.children[0].hash).stripes.at(0);
    auto tail = node(root.children[1].hash).stripes.at(0);
    EXPECT_EQ(first.encoding, Encoding::reed_solomon(2, 1));
    EXPECT_EQ(tail.encoding, Encoding::reed_solomon(1, 1));  // the tail stripe keeps parity
    EXPECT_EQ(*read(*ref, 0, 2500), data);

    // One data chunk lost: a degraded read rebuilds it; nothing is written back.
    store.inner.remove(first.chunks[0].hash);
    EXPECT_EQ(*read(*ref, 900, 2100), std::vector<uint8_t>(data.begin() + 900, data.begin() + 2100));
    EXPECT_FALSE(*store.has_chunk(first.chunks[0].hash));
    // A one-chunk stripe's parity equals its data (E's parity rows are 1 for k = 1), so both are one
    // stored chunk and go together.
    EXPECT_EQ(tail.chunks[0].hash, tail.chunks[1].hash);
    store.inner.remove(tail.chunks[0].hash);
    EXPECT_EQ(
        read(*ref, 2000, 2500).error().to_string(),
        "blob backend error: erasure: stripe unrecoverable \xe2\x80\x94 0 chunks survive, need 1 (k); lost 2 of 2");
    store.inner.remove(first.chunks[2].hash);
    EXPECT_EQ(
        read(*ref, 0, 10).error().to_string(),
        "blob backend error: erasure: stripe unrecoverable \xe2\x80\x94 1 chunks survive, need 2 (k); lost 2 of 3");
}

TEST_F(TreeStoreTest, CdcStoreReadsBackInAnyWindow) {
    auto data = test::splitmix_bytes(200000, 5);
    auto ref = put(data, ChunkingStrategy::cdc(64, 256, 1024), Encoding::reed_solomon(3, 2));
    ASSERT_TRUE(ref);
    for (size_t window : {1, 16}) {
        EXPECT_EQ(*read(*ref, 0, data.size(), window), data);
        EXPECT_EQ(*read(*ref, 777, 150001, window), std::vector<uint8_t>(data.begin() + 777, data.begin() + 150001));
    }
}

// Hand-made trees for the walk's checks.
struct Handmade : TreeStoreTest {
    Hash put_raw(const std::vector<uint8_t>& b) {
        Hash h = crypto::blake3_hash(b);
        store.inner.set_raw(h, Bytes::copy_from(b));
        return h;
    }
    Hash put_node(const TreeNode& n) { return put_raw(*n.encode()); }
    ChunkRef chunk(const std::vector<uint8_t>& b) {
        return {put_raw(b), static_cast<uint32_t>(b.size()), ChunkRole::data()};
    }
};

TEST_F(Handmade, DepthAndSizeDisagreements) {
    std::vector<uint8_t> a(10, 'a'), b(10, 'b');
    Hash la = put_node(TreeNode::leaf({chunk(a)}));
    Hash lb = put_node(TreeNode::leaf({chunk(b)}));
    Hash root = put_node(TreeNode::internal({{la, 10}, {lb, 10}}));
    auto ref = [&](Hash h, uint64_t total, uint8_t depth) { return *BlobRef::tree("t", {}, h, total, depth); };

    EXPECT_EQ(*read(ref(root, 20, 2), 12, 15), std::vector<uint8_t>(3, 'b'));
    EXPECT_EQ(read(ref(root, 20, 2), 0, 21).error().to_string(),
              "blob backend error: tree walk: range.end 21 exceeds subtree_size 20");
    EXPECT_EQ(read(ref(la, 10, 2), 0, 5).error().to_string(),
              "blob ref decode failed: tree walk: Leaf at residual_depth=2 \xe2\x80\x94 actual tree depth disagrees "
              "with BlobRef::Tree.depth");
    EXPECT_EQ(read(ref(root, 20, 1), 0, 5).error().to_string(),
              "blob ref decode failed: tree walk: Leaf at residual_depth=0 \xe2\x80\x94 actual tree depth disagrees "
              "with BlobRef::Tree.depth");
    Hash upper = put_node(TreeNode::internal({{root, 20}}));
    EXPECT_EQ(read(ref(upper, 20, 1), 0, 5).error().to_string(),
              "blob ref decode failed: tree walk: internal node at residual_depth=0 \xe2\x80\x94 actual tree deeper "
              "than BlobRef::Tree.depth claims");
    // A child covering other than announced fails on size before depth.
    Hash liar = put_node(TreeNode::internal({{la, 11}}));
    EXPECT_EQ(read(ref(liar, 11, 1), 0, 5).error().to_string(),
              "blob ref decode failed: tree walk: node covers 10 bytes but parent advertised 11");
    // A chunk that matches its hash but not its declared size.
    std::vector<uint8_t> c(7, 'c');
    Hash wrong = put_node(TreeNode::leaf({{put_raw(c), 8, ChunkRole::data()}}));
    EXPECT_EQ(read(ref(wrong, 8, 1), 0, 8).error().kind, BlobError::Kind::ChunkTooShort);
    // A missing chunk of a plain leaf is NotFound, with the chunk's name.
    store.inner.remove(crypto::blake3_hash(a));
    EXPECT_EQ(read(ref(root, 20, 2), 0, 20).error().to_string(),
              "blob not found: zere://" + hash_hex(crypto::blake3_hash(a)));
}

TEST_F(Handmade, NodeCacheBudgets) {
    std::vector<uint8_t> a(10, 'a');
    Hash leaf = put_node(TreeNode::leaf({chunk(a)}));
    Hash mid = put_node(TreeNode::internal({{leaf, 10}}));
    Hash top = put_node(TreeNode::internal({{mid, 10}}));
    auto ref = *BlobRef::tree("t", {}, top, 10, 3);
    uint64_t sum = 0;
    for (Hash h : {leaf, mid, top}) sum += run(store.inner.fetch_chunk(h))->size();

    TreeNodeCache big(1 << 20);
    EXPECT_TRUE(read(ref, 3, 3, 1, &big));
    EXPECT_EQ(big.stats(), (TreeNodeCacheStats{0, 0, 0, 0}));
    EXPECT_EQ(*read(ref, 0, 10, 1, &big), a);
    EXPECT_EQ(*read(ref, 0, 10, 1, &big), a);
    EXPECT_EQ(big.stats(), (TreeNodeCacheStats{3, 3, sum, 3}));

    TreeNodeCache none(0);
    EXPECT_EQ(*read(ref, 0, 10, 1, &none), a);
    EXPECT_EQ(*read(ref, 0, 10, 1, &none), a);
    EXPECT_EQ(none.stats(), (TreeNodeCacheStats{0, 6, 0, 0}));

    // Budget for two of the three nodes: the least recently used goes first; a node longer than the
    // budget is never cached.
    Bytes x = Bytes(std::vector<uint8_t>(40, 1)), y = Bytes(std::vector<uint8_t>(40, 2)),
          z = Bytes(std::vector<uint8_t>(40, 3));
    TreeNodeCache two(80);
    two.insert(leaf, x);
    two.insert(mid, y);
    EXPECT_TRUE(two.lookup(leaf));  // leaf is now the most recently used
    two.insert(top, z);
    EXPECT_FALSE(two.lookup(mid));
    EXPECT_TRUE(two.lookup(leaf));
    two.insert(top, Bytes(std::vector<uint8_t>(81, 4)));
    EXPECT_EQ(two.stats().bytes, 80u);
}

struct RepairTest : TreeStoreTest {
    std::vector<uint8_t> data = test::splitmix_bytes(25 * 4096, 6);
    BlobRef ref;
    std::vector<StripeBlock> stripes;
    void SetUp() override {
        auto r = put(data, ChunkingStrategy::fixed(4096), Encoding::reed_solomon(10, 4));
        ASSERT_TRUE(r) << r.error().to_string();
        ref = *r;
        for (auto& c : node(ref.root_hash()).children) stripes.push_back(node(c.hash).stripes.at(0));
        ASSERT_EQ(stripes.size(), 3u);
    }
    RepairReport repair() {
        auto r = run(repair_blob(store, coders, ref));
        EXPECT_TRUE(r) << r.error().to_string();
        return *r;
    }
};

TEST_F(RepairTest, HealthyAndLosses) {
    EXPECT_EQ(repair(), (RepairReport{3, 3, 0, 0, 0, 0, 0}));
    EXPECT_EQ(stripes[2].encoding, Encoding::reed_solomon(5, 4));

    store.inner.remove(stripes[0].chunks[0].hash);
    store.inner.remove(stripes[0].chunks[3].hash);
    EXPECT_EQ(repair(), (RepairReport{3, 2, 1, 2, 0, 0, 0}));
    EXPECT_TRUE(*store.has_chunk(stripes[0].chunks[3].hash));
    EXPECT_EQ(*read(ref, 0, data.size()), data);
    EXPECT_EQ(repair(), (RepairReport{3, 3, 0, 0, 0, 0, 0}));

    for (size_t i : {1, 2, 11}) store.inner.remove(stripes[1].chunks[i].hash);
    EXPECT_EQ(repair(), (RepairReport{3, 2, 1, 2, 0, 0, 0}));  // parity 11 stays missing

    for (size_t i : {0, 4, 5, 10, 12}) store.inner.remove(stripes[1].chunks[i].hash);
    const auto writes = store.inner.writes();
    EXPECT_EQ(repair(), (RepairReport{3, 2, 0, 0, 1, 0, 0}));
    EXPECT_EQ(store.inner.writes(), writes);
}

TEST_F(RepairTest, ParityLossAloneIsHealthyAndCorruptionIsHealed) {
    store.inner.remove(stripes[0].chunks[10].hash);
    store.inner.remove(stripes[0].chunks[13].hash);
    EXPECT_EQ(repair(), (RepairReport{3, 3, 0, 0, 0, 0, 0}));
    EXPECT_FALSE(*store.has_chunk(stripes[0].chunks[10].hash));

    // Same length, other bytes: rebuilt, stored over the damaged copy, and it verifies again.
    const Hash victim = stripes[2].chunks[1].hash;
    store.inner.set_raw(victim, Bytes(std::vector<uint8_t>(4096, 0xEE)));
    EXPECT_EQ(repair(), (RepairReport{3, 2, 1, 1, 0, 0, 0}));
    EXPECT_TRUE(run(store.inner.fetch_chunk(victim)));

    store.inner.remove(ref.root_hash());
    auto r = run(repair_blob(store, coders, ref));
    EXPECT_EQ(r.error().to_string(), "blob not found: zere://" + hash_hex(ref.root_hash()));
    EXPECT_EQ(*run(repair_blob(store, coders, BlobRef::small("", {}, 1))), RepairReport{});
}

TEST_F(TreeStoreTest, RepairSkipsReplicatedLeaves) {
    auto one = put({1, 2, 3});
    ASSERT_TRUE(one);
    EXPECT_EQ(*run(repair_blob(store, coders, *one)), (RepairReport{0, 0, 0, 0, 0, 0, 1}));
}

}  // namespace
}  // namespace qel::dataforts
