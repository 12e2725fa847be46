#include <gtest/gtest.h>

#include "base/record_codec.hpp"
#include "crypto/blake3.hpp"
#include "dataforts/blob_ref.hpp"
#include "dataforts/chunking.hpp"

namespace qel::dataforts {
namespace {

Hash filled(uint8_t b) {
    Hash h;
    h.fill(b);
    return h;
}

std::vector<uint8_t> frame(uint8_t version, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> out(kBlobRefMagic, kBlobRefMagic + 4);
    out.push_back(version);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::vector<uint8_t> manifest_body(const std::vector<uint32_t>& sizes, uint64_t total, uint8_t body_version = 1) {
    RecordWriter w;
    w.put_u8(body_version);
    w.put_string("zere://m");
    w.put_variant(0);
    w.put_len(sizes.size());
    for (uint32_t s : sizes) {
        w.put_fixed(filled(7));
        w.put_u32(s);
    }
    w.put_u64(total);
    return w.take();
}

std::vector<uint8_t> tree_body(uint64_t total, uint8_t depth) {
    RecordWriter w;
    w.put_u8(1);
    w.put_string("x");
    w.put_variant(0);
    w.put_fixed(filled(9));
    w.put_u64(total);
    w.put_u8(depth);
    return w.take();
}

std::string decode_error(const std::vector<uint8_t>& bytes) {
    auto r = BlobRef::from_bytes(bytes);
    if (r) return "ok";
    return r.error().to_string();
}

TEST(BlobErrors, DisplayTexts) {
    Hash e = filled(0);
    Hash a = filled(0);
    a[0] = 0xAB;
    EXPECT_EQ(hash_hex(e), std::string(64, '0'));
    EXPECT_EQ(hash_hex(a).substr(0, 2), "ab");
    EXPECT_EQ(BlobError::hash_mismatch(e, a).to_string(),
              "blob hash mismatch (expected " + hash_hex(e) + ", got " + hash_hex(a) + ")");
    const std::pair<BlobError, std::string> table[] = {
        {BlobError::unsupported_scheme("mesh:x"), "blob scheme not supported: mesh:x"},
        {BlobError::not_found("n"), "blob not found: n"},
        {BlobError::backend("b"), "blob backend error: b"},
        {BlobError::cancelled(), "blob fetch cancelled"},
        {BlobError::unsupported_version(4), "blob ref version 4 not supported"},
        {BlobError::decode("d"), "blob ref decode failed: d"},
        {BlobError::adapter_not_configured(),
         "blob adapter not configured: channel's RedexFileConfig has no blob_adapter_id"},
        {BlobError::adapter_not_registered("fs1"), "blob adapter \"fs1\" not registered"},
        {BlobError::unauthorized("u"), "blob op unauthorized: u"},
        {BlobError::chunk_too_short(e, 1, 9, 3),
         "blob chunk " + hash_hex(e) + " too short: requested bytes [1, 9); backend returned 3 bytes"},
    };
    for (const auto& [err, text] : table) EXPECT_EQ(err.to_string(), text);
    EXPECT_EQ(Encoding::default_reed_solomon().debug(), "ReedSolomon { k: 10, m: 4 }");
    EXPECT_EQ(Encoding::replicated().debug(), "Replicated");
}

TEST(BlobRefFormat, NotAReferenceAndFrameErrors) {
    for (const std::vector<uint8_t>& p :
         {std::vector<uint8_t>{}, std::vector<uint8_t>{0xB0, 0xB1, 0xB2}, std::vector<uint8_t>{1, 2, 3, 4, 5, 6}}) {
        auto r = BlobRef::from_bytes(p);
        ASSERT_TRUE(r.has_value());
        EXPECT_FALSE(r->has_value());
    }
    EXPECT_EQ(decode_error({0xB0, 0xB1, 0xB2, 0xB3}),
              "blob ref decode failed: frame too short for version byte: 4 bytes");
    EXPECT_EQ(decode_error(frame(0, {})), "blob ref version 0 not supported");
    EXPECT_EQ(decode_error(frame(4, {})), "blob ref version 4 not supported");
}

TEST(BlobRefFormat, SmallFrames) {
    std::vector<uint8_t> body(39, 0);
    EXPECT_EQ(decode_error(frame(1, body)),
              "blob ref decode failed: small frame too short: 39 bytes after version, need at least 40");
    auto empty_uri = BlobRef::small("", filled(3), 17179869184ull);
    auto bytes = empty_uri.to_bytes();
    ASSERT_EQ(bytes.size(), 45u);
    auto back = BlobRef::from_bytes(bytes);
    ASSERT_TRUE(back && *back);
    EXPECT_EQ(**back, empty_uri);
    auto over = BlobRef::small("", filled(3), 17179869185ull).to_bytes();
    EXPECT_EQ(decode_error(over), "blob ref decode failed: blob size 17179869185 exceeds cap 17179869184");
    auto bad = BlobRef::small("ab", filled(3), 1).to_bytes();
    bad.back() = 0xFF;
    EXPECT_TRUE(decode_error(bad).starts_with("blob ref decode failed: URI not UTF-8: "));
    auto s = BlobRef::small("file:///a", filled(5), 10);
    auto s2 = BlobRef::from_bytes(s.to_bytes());
    ASSERT_TRUE(s2 && *s2);
    EXPECT_EQ(**s2, s);
}

TEST(BlobRefFormat, ManifestChecksInOrder) {
    const std::pair<std::vector<uint8_t>, std::string> table[] = {
        {manifest_body({4194304, 1}, 4194305), "ok"},
        {manifest_body({4194303, 2}, 4194305),
         "blob ref decode failed: manifest non-last chunk 0 has size 4194303 (expected 4194304)"},
        {manifest_body({0}, 0), "blob ref decode failed: manifest last chunk 0 has size 0 (expected 1..=4194304)"},
        {manifest_body({}, 0), "blob ref decode failed: manifest must carry at least one chunk"},
        {manifest_body({4194304, 1}, 4194306),
         "blob ref decode failed: manifest total_size mismatch: declared 4194306, iterated 4194305"},
        {manifest_body(std::vector<uint32_t>(8193, 1), 0),
         "blob ref decode failed: manifest chunk count 8193 exceeds cap 8192"},
        {manifest_body({0}, 0, 2), "blob ref version 2 not supported"},
        {std::vector<uint8_t>{1, 1, 'x', 2}, "blob ref decode failed: manifest body decode failed: invalid value"},
        {std::vector<uint8_t>{1}, "blob ref decode failed: manifest body decode failed: end of input"},
    };
    for (const auto& [body, text] : table) EXPECT_EQ(decode_error(frame(2, body)), text);

    // Exactly at the body limit the body is parsed (and fails on its content), one byte more is refused
    // before parsing.
    auto at_limit = manifest_body({4194304, 1}, 4194305);
    at_limit.resize(kMaxManifestBody, 0);
    EXPECT_EQ(decode_error(frame(2, at_limit)), "ok");  // trailing bytes ignored
    at_limit.push_back(0);
    EXPECT_EQ(decode_error(frame(2, at_limit)),
              "blob ref decode failed: manifest body 417825 bytes exceeds legitimate upper bound 417824");

    std::vector<ManifestChunk> chunks = {{filled(1), 4194304}, {filled(2), 1}};
    auto m = BlobRef::manifest("zere://m", chunks, 4194305);
    ASSERT_TRUE(m);
    auto back = BlobRef::from_bytes(m->to_bytes());
    ASSERT_TRUE(back && *back);
    EXPECT_EQ(**back, *m);
}

TEST(BlobRefFormat, TreeChecksAndExample) {
    Hash root = filled(0x42);
    auto t = BlobRef::tree("x", Encoding::replicated(), root, 300, 2);
    ASSERT_TRUE(t);
    auto bytes = t->to_bytes();
    std::vector<uint8_t> want(44, 0x42);
    const uint8_t head[] = {0xB0, 0xB1, 0xB2, 0xB3, 0x03, 0x01, 0x01, 0x78, 0x00};
    std::copy(std::begin(head), std::end(head), want.begin());
    want[41] = 0xAC;
    want[42] = 0x02;
    want[43] = 0x02;
    EXPECT_EQ(bytes, want);
    EXPECT_EQ(bytes.size(), 44u);
    auto back = BlobRef::from_bytes(bytes);
    ASSERT_TRUE(back && *back);
    EXPECT_EQ(**back, *t);

    auto rs = BlobRef::tree("zere://r", Encoding::reed_solomon(10, 4), root, 1u << 30, 3);
    ASSERT_TRUE(rs);
    auto rs_back = BlobRef::from_bytes(rs->to_bytes());
    ASSERT_TRUE(rs_back && *rs_back);
    EXPECT_EQ(**rs_back, *rs);

    const std::tuple<uint64_t, uint8_t, std::string> table[] = {
        {1, 1, "ok"},
        {128, 2, "ok"},
        {127, 2, "blob ref decode failed: tree depth 2 requires total_size >= 128 (TREE_FANOUT^(depth-1)); got 127"},
        {16383, 3,
         "blob ref decode failed: tree depth 3 requires total_size >= 16384 (TREE_FANOUT^(depth-1)); got 16383"},
        {2097151, 4,
         "blob ref decode failed: tree depth 4 requires total_size >= 2097152 (TREE_FANOUT^(depth-1)); got 2097151"},
        {0, 1, "blob ref decode failed: tree total_size must be > 0; empty payloads use BlobRef::Small"},
        {144115188075855873ull, 1,
         "blob ref decode failed: tree total_size 144115188075855873 exceeds cap 144115188075855872"},
        {5, 0, "blob ref decode failed: tree depth 0 out of range 1..=4"},
        {1ull << 40, 5, "blob ref decode failed: tree depth 5 out of range 1..=4"},
    };
    for (const auto& [total, depth, text] : table) EXPECT_EQ(decode_error(frame(3, tree_body(total, depth))), text);

    auto trailing = tree_body(300, 2);
    trailing.push_back(0x55);
    EXPECT_EQ(decode_error(frame(3, trailing)), "ok");
    auto no_depth = tree_body(300, 2);
    no_depth.pop_back();
    EXPECT_EQ(decode_error(frame(3, no_depth)), "blob ref decode failed: tree body decode failed: end of input");
    auto big = tree_body(300, 2);
    big.resize(1025, 0);
    EXPECT_EQ(decode_error(frame(3, big)), "blob ref decode failed: tree body 1025 bytes exceeds cap 1024");
    auto rs_enc = tree_body(300, 2);
    rs_enc[3] = 2;  // encoding index 2
    EXPECT_EQ(decode_error(frame(3, rs_enc)), "blob ref decode failed: tree body decode failed: invalid value");

    // The constructor has its own wording for zero and skips the depth minimum.
    EXPECT_EQ(BlobRef::tree("x", {}, root, 0, 1).error().to_string(),
              "blob ref decode failed: tree total_size must be > 0; use BlobRef::Small for empty payloads");
    EXPECT_EQ(BlobRef::tree("x", {}, root, 5, 5).error().to_string(),
              "blob ref decode failed: tree depth 5 out of range 1..=4");
    auto shallow = BlobRef::tree("x", {}, root, 1, 4);
    ASSERT_TRUE(shallow);
    EXPECT_FALSE(BlobRef::from_bytes(shallow->to_bytes()).has_value());
}

TEST(BlobRefFormat, Verify) {
    std::vector<uint8_t> data = {1, 2, 3};
    auto h = crypto::blake3_hash(data);
    EXPECT_TRUE(BlobRef::small("", h, 999).verify(data));  // the length is not compared
    auto bad = BlobRef::small("", filled(1), 3).verify(data);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), BlobError::hash_mismatch(filled(1), h));
    auto t = BlobRef::tree("x", {}, h, 3, 1);
    EXPECT_EQ(
        t->verify(data).error().to_string(),
        "blob ref decode failed: verify is undefined on a Tree variant; verify chunks individually via tree walk");
    auto m = BlobRef::manifest("m", {{h, 3}}, 3);
    EXPECT_EQ(m->verify(data).error().to_string(),
              "blob ref decode failed: verify is undefined on a Manifest variant; verify chunks individually");
}

}  // namespace
}  // namespace qel::dataforts
