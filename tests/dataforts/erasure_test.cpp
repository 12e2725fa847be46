#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "base/hex.hpp"
#include "crypto/blake3.hpp"
#include "dataforts/erasure/coder_cache.hpp"
#include "dataforts/erasure/gf256.hpp"
#include "dataforts/erasure/rs_coder.hpp"
#include "dataforts/erasure/stripe.hpp"
#include "splitmix.hpp"

namespace qel::dataforts {
namespace {

// An independent scalar model of the code: carry-less multiplication reduced by 0x11D, powers by
// repeated multiplication, Gauss-Jordan by brute-force inverses.
namespace ref {
uint8_t mul(uint8_t a, uint8_t b) {
    unsigned r = 0, x = a;
    for (int i = 0; i < 8; ++i) {
        if (b & (1u << i)) r ^= x;
        x <<= 1;
        if (x & 0x100) x ^= 0x11D;
    }
    return static_cast<uint8_t>(r);
}
uint8_t inv(uint8_t a) {
    for (unsigned b = 1; b < 256; ++b)
        if (mul(a, static_cast<uint8_t>(b)) == 1) return static_cast<uint8_t>(b);
    return 0;
}
using M = std::vector<std::vector<uint8_t>>;
M invert(M a) {
    const size_t n = a.size();
    M b(n, std::vector<uint8_t>(n, 0));
    for (size_t i = 0; i < n; ++i) b[i][i] = 1;
    for (size_t c = 0; c < n; ++c) {
        size_t p = c;
        while (a[p][c] == 0) ++p;
        std::swap(a[p], a[c]);
        std::swap(b[p], b[c]);
        uint8_t s = inv(a[c][c]);
        for (size_t j = 0; j < n; ++j) a[c][j] = mul(a[c][j], s), b[c][j] = mul(b[c][j], s);
        for (size_t r = 0; r < n; ++r) {
            if (r == c) continue;
            uint8_t f = a[r][c];
            for (size_t j = 0; j < n; ++j) a[r][j] ^= mul(f, a[c][j]), b[r][j] ^= mul(f, b[c][j]);
        }
    }
    return b;
}
M encoding_matrix(size_t k, size_t m) {
    M v(k + m, std::vector<uint8_t>(k));
    for (size_t r = 0; r < k + m; ++r) {
        uint8_t x = 1;
        for (size_t c = 0; c < k; ++c) {
            v[r][c] = x;
            x = mul(x, static_cast<uint8_t>(r));
        }
    }
    M t(v.begin(), v.begin() + static_cast<ptrdiff_t>(k));
    M ti = invert(t);
    M e(k + m, std::vector<uint8_t>(k, 0));
    for (size_t r = 0; r < k + m; ++r)
        for (size_t c = 0; c < k; ++c)
            for (size_t i = 0; i < k; ++i) e[r][c] ^= mul(v[r][i], ti[i][c]);
    return e;
}
std::vector<std::vector<uint8_t>> parity(const M& e, size_t k, const std::vector<std::vector<uint8_t>>& data) {
    std::vector<std::vector<uint8_t>> out(e.size() - k, std::vector<uint8_t>(data[0].size(), 0));
    for (size_t p = 0; p < out.size(); ++p)
        for (size_t j = 0; j < data[0].size(); ++j)
            for (size_t c = 0; c < k; ++c) out[p][j] ^= mul(e[k + p][c], data[c][j]);
    return out;
}
}  // namespace ref

std::vector<std::vector<uint8_t>> encode(const RsCoder& c, const std::vector<std::vector<uint8_t>>& data) {
    std::vector<std::span<const uint8_t>> views(data.begin(), data.end());
    auto p = encode_stripe_parity(c, views);
    EXPECT_TRUE(p) << p.error().to_string();
    return *p;
}

std::string row_hex(const gf256::Matrix& e, size_t r) {
    return hex_encode(std::span<const uint8_t>(e.v).subspan(r * e.cols, e.cols));
}

TEST(ReedSolomon, EncodingMatrixRows) {
    EXPECT_EQ(gf256::exp(8), 29);
    EXPECT_EQ(gf256::exp(9), 58);
    const auto e21 = gf256::rs_encoding_matrix(2, 1);
    EXPECT_EQ(row_hex(e21, 2), "0302");
    const auto e32 = gf256::rs_encoding_matrix(3, 2);
    EXPECT_EQ(row_hex(e32, 3), "010101");
    EXPECT_EQ(row_hex(e32, 4), "0f0806");
    const auto e42 = gf256::rs_encoding_matrix(4, 2);
    EXPECT_EQ(row_hex(e42, 4), "1b1c1214");
    EXPECT_EQ(row_hex(e42, 5), "1c1b1412");
    const auto e104 = gf256::rs_encoding_matrix(10, 4);
    EXPECT_EQ(row_hex(e104, 10), "8196afb8d2c4fee80302");
    for (size_t r = 0; r < 10; ++r)
        for (size_t c = 0; c < 10; ++c) EXPECT_EQ(e104.at(r, c), r == c ? 1 : 0);
}

TEST(ReedSolomon, ParityVectors) {
    auto c104 = *build_rs_coder(10, 4);
    auto bytes = test::splitmix_bytes(80);
    std::vector<std::vector<uint8_t>> data;
    for (size_t i = 0; i < 10; ++i) data.emplace_back(bytes.begin() + 8 * i, bytes.begin() + 8 * i + 8);
    auto p = encode(*c104, data);
    ASSERT_EQ(p.size(), 4u);
    EXPECT_EQ(hex_encode(p[0]), "537586d053831ad1");
    EXPECT_EQ(hex_encode(p[1]), "02e3695eba61b60f");
    EXPECT_EQ(hex_encode(p[2]), "d2a350b0123e89d4");
    EXPECT_EQ(hex_encode(p[3]), "f1de440853eb668a");

    auto c32 = *build_rs_coder(3, 2);
    std::vector<std::vector<uint8_t>> words;
    for (std::string s : {"hello", "123456789", "abcdefg"}) {
        s.resize(9, '\0');
        words.emplace_back(s.begin(), s.end());
    }
    auto q = encode(*c32, words);
    EXPECT_EQ(hex_encode(q[0]), "38353c3c3f50503839");
    EXPECT_EQ(hex_encode(q[1]), "acf58ca6b9e4eaddd5");
}

TEST(ReedSolomon, MatchesScalarReference) {
    std::mt19937_64 rng(11);
    for (int round = 0; round < 24; ++round) {
        const size_t k = 1 + rng() % 20, m = 1 + rng() % 8, len = 1 + rng() % 300;
        std::vector<std::vector<uint8_t>> data(k, std::vector<uint8_t>(len));
        for (auto& d : data)
            for (auto& b : d) b = static_cast<uint8_t>(rng());
        auto coder = *build_rs_coder(static_cast<uint8_t>(k), static_cast<uint8_t>(m));
        const auto e = ref::encoding_matrix(k, m);
        for (size_t r = 0; r < k + m; ++r)
            for (size_t c = 0; c < k; ++c) ASSERT_EQ(coder->matrix().at(r, c), e[r][c]);
        auto parity = encode(*coder, data);
        ASSERT_EQ(parity, ref::parity(e, k, data)) << k << "," << m;
        // Lose up to m random shards, data first, and rebuild the data.
        std::vector<ShardSlot> slots;
        for (auto& d : data) slots.emplace_back(d);
        for (auto& p : parity) slots.emplace_back(p);
        std::vector<size_t> order(k + m);
        std::iota(order.begin(), order.end(), size_t{0});
        std::shuffle(order.begin(), order.end(), rng);
        for (size_t i = 0; i < m; ++i) slots[order[i]].reset();
        ASSERT_TRUE(reconstruct_stripe_data(*coder, slots));
        for (size_t i = 0; i < k; ++i) ASSERT_EQ(*slots[i], data[i]);
    }
}

TEST(ReedSolomon, EveryFourShardLossOfTenFourRebuilds) {
    auto coder = *build_rs_coder(10, 4);
    std::vector<std::vector<uint8_t>> data;
    auto bytes = test::splitmix_bytes(10 * 64, 3);
    for (size_t i = 0; i < 10; ++i) data.emplace_back(bytes.begin() + 64 * i, bytes.begin() + 64 * i + 64);
    auto parity = encode(*coder, data);
    std::vector<ShardSlot> full;
    for (auto& d : data) full.emplace_back(d);
    for (auto& p : parity) full.emplace_back(p);
    int combos = 0;
    for (size_t a = 0; a < 14; ++a)
        for (size_t b = a + 1; b < 14; ++b)
            for (size_t c = b + 1; c < 14; ++c)
                for (size_t d = c + 1; d < 14; ++d) {
                    auto slots = full;
                    for (size_t x : {a, b, c, d}) slots[x].reset();
                    ASSERT_TRUE(reconstruct_stripe_data(*coder, slots));
                    for (size_t i = 0; i < 10; ++i) ASSERT_EQ(*slots[i], data[i]);
                    for (size_t x : {a, b, c, d})
                        if (x >= 10) {
                            EXPECT_FALSE(slots[x].has_value());
                        }
                    ++combos;
                }
    EXPECT_EQ(combos, 1001);
    auto five = full;
    for (size_t x : {0, 3, 5, 11, 13}) five[x].reset();
    EXPECT_EQ(reconstruct_stripe_data(*coder, five).error().to_string(),
              "blob backend error: RS reconstruct_data failed: TooFewShardsPresent");
    auto uneven = full;
    uneven[0].reset();
    uneven[1]->push_back(0);
    EXPECT_EQ(reconstruct_stripe_data(*coder, uneven).error().to_string(),
              "blob backend error: RS reconstruct_data failed: IncorrectShardSize");
    std::vector<ShardSlot> short_slots(13);
    EXPECT_EQ(reconstruct_stripe_data(*coder, short_slots).error().to_string(),
              "blob backend error: RS reconstruct_data: expected 14 shard slots (k=10 + m=4), got 13");
}

TEST(ReedSolomon, ParamsAndEncodeTexts) {
    const std::tuple<uint8_t, uint8_t, std::string> table[] = {
        {0, 4, "blob backend error: RS params: k must be >= 1; zero-data stripe is invalid"},
        {10, 0, "blob backend error: RS params: m must be >= 1; zero-parity stripe cannot reconstruct losses"},
        {0, 0, "blob backend error: RS params: k must be >= 1; zero-data stripe is invalid"},
        {200, 100, "blob backend error: RS params: k + m = 300 exceeds the wire-format maximum 255"},
        {255, 1, "blob backend error: RS params: k + m = 256 exceeds the wire-format maximum 255"},
        {254, 1, "ok"},
    };
    for (const auto& [k, m, text] : table) {
        auto r = check_rs_params(k, m);
        EXPECT_EQ(r ? "ok" : r.error().to_string(), text);
    }
    auto coder = *build_rs_coder(2, 1);
    std::vector<uint8_t> a(4), b(5), empty;
    auto enc = [&](std::vector<std::span<const uint8_t>> v) {
        auto r = encode_stripe_parity(*coder, v);
        return r ? std::string("ok") : r.error().to_string();
    };
    EXPECT_EQ(enc({a}), "blob backend error: RS encode: expected 2 data shards, got 1");
    EXPECT_EQ(enc({empty, empty}), "blob backend error: RS encode: data shards must be non-empty");
    EXPECT_EQ(enc({a, b}),
              "blob backend error: RS encode: all data shards must be the same length (caller is "
              "responsible for zero-padding short chunks)");
}

TEST(ReedSolomon, CoderCacheSharesOneCoderPerShape) {
    RsCoderCache cache;
    auto a = rs_coder_for(cache, 10, 4);
    auto b = rs_coder_for(cache, 10, 4);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->get(), b->get());
    EXPECT_EQ(rs_coder_for(cache, 0, 4).error().to_string(),
              "blob backend error: RS params: k must be >= 1; zero-data stripe is invalid");
    EXPECT_EQ(cache.size(), 1u);
}

ChunkRef data_ref(const std::vector<uint8_t>& b) {
    return {crypto::blake3_hash(b), static_cast<uint32_t>(b.size()), ChunkRole::data()};
}

TEST(Stripes, ValidateTexts) {
    ChunkRef d{{}, 1, ChunkRole::data()};
    ChunkRef p{{}, 1, ChunkRole::parity(0)};
    const std::pair<StripeBlock, std::string> table[] = {
        {{Encoding::replicated(), {d, p}},
         "blob ref decode failed: StripeBlock(Replicated) has 1 parity chunks; expected 0"},
        {{Encoding::replicated(), {}}, "blob ref decode failed: StripeBlock(Replicated) has no data chunks"},
        {{Encoding::replicated(), {d}}, "ok"},
        {{Encoding::reed_solomon(2, 1), {d, p, d}},
         "blob ref decode failed: StripeBlock(RS): chunk at position 1 should be Data, got Parity"},
        {{Encoding::reed_solomon(2, 1), {d, d}},
         "blob ref decode failed: StripeBlock(RS k=2, m=1) has 2 data + 0 parity; expected 2 + 1"},
        {{Encoding::reed_solomon(2, 1), {d, d, p}}, "ok"},
    };
    for (const auto& [s, text] : table) {
        auto r = s.validate();
        EXPECT_EQ(r ? "ok" : r.error().to_string(), text);
    }
}

TEST(Stripes, StriperShapesAndPadding) {
    auto coder = *build_rs_coder(3, 2);
    RsStriper s(3, 2, coder);
    std::vector<std::vector<uint8_t>> chunks = {std::vector<uint8_t>(5, 1), std::vector<uint8_t>(9, 2),
                                                std::vector<uint8_t>(7, 3)};
    std::optional<ClosedStripe> closed;
    for (size_t i = 0; i < 3; ++i) {
        auto r = s.push_chunk(Bytes::copy_from(chunks[i]), data_ref(chunks[i]));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->has_value(), i == 2);
        if (*r) closed = std::move(**r);
    }
    ASSERT_TRUE(closed);
    const auto& c = closed->stripe.chunks;
    ASSERT_EQ(c.size(), 5u);
    EXPECT_EQ(c[0].size, 5u);
    EXPECT_EQ(c[1].size, 9u);
    EXPECT_EQ(c[2].size, 7u);
    EXPECT_EQ(c[3], (ChunkRef{crypto::blake3_hash(closed->parity[0]), 9, ChunkRole::parity(0)}));
    EXPECT_EQ(c[4].role, ChunkRole::parity(1));
    EXPECT_EQ(closed->stripe.encoding, Encoding::reed_solomon(3, 2));
    EXPECT_FALSE(*s.finish());

