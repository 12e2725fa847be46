#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include "crypto/blake3.hpp"
#include "dataforts/cdc_chunker.hpp"
#include "dataforts/chunking.hpp"
#include "dataforts/fastcdc.hpp"
#include "splitmix.hpp"

namespace qel::dataforts {
namespace {

using test::splitmix_bytes;

std::string err(const BlobResult<void>& r) { return r ? "ok" : r.error().to_string(); }

TEST(FixedChunking, SizesAndCap) {
    std::vector<uint8_t> big(4194305, 0x11);
    for (size_t n : {size_t{0}, size_t{1}, size_t{4194304}}) {
        auto r = chunk_payload_fixed(std::span<const uint8_t>(big).first(n));
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->single);
        EXPECT_EQ(r->hash, crypto::blake3_hash(std::span<const uint8_t>(big).first(n)));
    }
    auto two = chunk_payload_fixed(big);
    ASSERT_TRUE(two);
    ASSERT_FALSE(two->single);
    ASSERT_EQ(two->chunks.size(), 2u);
    EXPECT_EQ(two->chunks[0].size, 4194304u);
    EXPECT_EQ(two->chunks[1].size, 1u);
    EXPECT_EQ(two->total_size, 4194305u);
    EXPECT_EQ(two->chunks[1].bytes.data(), big.data() + 4194304);  // a view, not a copy
    // The cap is checked on the length alone; a span over unmapped memory is never read.
    std::span<const uint8_t> huge(big.data(), size_t{17179869185ull});
    EXPECT_EQ(chunk_payload_fixed(huge).error().to_string(),
              "blob ref decode failed: payload size 17179869185 exceeds cap 17179869184");
}

TEST(FixedChunking, CdcParams) {
    const std::tuple<uint32_t, uint32_t, uint32_t, std::string> table[] = {
        {64, 256, 1024, "ok"},
        {1048576, 4194304, 16777216, "ok"},
        {63, 256, 1024, "blob backend error: CDC params: min 63 outside [64, 1048576]"},
        {1048577, 4194304, 16777216, "blob backend error: CDC params: min 1048577 outside [64, 1048576]"},
        {64, 255, 1024, "blob backend error: CDC params: avg 255 outside [256, 4194304]"},
        {64, 256, 16777217, "blob backend error: CDC params: max 16777217 outside [1024, 16777216]"},
        {1024, 1024, 2048, "blob backend error: CDC params: must hold min < avg < max; got min=1024 avg=1024 max=2048"},
    };
    for (const auto& [mn, av, mx, text] : table) EXPECT_EQ(err(check_cdc_params(mn, av, mx)), text);
}

TEST(FixedChunking, RangeSpans) {
    std::vector<ManifestChunk> chunks = {{{}, 4194304}, {{}, 4194304}, {{}, 2097152}};
    auto m = BlobRef::manifest("m", chunks, 10485760);
    ASSERT_TRUE(m);
    EXPECT_TRUE(byte_range_to_chunks(*m, 0, 0)->empty());
    EXPECT_TRUE(byte_range_to_chunks(*m, 10485760, 10485760)->empty());
    EXPECT_EQ(*byte_range_to_chunks(*m, 4194300, 4194310), (std::vector<ChunkSpan>{{0, 4194300, 4194304}, {1, 0, 6}}));
    EXPECT_EQ(*byte_range_to_chunks(*m, 8388608, 10485760), (std::vector<ChunkSpan>{{2, 0, 2097152}}));
    EXPECT_EQ(byte_range_to_chunks(*m, 0, 10485761).error().to_string(),
              "blob ref decode failed: range end 10485761 exceeds total_size 10485760");
    EXPECT_EQ(byte_range_to_chunks(*m, 5, 4).error().to_string(), "blob ref decode failed: range start 5 > end 4");
    EXPECT_EQ(byte_range_to_chunks(BlobRef::small("", {}, 1), 0, 1).error().to_string(),
              "blob ref decode failed: byte_range_to_chunks called on a Small BlobRef");
}

TEST(FixedChunking, ResolvePayload) {
    std::vector<uint8_t> content(4194305);
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 7);
    auto split = chunk_payload_fixed(content);
    std::vector<ManifestChunk> mc;
    for (const auto& c : split->chunks) mc.push_back({c.hash, c.size});
    auto m = BlobRef::manifest("m", mc, content.size());
    ASSERT_TRUE(m);
    EXPECT_EQ(err(resolve_payload(*m, content)), "ok");
    EXPECT_EQ(
        err(resolve_payload(*m, std::span<const uint8_t>(content).first(4194304))),
        "blob backend error: manifest chunk layout overruns fetched buffer: offset 4194304 + size 1 > len 4194304");
    auto longer = content;
    longer.push_back(0);
    EXPECT_EQ(err(resolve_payload(*m, longer)),
              "blob backend error: manifest reassembled length 4194306 != sum of chunk sizes 4194305");
    auto changed = content;
    changed.back() ^= 1;
    auto r = resolve_payload(*m, changed);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, BlobError::Kind::HashMismatch);
    EXPECT_EQ(r.error().expected, mc[1].hash);
    EXPECT_TRUE(resolve_payload(BlobRef::small("", {}, 0), changed));
    EXPECT_TRUE(err(resolve_payload(*BlobRef::tree("t", {}, {}, 1, 1), content))
                    .starts_with("blob backend error: resolve_payload: BlobRef::Tree cannot be resolved"));
}

