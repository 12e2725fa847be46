// Damage at rest to one data chunk of an erasure-coded tree on a persistent mesh adapter, crossed
// with what a node does next: read (the degraded read rebuilds around the chunk), repair (the chunk is
// stored again), restart (a new manager over the same directory), read (the chunk itself reads back
// verified, with no rebuilding, and a second repair finds nothing to do).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "crypto/blake3.hpp"
#include "dataforts/zere_adapter.hpp"
#include "redex/disk/layout.hpp"
#include "splitmix.hpp"
#include "support/temp_dir.hpp"

namespace qel::dataforts {
namespace chunk_damage_test {

namespace fs = std::filesystem;

Hash h_of(std::span<const uint8_t> b) { return crypto::blake3_hash(b); }

std::vector<uint8_t> slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
void spill(const fs::path& p, const std::vector<uint8_t>& b) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

struct ChunkDamage : ::testing::Test {
    std::shared_ptr<rt::Runtime> runtime = *rt::Runtime::create({.worker_threads = 2});
    qel::test::TempDir dir{"qel-chunk-damage"};
    std::shared_ptr<redex::Redex> redex;
    std::shared_ptr<ZereBlobAdapter> adapter;

    template <class T>
    T go(rt::Task<T> t) {
        return *rt::block_on(*runtime, std::move(t));
    }
    void restart() {
        adapter.reset();
        redex.reset();
        redex = redex::Redex::with_persistent_dir(dir.path);
        adapter = ZereBlobAdapter::create(redex, "mesh-d", ZereBlobAdapterOptions{.persistent = true});
    }
    // The unreadable records the open of a chunk's file counted.
    uint64_t damage_reported(const Hash& h) {
        auto name = zere::channel::ChannelName::make(chunk_channel_name(h));
        redex::RedexFileConfig c;
        c.persistent = true;
        c.heap_capacity_hint = 0;
        auto f = redex->open_file(*name, c);
        EXPECT_TRUE(f) << f.error().to_string();
        return f ? (*f)->recovery_checksum_failures() : UINT64_MAX;
    }
    // The live generation directory of a chunk's file.
    fs::path chunk_gen(const Hash& h) {
        auto cdir = redex::disk::channel_dir(dir.path, chunk_channel_name(h));
        EXPECT_TRUE(cdir);
        auto gen = redex::disk::read_manifest(*cdir);
        EXPECT_TRUE(gen);
        return redex::disk::generation_dir(*cdir, gen.value_or(1));
    }
};

TEST_F(ChunkDamage, EveryDamageIsReadRepairedAndSurvivesRestart) {
    struct Row {
        const char* what;
        std::function<void(const fs::path&)> damage;  // on the chunk's generation directory
    };
    const std::vector<Row> rows =
        {
            {"bit flip in dat",
             [](const fs::path& g) {
        auto b = slurp(g / "dat");
        b[100] ^= 0x10;
        spill(g / "dat", b);
             }},
            {"torn tail of dat",
             [](const fs::path& g) {
        auto b = slurp(g / "dat");
        b.resize(b.size() / 2);
        spill(g / "dat", b);
             }},
                           {"damaged idx checksum word",
                            [](const fs::path& g) {
        auto b = slurp(g / "idx");
        b[16] ^= 0x01;
        spill(g / "idx", b);
                            }},
        {"damaged idx length",
         [](const fs::path& g) {
        auto b = slurp(g / "idx");
        b[13] ^= 0x01;  // 4096 + 256: past the end of dat
        spill(g / "idx", b);
         }},
        {"damaged idx length, shorter",
         [](const fs::path& g) {
        auto b = slurp(g / "idx");
        b[13] ^= 0x10;  // 4096 -> 0: within dat, checksum no longer matches
        spill(g / "idx", b);
         }},
        {"missing data file", [](const fs::path& g) { fs::remove(g / "dat"); }},
        {"missing index file", [](const fs::path& g) { fs::remove(g / "idx"); }},
        };
    const auto data = test::splitmix_bytes(20 * 4096, 31);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        fs::remove_all(dir.path);
        fs::create_directories(dir.path);
        restart();
        ItemsStream stream({Bytes::copy_from(data)});
        auto ref = go(adapter->store_stream_tree(stream, ChunkingStrategy::fixed(4096), Encoding::reed_solomon(10, 4)));
        ASSERT_TRUE(ref) << ref.error().to_string();
        const Hash victim = h_of(std::span(data).subspan(3 * 4096, 4096));
        restart();
        row.damage(chunk_gen(victim));

        // Read: the chunk is missing or damaged, the read rebuilds around it.
        restart();
        EXPECT_FALSE(go(adapter->fetch_chunk(victim)));
        auto whole = go(adapter->fetch_range(*ref, 0, data.size()));
        ASSERT_TRUE(whole) << whole.error().to_string();
        EXPECT_EQ(h_of(whole->span()), h_of(data));

        // Repair: the chunk is stored again.
        auto report = go(adapter->repair_blob(*ref));
        ASSERT_TRUE(report) << report.error().to_string();
        EXPECT_EQ(report->stripes_repaired, 1u);
        EXPECT_EQ(report->chunks_restored, 1u);
        EXPECT_TRUE(go(adapter->fetch_chunk(victim)));

        // Restart, read: the stored chunk itself reads back, and nothing is left to repair.
        restart();
        auto back = go(adapter->fetch_chunk(victim));
        ASSERT_TRUE(back) << back.error().to_string();
        EXPECT_EQ(h_of(back->span()), victim);
        whole = go(adapter->fetch_range(*ref, 0, data.size()));
        ASSERT_TRUE(whole) << whole.error().to_string();
        EXPECT_EQ(h_of(whole->span()), h_of(data));
        report = go(adapter->repair_blob(*ref));
        ASSERT_TRUE(report) << report.error().to_string();
        EXPECT_EQ(report->stripes_already_healthy, 2u);
        EXPECT_EQ(report->chunks_restored, 0u);
        // And once more across a restart: the repaired record is not cut as a torn write later, and
        // the record it replaced is not reported as damage again (each open counted it once).
        restart();
        EXPECT_TRUE(go(adapter->fetch_chunk(victim)));
        EXPECT_EQ(damage_reported(victim), 0u);
        restart();
        EXPECT_EQ(damage_reported(victim), 0u);
    }
    adapter.reset();
    redex.reset();
}

}  // namespace chunk_damage_test
}  // namespace qel::dataforts