    // k = 1, m = 1: the parity row is 1, so parity equals data.
    RsStriper one(1, 1, *build_rs_coder(1, 1));
    std::vector<uint8_t> four = {1, 2, 3, 4};
    auto r = one.push_chunk(Bytes::copy_from(four), data_ref(four));
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->stripe.chunks[0].hash, (*r)->stripe.chunks[1].hash);

    EXPECT_EQ(one.push_chunk(Bytes::copy_from(four), {crypto::blake3_hash(four), 4, ChunkRole::parity(0)})
                  .error()
                  .to_string(),
              "blob backend error: RsStriper::push_chunk received a non-data chunk; striper only accepts Data role "
              "chunks (parity is computed internally)");
}

TEST(Stripes, TailStripeCarriesParity) {
    for (auto [pushes, stripes, tail] : {std::tuple{10, 2, 2}, std::tuple{8, 2, 0}}) {
        RsStriper s(4, 2, *build_rs_coder(4, 2));
        int closed = 0;
        for (int i = 0; i < pushes; ++i) {
            std::vector<uint8_t> b(10 + i, static_cast<uint8_t>(i));
            auto r = s.push_chunk(Bytes::copy_from(b), data_ref(b));
            ASSERT_TRUE(r);
            closed += r->has_value();
        }
        EXPECT_EQ(closed, stripes);
        auto t = s.finish();
        ASSERT_TRUE(t);
        ASSERT_EQ(t->has_value(), tail > 0);
        if (tail == 0) continue;
        const auto& st = (*t)->stripe;
        EXPECT_EQ(st.encoding, Encoding::reed_solomon(2, 2));
        EXPECT_EQ(st.chunks.size(), 4u);
        EXPECT_TRUE(st.validate());
        EXPECT_EQ((*t)->parity.size(), 2u);
    }
}

}  // namespace
}  // namespace qel::dataforts

namespace qel::dataforts {
namespace {

TEST(ReedSolomon, SingleDataShardRebuildsFromParity) {
    for (size_t len : {1, 15, 16, 33, 500, 4096}) {
        auto coder = *build_rs_coder(1, 2);
        auto data = test::splitmix_bytes(len, 9);
        auto parity = encode(*coder, {data});
        std::vector<ShardSlot> slots = {std::nullopt, std::nullopt, parity[1]};
        ASSERT_TRUE(reconstruct_stripe_data(*coder, slots));
        EXPECT_EQ(*slots[0], data) << len;
    }
}

}  // namespace
}  // namespace qel::dataforts
