// Holders in processes of their own (tests/helpers/blob_holder), killed with SIGKILL in the middle of
// a read or before a repair: readers go on from the surviving holders byte-exact, fail in bounded time
// when none is left, and keep only verified chunks; repair rebuilds what a dead node held.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <thread>

#include "base/hex.hpp"
#include "crypto/blake3.hpp"
#include "dataforts/tree_node.hpp"
#include "dataforts/tree_store.hpp"
#include "dataforts/zere_adapter.hpp"
#include "mesh_nodes.hpp"
#include "splitmix.hpp"
#include "support/node_process.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "zere/blob/node_link.hpp"
#include "zere/connect/connect.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/lifecycle/lifecycle_support.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/streams/control.hpp"
#include "zere/streams/senders.hpp"

extern char** environ;

namespace qel::dataforts {
namespace {

using zere::node::ZereNode;
namespace ntest = zere::node::test;
using Clock = std::chrono::steady_clock;

// One blob_holder process: its node's address and identity; it shuts down at the end of its input.
struct HolderProcess : ::qel::test::NodeProcess {
    HolderProcess(const std::filesystem::path& dir, uint8_t seed)
        : NodeProcess(QEL_BLOB_HOLDER, {dir.string(), std::to_string(seed)}, End::EndOfInput) {}
    ::testing::AssertionResult pair_with(rt::Runtime& runtime, ZereNode& initiator) {
        return NodeProcess::pair_with(runtime, initiator, "holder");
    }
};

struct HolderProcesses : test::BlobMeshNodes {
    std::deque<qel::test::TempDir> dirs;

