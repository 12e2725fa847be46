// Hostile trees and stripes against repair and the degraded read: a tree whose internal nodes name
// one child 128 times (repair visits each distinct node once; deeper than the reference allows, it
// is refused), and Reed-Solomon stripes whose entries declare far more than their chunks hold (the
// degraded read allocates from what is stored, never from what is declared).

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>

#include <fmt/format.h>

#include "crypto/blake3.hpp"
#include "dataforts/repair.hpp"
#include "dataforts/tree_walk.hpp"
#include "splitmix.hpp"

namespace qel::dataforts {
namespace hostile_tree_test {

// Counts fetches, and the distinct hashes fetched.
class CountingStore final : public ChunkStore {
public:
    MemoryChunkStore inner;
    std::atomic<uint64_t> fetches{0};
    std::mutex mu;
    std::set<Hash> distinct;

    rt::Task<BlobResult<Bytes>> fetch_chunk(Hash h) override {
        fetches.fetch_add(1);
        {
            std::lock_guard lock(mu);
            distinct.insert(h);
        }
        co_return co_await inner.fetch_chunk(h);
    }
    rt::Task<BlobResult<void>> put_chunk(Hash h, Bytes b) override {
        co_return co_await inner.put_chunk(h, std::move(b));
    }
    BlobResult<bool> has_chunk(const Hash& h) override { return inner.has_chunk(h); }
    Hash put(const std::vector<uint8_t>& b) {
        const Hash h = crypto::blake3_hash(b);
        inner.set_raw(h, Bytes::copy_from(b));
        return h;
    }
};

// Peak resident set since the last reset, in KiB (the kernel's high-water mark).
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }
uint64_t peak_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
    return 0;
}

struct HostileTree : ::testing::Test {
    std::shared_ptr<rt::Runtime> runtime = *rt::Runtime::create({.worker_threads = 2});
    CountingStore store;
    RsCoderCache coders;

    template <class T>
    T run(rt::Task<T> t) {
        return *rt::block_on(*runtime, std::move(t));
    }
    // A chain of `levels` nodes: each of the four internal levels above the leaf names the next one
    // 128 times (twice above those, so the sizes stay within a reference's cap); the last is a leaf of
    // one byte. The reference claims the deepest tree a reference may (4).
    BlobRef exponential(size_t levels) {
        Hash below = store.put(*TreeNode::leaf({{store.put({42}), 1, ChunkRole::data()}}).encode());
        uint64_t size = 1;
        for (size_t l = 1; l < levels; ++l) {
            const size_t fanout = l <= 4 ? kTreeFanoutEntries : 2;
            std::vector<ChildRef> kids(fanout, ChildRef{below, size});
            below = store.put(*TreeNode::internal(std::move(kids)).encode());
            size *= fanout;
        }
        auto ref = BlobRef::tree("t", {}, below, size, static_cast<uint8_t>(std::min<size_t>(levels, kMaxTreeDepth)));
        EXPECT_TRUE(ref) << ref.error().to_string();
        return *ref;
    }
};

TEST_F(HostileTree, RepairVisitsEachNodeOnceAndRefusesTreesTooDeep) {
    for (size_t levels : {size_t{4}, size_t{5}, size_t{10}}) {
        auto ref = exponential(levels);
        store.fetches = 0;
        store.distinct.clear();
        const auto t0 = std::chrono::steady_clock::now();
        auto r = run(repair_blob(store, coders, ref));
        const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        fmt::print("exponential tree of {} levels: {} fetches, {} distinct nodes, {:.2f} ms\n", levels,
                   store.fetches.load(), store.distinct.size(), ms);
        // Each distinct node once (old code: 1 + 128 + 128^2 + 128^3 fetches for four levels).
        EXPECT_EQ(store.fetches.load(), store.distinct.size());
        if (levels <= kMaxTreeDepth) {
            ASSERT_TRUE(r) << r.error().to_string();
            EXPECT_EQ(store.distinct.size(), levels);
            EXPECT_EQ(r->replicated_leaves_skipped, 1u);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, BlobError::Kind::Decode) << r.error().to_string();
            EXPECT_EQ(store.distinct.size(), kMaxTreeDepth + 1);
        }
    }
}