TEST(FastCdc, GearTableMatchesItsGenerator) {
    EXPECT_EQ(kGear[0], 0x3b5d3c7d207e37dcull);
    EXPECT_EQ(kGear[1], 0x784d68ba91123086ull);
    EXPECT_EQ(kGear[255], 0xaabd2b2a451504e1ull);
    for (unsigned b = 6; b <= 24; ++b) EXPECT_EQ(__builtin_popcountll(fastcdc_mask(b)), static_cast<int>(b)) << b;
    const std::string dir = std::string(QEL_SOURCE_DIR) + "/src/dataforts/";
    FILE* p = popen((std::string(QEL_PYTHON) + " " + dir + "gen_gear_table.py").c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string generated;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) generated.append(buf, n);
    ASSERT_EQ(pclose(p), 0);
    std::ifstream f(dir + "fastcdc_table.cpp");
    std::stringstream committed;
    committed << f.rdbuf();
    EXPECT_EQ(generated, committed.str());
}

std::vector<size_t> cut_all(std::span<const uint8_t> data, uint32_t mn, uint32_t av, uint32_t mx) {
    auto p = FastCdcParams::make(mn, av, mx);
    std::vector<size_t> out;
    while (!data.empty()) {
        size_t c = fastcdc_cut(data, p);
        out.push_back(c);
        data = data.subspan(c);
    }
    return out;
}

TEST(FastCdc, Vectors) {
    auto big = splitmix_bytes(64u << 20);
    EXPECT_EQ(big[0], 0xaf);
    EXPECT_EQ(big[7], 0xe2);
    EXPECT_EQ(cut_all(big, 1048576, 4194304, 16777216),
              (std::vector<size_t>{5779703, 4496078, 7703233, 1469692, 2890542, 4200117, 4432093, 4607714, 4786036,
                                   3899729, 4754973, 2210423, 4830546, 3054201, 4387838, 3605946}));
    auto one = std::span<const uint8_t>(big).first(1u << 20);
    auto mid = cut_all(one, 4096, 16384, 65536);
    ASSERT_EQ(mid.size(), 61u);
    EXPECT_EQ((std::vector<size_t>(mid.begin(), mid.begin() + 3)), (std::vector<size_t>{17109, 14949, 18053}));
    EXPECT_EQ((std::vector<size_t>(mid.end() - 2, mid.end())), (std::vector<size_t>{6379, 5246}));
    auto small = cut_all(one, 64, 256, 1024);
    ASSERT_EQ(small.size(), 3633u);
    EXPECT_EQ((std::vector<size_t>(small.begin(), small.begin() + 3)), (std::vector<size_t>{271, 88, 316}));
    std::vector<uint8_t> zeros(10240, 0);
    EXPECT_EQ(cut_all(zeros, 64, 256, 1024), std::vector<size_t>(10, 1024));
}