    // Writes `chunks` (hash -> bytes) as chunk files under `dir`; the manager is dropped afterwards.
    void write_chunks(const std::filesystem::path& dir, const std::vector<std::pair<Hash, Bytes>>& chunks) {
        auto a = ZereBlobAdapter::create(redex::Redex::with_persistent_dir(dir), "seed", {.persistent = true});
        for (const auto& [h, b] : chunks) ASSERT_TRUE(go(a->put_chunk(h, b)));
    }
};

// Every chunk a tree reaches: its nodes, and the members of each stripe in stripe order.
struct TreeLayout {
    std::vector<std::pair<Hash, Bytes>> nodes;
    std::vector<std::vector<std::pair<ChunkRef, Bytes>>> stripes;
};

TreeLayout layout_of(MemoryChunkStore& store, rt::Runtime& runtime, const Hash& root) {
    TreeLayout out;
    std::vector<Hash> pending{root};
    while (!pending.empty()) {
        const Hash h = pending.back();
        pending.pop_back();
        auto bytes = *rt::block_on(runtime, store.fetch_chunk(h));
        EXPECT_TRUE(bytes);
        if (!bytes) return out;
        out.nodes.push_back({h, *bytes});
        auto node = TreeNode::decode(bytes->span());
        EXPECT_TRUE(node);
        if (!node) return out;
        for (const auto& c : node->children) pending.push_back(c.hash);
        for (const auto& s : node->stripes) {
            auto& members = out.stripes.emplace_back();
            for (const auto& c : s.chunks) members.push_back({c, **rt::block_on(runtime, store.fetch_chunk(c.hash))});
        }
    }
    return out;
}

// A and C hold a 64 MiB tree; B reads it with a 2 s per-chunk time-out (8 s under the sanitizers). A is killed after
// about 16 MiB and B completes from C; a second reader loses C too and fails in bounded time, keeping only verified
// chunks.
TEST_F(HolderProcesses, HolderKilledMidReadThenBoth) {
    constexpr size_t kSize = 64u << 20;
    const auto data = test::splitmix_bytes(kSize, 5);
    const Hash whole = crypto::blake3_hash(data);
    dirs.emplace_back("qel-holder-a");
    dirs.emplace_back("qel-holder-c");
    BlobRef ref;
    {
        auto a = ZereBlobAdapter::create(redex::Redex::with_persistent_dir(dirs[0].path), "a", {.persistent = true});
        ItemsStream stream({Bytes::copy_from(data)});
        auto r = go(a->store_stream_tree(stream, ChunkingStrategy::fixed(1 << 20), Encoding::default_reed_solomon()));
        ASSERT_TRUE(r) << r.error().to_string();
        ref = *r;
    }
    std::filesystem::copy(dirs[0].path, dirs[1].path, std::filesystem::copy_options::recursive);

    auto b = make(0x21);
    auto b2 = make(0x22);
    HolderProcess ha(dirs[0].path, 0x71), hc(dirs[1].path, 0x72);
    ASSERT_TRUE(ha.ok() && hc.ok());
    for (auto* h : {&ha, &hc})
        for (auto& n : {b, b2}) ASSERT_TRUE(h->pair_with(*rt_, *n));
    ASSERT_TRUE(ha.start() && hc.start());
    zere::node::start(*b);
    zere::node::start(*b2);

    // Sixteen chunk reads share one holder once A is gone; under the sanitizers, with the rest of the suite
    // beside it, the last of them can take longer than 2 s there.
#if defined(__SANITIZE_ADDRESS__)
    constexpr auto kAttempt = std::chrono::seconds(8);
#else
    constexpr auto kAttempt = std::chrono::seconds(2);
#endif
    const ReadOptions opts{.holders = {ha.node_id(), hc.node_id()}, .attempt_timeout = kAttempt};
    auto reader = ZereBlobAdapter::create(redex::Redex::create(), "b");
    reader->attach(*b);
    std::atomic<bool> done{false};
    std::thread killer([&] {
        // Above the kit's bound: 16 MiB read from a holder process over the mesh.
        (void)qel::test::eventually([&] { return done || reader->chunks().bytes_written() >= (16u << 20); },
                                    std::chrono::seconds(60));
        ha.kill();
    });
    auto got = go(reader->fetch_range(ref, 0, kSize, opts));
    done = true;
    killer.join();
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(crypto::blake3_hash(got->span()), whole);

    auto second = ZereBlobAdapter::create(redex::Redex::create(), "b2");
    second->attach(*b2);
    done = false;
    std::thread killer2([&] {
        // Above the kit's bound: 16 MiB read from a holder process over the mesh.
        (void)qel::test::eventually([&] { return done || second->chunks().bytes_written() >= (8u << 20); },
                                    std::chrono::seconds(60));
        hc.kill();
    });
    const auto began = Clock::now();
    auto failed = go(second->fetch_range(ref, 0, kSize, opts));
    done = true;
    killer2.join();
    ASSERT_FALSE(failed);
    EXPECT_LT(Clock::now() - began, std::chrono::seconds(60));
    EXPECT_FALSE(failed.error().to_string().empty());
    // What the failed read kept verifies.
    size_t kept = 0;
    second->chunks().chunk_index().for_each([&](const Hash& h, const ChunkRecord&) {
        auto c = go(second->fetch_chunk(h));
        EXPECT_TRUE(c) << hash_hex(h);
        ++kept;
    });
    EXPECT_GT(kept, 0u);
}

// Member i of every stripe on holder i mod 4, the nodes on all four; holder 2 dies. An empty node R
// repairs the blob from the survivors; a fresh node then reads it whole from R and the survivors.
TEST_F(HolderProcesses, RepairAcrossNodes) {
    constexpr size_t kSize = size_t{40} * 262144;  // four full stripes of ten
    const auto data = test::splitmix_bytes(kSize, 6);
    MemoryChunkStore source;
    ItemsStream stream({Bytes::copy_from(data)});
    auto ref = go(store_stream_tree(source, stream, ChunkingStrategy::fixed(262144), Encoding::default_reed_solomon()));
    ASSERT_TRUE(ref) << ref.error().to_string();
    const TreeLayout layout = layout_of(source, *rt_, ref->root_hash());
    ASSERT_GT(layout.stripes.size(), 1u);

    uint64_t lost_stripes = 0, lost_data = 0;
    std::array<std::vector<std::pair<Hash, Bytes>>, 4> placed;
    for (auto& p : placed) p = layout.nodes;
    for (const auto& stripe : layout.stripes) {
        uint64_t lost_here = 0;
        for (size_t i = 0; i < stripe.size(); ++i) {
            placed[i % 4].push_back({stripe[i].first.hash, stripe[i].second});
            if (i % 4 == 2 && stripe[i].first.role.is_data()) ++lost_here;
        }
        lost_data += lost_here;
        lost_stripes += lost_here > 0 ? 1 : 0;
    }
    std::vector<std::unique_ptr<HolderProcess>> holders;
    for (size_t i = 0; i < 4; ++i) {
        dirs.emplace_back("qel-repair-holder");
        write_chunks(dirs.back().path, placed[i]);
    }
    auto r = make(0x31);
    auto f = make(0x32);
    ASSERT_TRUE(ntest::pair_nodes(*rt_, *r, *f));
    for (size_t i = 0; i < 4; ++i) {
        holders.push_back(std::make_unique<HolderProcess>(dirs[i].path, static_cast<uint8_t>(0x80 + i)));
        ASSERT_TRUE(holders.back()->ok());
        ASSERT_TRUE(holders.back()->pair_with(*rt_, *r));
        ASSERT_TRUE(holders.back()->pair_with(*rt_, *f));
        ASSERT_TRUE(holders.back()->start());
    }
    zere::node::start(*r);
    zere::node::start(*f);
    holders[2]->kill();

    auto repairer = ZereBlobAdapter::create(redex::Redex::create(), "r");
    repairer->attach(*r);
    const ReadOptions opts{.attempt_timeout = std::chrono::milliseconds(500)};
    auto report = go(repairer->repair_blob(*ref, opts));
    ASSERT_TRUE(report) << report.error().to_string();
    EXPECT_EQ(report->stripes_walked, layout.stripes.size());
    EXPECT_EQ(report->stripes_repaired, lost_stripes);
    EXPECT_EQ(report->chunks_restored, lost_data);
    EXPECT_EQ(report->stripes_unrecoverable, 0u);

    auto fresh = ZereBlobAdapter::create(redex::Redex::create(), "f");
    fresh->attach(*f);
    // Every holder asked here is up, so a longer attempt costs nothing unless the machine is slow: under
    // the sanitizers, with the rest of the suite beside it, a holder's answer took over 500 ms.
#if defined(__SANITIZE_ADDRESS__)
    constexpr auto kSurvivorAttempt = std::chrono::seconds(8);
#else
    constexpr auto kSurvivorAttempt = std::chrono::seconds(2);
#endif
    ReadOptions from_survivors{
        .holders = {r->node_id(), holders[0]->node_id(), holders[1]->node_id(), holders[3]->node_id()},
        .attempt_timeout = kSurvivorAttempt};
    auto got = go(fresh->fetch_range(*ref, 0, kSize, from_survivors));
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(crypto::blake3_hash(got->span()), crypto::blake3_hash(data));
}

}  // namespace
}  // namespace qel::dataforts