TEST_F(HostileTree, RepairHoldsTheTreeToItsAnnouncedSizes) {
    Hash leaf = store.put(*TreeNode::leaf({{store.put({1, 2}), 2, ChunkRole::data()}}).encode());
    Hash liar = store.put(*TreeNode::internal({{leaf, 3}}).encode());
    auto r = run(repair_blob(store, coders, *BlobRef::tree("t", {}, liar, 3, 2)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "blob ref decode failed: tree walk: node covers 2 bytes but parent advertised 3");
}

// One stripe of RS(k, k): data entry 0 declares `big` bytes and is missing, data entries 1.. are
// single bytes, every parity entry declares `big` bytes and only parity 0 is stored, at that size.
// A stripe that decodes (k survivors), whose declared shards would take 2k * big bytes padded.
struct Stripe {
    BlobRef ref;
    uint64_t stored = 0;
};

TEST_F(HostileTree, DegradedReadAllocatesFromStoredShardsOnly) {
    for (uint8_t k : {uint8_t{32}, uint8_t{64}}) {
        const uint32_t big = 4u << 20;
        Stripe st;
        std::vector<ChunkRef> chunks;
        chunks.push_back({crypto::blake3_hash(std::vector<uint8_t>{0xAA}), big, ChunkRole::data()});  // missing
        for (uint8_t i = 1; i < k; ++i) {
            chunks.push_back({store.put({i}), 1, ChunkRole::data()});
            st.stored += 1;
        }
        const auto parity0 = test::splitmix_bytes(big, k);
        chunks.push_back({store.put(parity0), big, ChunkRole::parity(0)});
        st.stored += big;
        for (uint8_t i = 1; i < k; ++i)
            chunks.push_back({crypto::blake3_hash(std::vector<uint8_t>{i, 0xBB}), big, ChunkRole::parity(i)});
        StripeBlock stripe{Encoding::reed_solomon(k, k), std::move(chunks)};
        const uint64_t covered = stripe.data_size();
        auto encoded = TreeNode::erasure_leaf({std::move(stripe)}).encode();
        ASSERT_TRUE(encoded) << encoded.error().to_string();
        Hash leaf = store.put(*encoded);
        st.ref = *BlobRef::tree("t", {}, leaf, covered, 1);

        for (uint64_t len : {uint64_t{1}, uint64_t{big}}) {
            TreeReadContext ctx{store, coders, nullptr, 1};
            std::vector<uint8_t> out;
            reset_peak();
            const uint64_t base = peak_kib();
            auto ok = run(walk_tree(ctx, st.ref.root_hash(), st.ref.total_size(), 1, 0, len, out));
            const uint64_t peak = peak_kib();
            ASSERT_TRUE(ok) << ok.error().to_string();
            EXPECT_EQ(out.size(), len);
            const uint64_t grown = peak > base ? (peak - base) * 1024 : 0;
            fmt::print("RS({},{}) stripe of {} stored bytes, {}-byte degraded read: peak grew by {} bytes\n", k, k,
                       st.stored, len, grown);
            // The padded shards alone would be 2k * 4 MiB (256 or 512 MiB).
            EXPECT_LT(grown, 2 * st.stored) << "k=" << int(k) << " len=" << len;
        }
    }
}

TEST_F(HostileTree, ParityLongerThanItsDataIsRefusedBeforeAnyRead) {
    std::vector<ChunkRef> chunks;
    chunks.push_back({store.put({1}), 1, ChunkRole::data()});
    chunks.push_back({crypto::blake3_hash(std::vector<uint8_t>{2}), 1, ChunkRole::data()});
    chunks.push_back({store.put({3}), 4194304, ChunkRole::parity(0)});
    StripeBlock stripe{Encoding::reed_solomon(2, 1), std::move(chunks)};
    auto encoded = TreeNode::erasure_leaf({std::move(stripe)}).encode();
    ASSERT_TRUE(encoded) << encoded.error().to_string();
    Hash leaf = store.put(*encoded);
    TreeReadContext ctx{store, coders, nullptr, 1};
    std::vector<uint8_t> out;
    auto r = run(walk_tree(ctx, leaf, 2, 1, 0, 2, out));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "blob backend error: erasure: parity shards of 4194304 bytes exceed the largest data shard of 1 "
              "bytes; unrecoverable");
    auto rep = run(repair_blob(store, coders, *BlobRef::tree("t", {}, leaf, 2, 1)));
    ASSERT_TRUE(rep) << rep.error().to_string();
    EXPECT_EQ(rep->stripes_unrecoverable, 1u);
}

}  // namespace hostile_tree_test
}  // namespace qel::dataforts
