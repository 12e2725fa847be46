// Mesh blob adapters on started nodes over 127.0.0.1: chunks a node lacks are read from peers through
// the blob transfer, verified, kept, and served to nobody else's harm (unknown hashes create nothing).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "crypto/blake3.hpp"
#include "dataforts/chunking.hpp"
#include "dataforts/zere_adapter.hpp"
#include "mesh_nodes.hpp"
#include "splitmix.hpp"
#include "support/temp_dir.hpp"
#include "zere/blob/node_link.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/lifecycle/lifecycle_support.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/streams/control.hpp"
#include "zere/streams/senders.hpp"

namespace qel::dataforts {
namespace {

using zere::node::ZereNode;
namespace ntest = zere::node::test;

size_t entries_under(const std::filesystem::path& p) {
    std::error_code ec;
    size_t n = 0;
    for (auto it = std::filesystem::recursive_directory_iterator(p, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

struct MeshReads : test::BlobMeshNodes {
    uint64_t served(const ZereNode& n) { return zere::blob::installed_engine(n)->server_tasks()->started.load(); }

    // Two started nodes paired on 127.0.0.1, A (seed) and B (seed + 1), each with an in-memory adapter
    // attached: the holder on A, the reader on B.
    bool start_pair(uint8_t seed) {
        node_a = make(seed);
        node_b = make(static_cast<uint8_t>(seed + 1));
        if (!node_a || !node_b || !ntest::pair_nodes(*rt_, *node_a, *node_b)) return false;
        zere::node::start(*node_a);
        zere::node::start(*node_b);
        holder = ZereBlobAdapter::create(redex::Redex::create(), "a");
        holder->attach(*node_a);
        reader = ZereBlobAdapter::create(redex::Redex::create(), "b");
        reader->attach(*node_b);
        return true;
    }
    // The adapters go before their nodes shut down, as a test's own would.
    void TearDown() override {
        holder.reset();
        reader.reset();
        test::BlobMeshNodes::TearDown();
    }
    std::shared_ptr<ZereNode> node_a, node_b;
    std::shared_ptr<ZereBlobAdapter> holder, reader;
};

// A peer asking for 1,000 random hashes gets NotFound for each; the holder creates no file.
TEST_F(MeshReads, RandomHashesCreateNothingOnTheHolder) {
    // The holder runs on a clock the test drives: a holder task lingers (up to 30 s of its clock) while
    // its last packet is unacknowledged, and the rounds below end every such task before the next.
    auto clock = std::make_shared<rt::ManualClock>();
    auto a = ntest::make_steady_node(ntest::seeded_keypair(0x31), rt_->handle(), clock);
    ASSERT_TRUE(a);
    nodes.push_back(a);
    auto b = make(0x32);
    ASSERT_TRUE(ntest::pair_nodes(*rt_, *a, *b));
    zere::node::start(*a);
    zere::node::start(*b);
    qel::test::TempDir dir{"qel-mesh-holder"};
    auto manager = redex::Redex::with_persistent_dir(dir.path);
    auto holder = ZereBlobAdapter::create(manager, "holder", {.persistent = true});
    holder->attach(*a);
    auto reader = ZereBlobAdapter::create(redex::Redex::create(), "reader");
    reader->attach(*b);
    const size_t files_before = manager->open_file_count();
    auto holder_tasks = zere::blob::installed_engine(*a)->server_tasks();
    test::SplitMix64 g{42};
    // In rounds of 50 requests at once, well under the holder's cap of running holder tasks; between
    // rounds the holder's clock runs past the lingering tasks' limit.
    for (int round = 0; round < 1000 / 50; ++round) {
        std::vector<rt::JoinHandle<zere::blob::FetchResult>> asks;
        for (int i = 0; i < 50; ++i) {
            zere::blob::Hash32 h;
            for (size_t j = 0; j < 32; j += 8) {
                const uint64_t v = g.next();
                std::memcpy(h.data() + j, &v, 8);
            }
            asks.push_back(rt::spawn(rt_->handle(), zere::blob::fetch_blob(*b, h, a->node_id())));
        }
        // A's resend timers run on the test's clock: a reply lost on a loaded machine goes again only
        // when that clock moves, so it moves with real time while the round waits; by less than the
        // 30 s a holder task lingers, which the step below runs past on purpose.
        ASSERT_TRUE(qel::test::eventually_advancing(
            *clock, [&] { return std::ranges::all_of(asks, [](const auto& ask) { return ask.is_finished(); }); },
            std::chrono::seconds(20)))
            << "round " << round << ": a fetch did not end";
        for (auto& ask : asks) {
            auto r = ask.join_blocking();
            ASSERT_TRUE(r);
            ASSERT_FALSE(*r);
            ASSERT_EQ(r->error(), zere::blob::TransferError::not_found("transfer: holder NotFound"));
        }
        ASSERT_TRUE(qel::test::eventually_advancing(
            *clock, [&] { return holder_tasks->running.load() == 0; }, std::chrono::minutes(10),
            qel::test::kAdvancingWallBound, std::chrono::seconds(31)));
    }
    EXPECT_EQ(holder_tasks->started.load(), 1000u);
    EXPECT_EQ(holder_tasks->dropped.load(), 0u);
    EXPECT_EQ(manager->open_file_count(), files_before);
    EXPECT_EQ(entries_under(dir.path), 0u);
}

// A holds a 64 MiB RS (10, 4) tree; B and C, attached and empty, read it whole and by range, byte-exact;
// a second read is served locally.
TEST_F(MeshReads, TreeReadFromHolderThenLocal) {
    auto a = make(0x41);
    auto b = make(0x42);
    auto c = make(0x43);
    ASSERT_TRUE(ntest::pair_nodes(*rt_, *a, *b));
    ASSERT_TRUE(ntest::pair_nodes(*rt_, *a, *c));
    for (auto& n : nodes) zere::node::start(*n);
    if (b->receive()->stream_bookkeeping.empty()) GTEST_SKIP() << "no stream bookkeeping installed";

    auto holder = ZereBlobAdapter::create(redex::Redex::create(), "a");
    holder->attach(*a);
    constexpr size_t kSize = 64u << 20;
    const auto data = test::splitmix_bytes(kSize, 7);
    const Hash whole_hash = crypto::blake3_hash(data);
    ItemsStream stream({Bytes::copy_from(data)});
    auto ref =
        go(holder->store_stream_tree(stream, ChunkingStrategy::fixed(4194304), Encoding::default_reed_solomon()));
    ASSERT_TRUE(ref) << ref.error().to_string();

    for (auto& reader_node : {b, c}) {
        auto reader = ZereBlobAdapter::create(redex::Redex::create(), "r");
        reader->attach(*reader_node);
        EXPECT_FALSE(*go(reader->exists(*ref)));  // presence stays local
        auto got = go(reader->fetch_range(*ref, 0, kSize, ReadOptions{.holders = {a->node_id()}}));
        ASSERT_TRUE(got) << got.error().to_string();
        EXPECT_EQ(crypto::blake3_hash(got->span()), whole_hash);
        EXPECT_EQ(reader->last_served_by(), a->node_id());
        const uint64_t served_before = served(*a);
        struct Range {
            uint64_t start, end;
        };
        for (Range r : {Range{0, 1}, Range{4194304 - 3, 4194304 + 5}, Range{kSize - 1, kSize}, Range{100, 100}}) {
            auto part = go(reader->fetch_range(*ref, r.start, r.end));
            ASSERT_TRUE(part) << part.error().to_string();
            ASSERT_EQ(part->size(), r.end - r.start);
            EXPECT_TRUE(std::equal(part->begin(), part->end(), data.begin() + r.start));
        }
        auto again = go(reader->fetch_range(*ref, 0, kSize));
        ASSERT_TRUE(again);
        EXPECT_EQ(crypto::blake3_hash(again->span()), whole_hash);
        EXPECT_EQ(served(*a), served_before);  // everything came from local chunks
    }
}

// A node that is not attached to any holder, or whose holders all lack the chunk, fails with NotFound.
TEST_F(MeshReads, MissingEverywhereIsNotFound) {
    ASSERT_TRUE(start_pair(0x51));
    const std::vector<uint8_t> payload = {1, 2, 3};
    const BlobRef ref = BlobRef::small("mesh://x", crypto::blake3_hash(payload), 3);
    auto r = go(reader->fetch(ref));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), chunk_not_found(ref.hash));
    // Once A has it, B reads it and keeps it, unless the read says not to.
    ASSERT_TRUE(go(holder->store(ref, Bytes::copy_from(payload))));
    auto fresh = ZereBlobAdapter::create(redex::Redex::create(), "c");
    fresh->attach(*node_b);
    ASSERT_TRUE(go(fresh->fetch(ref, ReadOptions{.cache_remote = false})));
    EXPECT_FALSE(*fresh->has_chunk(ref.hash));
    ASSERT_TRUE(go(fresh->prefetch(ref)));
    EXPECT_TRUE(*fresh->has_chunk(ref.hash));
}

// The C interface's fetch on an attached adapter: a chunk missing or damaged locally is left by the
// local read on the calling thread (`fetch_into_here`) to `fetch_into_rest`, which asks the peers
// without reading the local chunks again, writes the answer into the place and keeps it; the next
// read is decided locally. A chunk no peer holds is NotFound.
TEST_F(MeshReads, FetchHereLeavesWhatItLacksToThePeers) {
    ASSERT_TRUE(start_pair(0x61));
    const auto missing = test::splitmix_bytes(300000, 71);
    const auto damaged = test::splitmix_bytes(300000, 72);
    const BlobRef missing_ref = BlobRef::small("mesh://x", crypto::blake3_hash(missing), missing.size());
    const BlobRef damaged_ref = BlobRef::small("mesh://x", crypto::blake3_hash(damaged), damaged.size());
    ASSERT_TRUE(go(holder->store(missing_ref, Bytes::copy_from(missing))));
    ASSERT_TRUE(go(holder->store(damaged_ref, Bytes::copy_from(damaged))));
    auto file = reader->chunks().chunk_file(damaged_ref.hash);
    ASSERT_TRUE(file);
    ASSERT_TRUE((*file)->append(test::splitmix_bytes(damaged.size(), 73)));
    struct Case {
        const BlobRef& ref;
        const std::vector<uint8_t>& data;
        BlobError::Kind local;
    };
    const Case cases[] = {{missing_ref, missing, BlobError::Kind::NotFound},
                          {damaged_ref, damaged, BlobError::Kind::HashMismatch}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.local));
        for (int round = 0; round < 2; ++round) {
            auto block = std::make_shared<std::vector<uint8_t>>(c.data.size());
            const ChunkPlace place{block, block->data(), block->size()};
            ZereBlobAdapter::FetchStep step;
            auto got = reader->fetch_into_here(c.ref, place, step);
            if (round == 0) {
                ASSERT_FALSE(got);
                ASSERT_TRUE(step.local_failure);
                EXPECT_EQ(step.local_failure->kind, c.local);
                got = go(reader->fetch_into_rest(c.ref, place, std::move(step)));
            }
            ASSERT_TRUE(got);
            ASSERT_TRUE(*got) << (*got).error().to_string();
            EXPECT_EQ((**got).data(), block->data());
            EXPECT_TRUE(std::ranges::equal((**got).span(), c.data));
        }
    }
    EXPECT_EQ(reader->metrics().get(kCellBlobsFetched), 4u);
    const auto nobody = test::splitmix_bytes(1000, 74);
    const BlobRef nobody_ref = BlobRef::small("mesh://x", crypto::blake3_hash(nobody), nobody.size());
    auto block = std::make_shared<std::vector<uint8_t>>(nobody.size());
    const ChunkPlace place{block, block->data(), block->size()};
    ZereBlobAdapter::FetchStep step;
    ASSERT_FALSE(reader->fetch_into_here(nobody_ref, place, step));
    auto r = go(reader->fetch_into_rest(nobody_ref, place, std::move(step)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), chunk_not_found(nobody_ref.hash));
}

// A manifest read whose chunks come from three sources: one the reader holds itself, the others from
// the two holders it names, asked in turn first; the first holds only one chunk, so at least one
// chunk it is asked first for is NotFound there and comes from the second. The whole is byte-exact,
// read again as well.
TEST_F(MeshReads, ManifestFromLocalAndTwoHolders) {
    auto a = make(0x61);
    auto b = make(0x62);
    auto c = make(0x63);
    ASSERT_TRUE(ntest::pair_nodes(*rt_, *b, *a));
    ASSERT_TRUE(ntest::pair_nodes(*rt_, *b, *c));
    for (auto& n : nodes) zere::node::start(*n);
    constexpr size_t kSize = (size_t{4} << 20) * 4 + 12345;  // four whole chunks and a short one
    const auto data = test::splitmix_bytes(kSize, 11);
    auto cut = chunk_payload_fixed(data);
    ASSERT_TRUE(cut);
    std::vector<ManifestChunk> chunks;
    for (const auto& ch : cut->chunks) chunks.push_back({ch.hash, ch.size});
    ASSERT_EQ(chunks.size(), 5u);
    auto ref = BlobRef::manifest("mesh://three-sources", chunks, data.size());
    ASSERT_TRUE(ref);
    auto holder_a = ZereBlobAdapter::create(redex::Redex::create(), "a");
    auto holder_c = ZereBlobAdapter::create(redex::Redex::create(), "c");
    holder_a->attach(*a);
    holder_c->attach(*c);
    ASSERT_TRUE(go(holder_c->store(*ref, Bytes::copy_from(data))));
    // A holds the first chunk only; the reader holds the second.
    const auto slice = [&](size_t i) { return Bytes::copy_from(cut->chunks[i].bytes); };
    ASSERT_TRUE(go(holder_a->put_chunk(chunks[0].hash, slice(0))));
    for (int round = 0; round < 2; ++round) {
        auto reader = ZereBlobAdapter::create(redex::Redex::create(), "b");
        reader->attach(*b);
        ASSERT_TRUE(go(reader->put_chunk(chunks[1].hash, slice(1))));
        auto got = go(reader->fetch(*ref, ReadOptions{.holders = {a->node_id(), c->node_id()}, .cache_remote = false}));
        ASSERT_TRUE(got) << got.error().to_string();
        ASSERT_EQ(got->size(), kSize);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), got->data())) << "round " << round;
    }
    // Each round asked A first for at least one chunk it lacks.
    EXPECT_GE(served(*a), 2u);
}

}  // namespace
}  // namespace qel::dataforts
