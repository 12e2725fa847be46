// Directory manifests: the byte form both ways, the decoder's edge cases and error texts, and the
// texts of the transfer error.

#include <gtest/gtest.h>

#include "dataforts/dir/manifest.hpp"

namespace qel::dataforts::dir {
namespace manifest_test {

using K = ManifestDecodeError::Kind;

std::vector<uint8_t> b(std::initializer_list<int> v) {
    std::vector<uint8_t> out;
    for (int x : v) out.push_back(static_cast<uint8_t>(x));
    return out;
}

TEST(DirManifest, ExampleEncodesAndDecodesBothWays) {
    const auto bytes = b({0x01, 0x02, 0x01, 0x61, 0x01, 0x00, 0x03, 0x61, 0x2F, 0x6C, 0x02, 0x01, 0x78});
    DirManifest m{1, {{"a", DirKind{0}}, {"a/l", SymlinkKind{"x"}}}};
    EXPECT_EQ(m.encode(), bytes);
    auto d = decode_manifest(bytes);
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, m);
    // A File entry round trips too, and extra bytes after the last entry are ignored.
    DirManifest f{1, {{"f", FileKind{7, {0xB0, 0xB1, 0xB2, 0xB3, 9}}}}};
    auto fb = f.encode();
    fb.push_back(0xEE);
    EXPECT_EQ(*decode_manifest(fb), f);
}

TEST(DirManifest, DecoderEdgeTable) {
    struct Row {
        const char* what;
        std::vector<uint8_t> bytes;
        std::optional<K> error;  // nullopt: decodes
        size_t entries = 0;
    };
    const std::vector<Row> rows = {
        {"empty", {}, K::UnexpectedEnd},
        {"version only", b({0x01}), K::UnexpectedEnd},
        {"no entries", b({0x01, 0x00}), std::nullopt, 0},
        {"version 2 is the reader's business", b({0x02, 0x00}), std::nullopt, 0},
        {"tag 3", b({0x01, 0x01, 0x01, 0x61, 0x03}), K::BadVariant},
        {"tag 0 as 80 00", b({0x01, 0x01, 0x01, 0x61, 0x80, 0x00, 0x00, 0x00}), std::nullopt, 1},
        {"path past the end", b({0x01, 0x01, 0x05, 0x61}), K::UnexpectedEnd},
        {"path byte FF", b({0x01, 0x01, 0x01, 0xFF, 0x01, 0x00}), K::BadUtf8},
        {"target byte FF", b({0x01, 0x01, 0x01, 0x61, 0x02, 0x01, 0xFF}), K::BadUtf8},
        {"count 1,000,000 then three bytes", b({0x01, 0xC0, 0x84, 0x3D, 0x01, 0x61, 0x01}), K::UnexpectedEnd},
        {"mode with fifth byte 16", b({0x01, 0x01, 0x01, 0x61, 0x01, 0x80, 0x80, 0x80, 0x80, 0x10}), K::BadVarint},
        {"mode with fifth byte 15", b({0x01, 0x01, 0x01, 0x61, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}), std::nullopt, 1},
        {"count with tenth byte 2", b({0x01, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02}),
         K::BadVarint},
        {"count with tenth byte 1 (huge, then end)",
         b({0x01, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}), K::UnexpectedEnd},
        {"count varint cut short", b({0x01, 0x80}), K::UnexpectedEnd},
        {"blob longer than the input", b({0x01, 0x01, 0x01, 0x61, 0x00, 0x00, 0xFF, 0xFF, 0x03, 0x01}),
         K::UnexpectedEnd},
    };
    for (const auto& r : rows) {
        auto d = decode_manifest(r.bytes);
        if (r.error) {
            ASSERT_FALSE(d) << r.what;
            EXPECT_EQ(d.error().kind, *r.error) << r.what;
        } else {
            ASSERT_TRUE(d) << r.what << ": " << d.error().to_string();
            EXPECT_EQ(d->entries.size(), r.entries) << r.what;
        }
    }
    EXPECT_EQ(decode_manifest(b({0x02, 0x00}))->version, 2);
    EXPECT_EQ(std::get<DirKind>(
                  decode_manifest(b({0x01, 0x01, 0x01, 0x61, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}))->entries[0].kind)
                  .mode,
              0xFFFFFFFFu);
}

TEST(DirManifest, ErrorTexts) {
    EXPECT_EQ(ManifestDecodeError{K::UnexpectedEnd}.to_string(), "Hit the end of buffer, expected more data");
    EXPECT_EQ(ManifestDecodeError{K::BadUtf8}.to_string(), "Tried to parse invalid utf-8");
    EXPECT_EQ(DirTransferError::io("boom").to_string(), "dir transfer io: boom");
    EXPECT_EQ(DirTransferError::from_blob(BlobError::backend("x")).to_string(),
              "dir transfer blob: blob backend error: x");
    EXPECT_EQ(DirTransferError::bad_manifest("decode: y").to_string(), "dir transfer: bad manifest: decode: y");
    const struct {
        std::string in;
        std::string shown;
    } rows[] = {
        {"", "\"\""},
        {"a\\..\\b", "\"a\\\\..\\\\b\""},
        {"q\"x", "\"q\\\"x\""},
        {std::string("t\tr\rn\nz\0", 8), "\"t\\tr\\rn\\nz\\0\""},
        {"\x01\x7f", "\"\\u{1}\\u{7f}\""},
        {"\xE2\x80\xAE", "\"\\u{202e}\""},
        {"caf\xC3\xA9 x", "\"caf\xC3\xA9 x\""},
    };
    for (const auto& r : rows)
        EXPECT_EQ(DirTransferError::unsafe_path(r.in).to_string(), "dir transfer: unsafe manifest path " + r.shown)
            << r.shown;
}

TEST(DirManifest, LossyUtf8ReplacesMaximalSubparts) {
    EXPECT_EQ(utf8_lossy("a\xFF"
                         "b"),
              "a\xEF\xBF\xBD"
              "b");
    // A truncated three-byte sequence is one replacement; a stray continuation byte is one each.
    EXPECT_EQ(utf8_lossy("\xE2\x82"
                         "x\x80\x80"),
              "\xEF\xBF\xBD"
              "x\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate
    EXPECT_TRUE(is_valid_utf8("\xF0\x9F\x98\x80"));
    EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));
}

}  // namespace manifest_test
}  // namespace qel::dataforts::dir