// The boundary rule written as plainly as it reads: one fingerprint rolled byte by byte.
size_t reference_cut(std::span<const uint8_t> data, const FastCdcParams& p) {
    const size_t n = data.size();
    if (n <= p.min) return n;
    const size_t r = std::min<size_t>(n, p.max), c = std::min<size_t>(n, p.avg);
    uint64_t fp = 0;
    for (size_t i = 2 * (p.min / 2); i < 2 * (r / 2); ++i) {
        fp = (fp << 1) + kGear[data[i]];
        if ((fp & (i < 2 * (c / 2) ? p.mask_s : p.mask_l)) == 0) return i;
    }
    return r;
}

// The cut scans blocks with several fingerprints at once; on random content and on content whose
// boundaries fall at every offset of those blocks it must agree with the plain rule everywhere.
TEST(FastCdc, BlockedScanAgreesWithThePlainRule) {
    const auto data = splitmix_bytes(6u << 20, 77);
    struct Triple {
        uint32_t min, avg, max;
    };
    for (const Triple& t : {Triple{64, 256, 1024}, Triple{4096, 16384, 65536}, Triple{8192, 65536, 262144},
                            Triple{65536, 262144, 1048576}, Triple{1048576, 4194304, 16777216}}) {
        const auto p = FastCdcParams::make(t.min, t.avg, t.max);
        size_t cuts = 0;
        for (size_t pos = 0; pos < data.size(); ++cuts) {
            const auto rest = std::span<const uint8_t>(data).subspan(pos);
            const size_t want = reference_cut(rest, p);
            ASSERT_EQ(fastcdc_cut(rest, p), want) << t.avg << " at " << pos;
            // Restart one byte later too, so scans start at every alignment.
            if (rest.size() > 1) {
                ASSERT_EQ(fastcdc_cut(rest.subspan(1), p), reference_cut(rest.subspan(1), p));
            }
            pos += want;
        }
        EXPECT_GT(cuts, data.size() / t.max);
    }
}

std::vector<size_t> chunker_cuts(std::span<const uint8_t> data, uint32_t mn, uint32_t av, uint32_t mx,
                                 const std::function<size_t()>& item_len) {
    auto c = CdcChunker::create(mn, av, mx);
    EXPECT_TRUE(c);
    std::vector<size_t> out;
    size_t pos = 0;
    while (pos < data.size()) {
        size_t n = std::min(item_len(), data.size() - pos);
        c->push(data.subspan(pos, n));
        pos += n;
        while (auto chunk = c->next_chunk()) out.push_back(chunk->size());
    }
    for (auto& chunk : c->finish()) out.push_back(chunk.size());
    return out;
}

TEST(CdcChunker, StreamCutsEqualWholeContent) {
    auto data = splitmix_bytes(1u << 20);
    std::mt19937_64 rng(5);
    for (auto [mn, av, mx] : {std::tuple{64u, 256u, 1024u}, std::tuple{4096u, 16384u, 65536u}}) {
        auto whole = cut_all(data, mn, av, mx);
        EXPECT_EQ(chunker_cuts(data, mn, av, mx, [] { return size_t{1}; }), whole);
        EXPECT_EQ(chunker_cuts(data, mn, av, mx, [&] { return size_t(rng() % 70000); }), whole);
    }
    // Production triple over a 100-byte stream: nothing cut while it runs, one chunk at the end.
    auto c = CdcChunker::create(1048576, 4194304, 16777216);
    c->push(std::span<const uint8_t>(data).first(100));
    EXPECT_FALSE(c->next_chunk());
    auto rest = c->finish();
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].size(), 100u);
    EXPECT_EQ(CdcChunker::create(63, 256, 1024).error().to_string(),
              "blob backend error: CDC params: min 63 outside [64, 1048576]");
}

TEST(CdcChunker, WaitsForMinMoreBytesAfterAFailedAttempt) {
    auto data = splitmix_bytes(4096);
    auto c = CdcChunker::create(64, 256, 1024);
    // The first 64 bytes are never a cut (n <= min): the attempt finds the end and starts waiting.
    c->push(std::span<const uint8_t>(data).first(64));
    EXPECT_FALSE(c->next_chunk());
    // Fewer than min new bytes: no new attempt even where a boundary would now be found.
    c->push(std::span<const uint8_t>(data).subspan(64, 63));
    EXPECT_FALSE(c->next_chunk());
    EXPECT_EQ(c->buffered(), 127u);
}

}  // namespace
}  // namespace qel::dataforts
