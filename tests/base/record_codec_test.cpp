#include "base/record_codec.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/hex.hpp"
#include "support/temp_dir.hpp"

namespace {

using qel::RecordError;
using qel::RecordReader;
using qel::RecordWriter;
using Kind = RecordError::Kind;
using Bytes = std::vector<uint8_t>;

Bytes hex(std::string_view h) { return qel::hex_decode(h).value(); }

TEST(RecordCodec, ErrorTexts) {
    EXPECT_EQ(RecordError{Kind::EndOfInput}.to_string(), "end of input");
    EXPECT_EQ(RecordError{Kind::BadVarint}.to_string(), "bad varint");
    EXPECT_EQ(RecordError{Kind::BadUtf8}.to_string(), "bad UTF-8");
    EXPECT_EQ(RecordError{Kind::BadOptionByte}.to_string(), "bad option byte");
    EXPECT_EQ(RecordError{Kind::InvalidValue}.to_string(), "invalid value");
}

TEST(RecordCodec, VarintsAreWrittenShortest) {
    struct Case {
        uint64_t value;
        const char* hex;
    };
    const Case cases[] = {
        {0, "00"},
        {1, "01"},
        {127, "7f"},
        {128, "8001"},
        {300, "ac02"},
        {16383, "ff7f"},
        {16384, "808001"},
        {65535, "ffff03"},
        {0xffffffff, "ffffffff0f"},
        {std::numeric_limits<uint64_t>::max(), "ffffffffffffffffff01"},
    };
    for (const auto& c : cases) {
        RecordWriter w;
        w.put_u64(c.value);
        EXPECT_EQ(qel::hex_encode(w.data()), c.hex) << c.value;
        if (c.value <= 0xffffffff) {
            RecordWriter w32;
            w32.put_u32(static_cast<uint32_t>(c.value));
            EXPECT_EQ(w32.data(), w.data());
        }
        if (c.value <= 0xffff) {
            RecordWriter w16;
            w16.put_u16(static_cast<uint16_t>(c.value));
            EXPECT_EQ(w16.data(), w.data());
        }
    }
}

// Byte limits and the largest last byte each width accepts; longer-than-needed forms inside the limit
// decode to their value.
TEST(RecordCodec, VarintDecodeLimits) {
    enum Width { U16, U32, U64 };
    struct Case {
        Width width;
        const char* hex;
        std::optional<uint64_t> value;  // nullopt: error
        Kind kind = Kind::EndOfInput;
        size_t consumed = 0;
    };
    const std::vector<Case> cases = {
        {U16, "ffff03", 65535, {}, 3},
        {U16, "ffff04", std::nullopt, Kind::BadVarint},
        {U16, "808080", std::nullopt, Kind::BadVarint},  // a continuation on the third byte
        {U16, "808000", 0, {}, 3},
        {U16, "8100", 1, {}, 2},
        {U16, "80", std::nullopt, Kind::EndOfInput},
        {U16, "8080", std::nullopt, Kind::EndOfInput},
        {U16, "", std::nullopt, Kind::EndOfInput},
        {U16, "0500", 5, {}, 1},
        {U32, "ffffffff0f", 0xffffffff, {}, 5},
        {U32, "ffffffff10", std::nullopt, Kind::BadVarint},
        {U32, "8080808000", 0, {}, 5},
        {U32, "ffffffff", std::nullopt, Kind::EndOfInput},
        {U64, "ffffffffffffffffff01", std::numeric_limits<uint64_t>::max(), {}, 10},
        {U64, "ffffffffffffffffff02", std::nullopt, Kind::BadVarint},
        {U64, "80808080808080808001", uint64_t{1} << 63, {}, 10},
        {U64, "80808080808080808000", 0, {}, 10},
        {U64, "ffffffffffffffffff81", std::nullopt, Kind::BadVarint},
        {U64, "ffffffffffffffffff", std::nullopt, Kind::EndOfInput},
    };
    for (const auto& c : cases) {
        const Bytes in = hex(c.hex);
        RecordReader r(in);
        const auto widen = [](auto got) -> qel::Result<uint64_t, RecordError> {
            if (!got) return std::unexpected(got.error());
            return uint64_t{*got};
        };
        qel::Result<uint64_t, RecordError> got = std::unexpected(RecordError{Kind::InvalidValue});
        switch (c.width) {
            case U16: got = widen(r.get_u16()); break;
            case U32: got = widen(r.get_u32()); break;
            case U64: got = r.get_u64(); break;
        }
        if (c.value) {
            ASSERT_TRUE(got.has_value()) << c.hex << ": " << got.error().to_string();
            EXPECT_EQ(*got, *c.value) << c.hex;
            EXPECT_EQ(r.position(), c.consumed) << c.hex;
        } else {
            ASSERT_FALSE(got.has_value()) << c.hex;
            EXPECT_EQ(got.error().kind, c.kind) << c.hex;
        }
    }
}

template <class T>
using Result = qel::Result<T, RecordError>;

TEST(RecordCodec, ScalarsOptionsAndEnumerations) {
    RecordWriter w;
    w.put_u8(0xff);
    w.put_bool(true);
    w.put_bool(false);
    w.put_f32(1.0f);
    w.put_f32(-0.5f);
    w.put_option(std::optional<uint32_t>{}, [](RecordWriter& o, uint32_t v) { o.put_u32(v); });
    w.put_option(std::optional<uint32_t>{300}, [](RecordWriter& o, uint32_t v) { o.put_u32(v); });
    w.put_variant(3);
    w.put_fixed(hex("0102"));
    EXPECT_EQ(qel::hex_encode(w.data()), "ff01000000803f000000bf0001ac02030102");

    RecordReader r(w.data());
    EXPECT_EQ(r.get_u8().value(), 0xff);
    EXPECT_EQ(r.get_bool().value(), true);
    EXPECT_EQ(r.get_bool().value(), false);
    EXPECT_EQ(r.get_f32().value(), 1.0f);
    EXPECT_EQ(r.get_f32().value(), -0.5f);
    EXPECT_EQ(r.get_option([](RecordReader& x) { return x.get_u32(); }).value(), std::nullopt);
    EXPECT_EQ(r.get_option([](RecordReader& x) { return x.get_u32(); }).value(), std::optional<uint32_t>(300));
    EXPECT_EQ(r.get_variant(4).value(), 3u);
    EXPECT_EQ((r.get_fixed_array<2>().value()), (std::array<uint8_t, 2>{1, 2}));
    EXPECT_TRUE(r.at_end());
    EXPECT_EQ(r.get_u8().error().kind, Kind::EndOfInput);

    struct Bad {
        const char* hex;
        Kind kind;
        int what;  // 0 bool, 1 option tag, 2 variant of 4, 3 f32
    };
    const Bad bad[] = {
        {"02", Kind::InvalidValue, 0},      {"ff", Kind::InvalidValue, 0},   {"02", Kind::BadOptionByte, 1},
        {"80", Kind::BadOptionByte, 1},     {"04", Kind::InvalidValue, 2},   {"8001", Kind::InvalidValue, 2},
        {"ffffffff10", Kind::BadVarint, 2}, {"000080", Kind::EndOfInput, 3}, {"", Kind::EndOfInput, 1},
    };
    for (const auto& b : bad) {
        const Bytes in = hex(b.hex);
        RecordReader x(in);
        RecordError e{};
        switch (b.what) {
            case 0: e = x.get_bool().error(); break;
            case 1: e = x.get_option_tag().error(); break;
            case 2: e = x.get_variant(4).error(); break;
            default: e = x.get_f32().error(); break;
        }
        EXPECT_EQ(e.kind, b.kind) << b.hex;
    }
}

TEST(RecordCodec, StringsAreCheckedUtf8) {
    struct Case {
        const char* hex;  // the string's bytes
        bool valid;
    };
    const Case cases[] = {
        {"", true},          {"00", true},  {"7f", true},      {"c280", true},  // U+0080
        {"efbfbf", true},                                                       // U+FFFF
        {"f48fbfbf", true},                                                     // U+10FFFF
        {"e282ac", true},                                                       // U+20AC
        {"80", false},                                                          // a lone continuation byte
        {"c080", false},                                                        // overlong NUL
        {"c1bf", false},                                                        // overlong
        {"e08080", false},                                                      // overlong
        {"f0808080", false},                                                    // overlong
        {"eda080", false},                                                      // surrogate U+D800
        {"edbfbf", false},                                                      // surrogate U+DFFF
        {"f4908080", false},                                                    // above U+10FFFF
        {"f5808080", false}, {"ff", false}, {"e282", false},                    // cut short
        {"61e2", false},     {"c3", false}, {"e228a1", false},
    };
    for (const auto& c : cases) {
        const Bytes raw = hex(c.hex);
        RecordWriter w;
        w.put_bytes(raw);
        RecordReader r(w.data());
        auto s = r.get_string();
        EXPECT_EQ(s.has_value(), c.valid) << c.hex;
        if (!c.valid) {
            EXPECT_EQ(s.error().kind, Kind::BadUtf8) << c.hex;
        }
        RecordReader rb(w.data());
        EXPECT_EQ(rb.get_bytes().value(), raw);  // byte strings take any bytes
    }
}

// The checker agrees with Python's own UTF-8 decoder on random short byte strings that lean on the
// bytes where UTF-8 has its rules.
TEST(RecordCodec, Utf8CheckAgreesWithPython) {
    std::mt19937 rng(5);
    const uint8_t interesting[] = {0x00, 0x41, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xc1, 0xc2, 0xdf,
                                   0xe0, 0xe1, 0xec, 0xed, 0xee, 0xef, 0xf0, 0xf1, 0xf3, 0xf4, 0xf5, 0xf8, 0xff};
    std::vector<std::string> samples;
    std::string program = "import sys\nfor h in [";
    for (int i = 0; i < 3000; ++i) {
        std::string s(rng() % 6, '\0');
        for (char& c : s) c = static_cast<char>(interesting[rng() % std::size(interesting)]);
        program += "'" +
                   qel::hex_encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size())) +
                   "',";
        samples.push_back(std::move(s));
    }
    program +=
        "]:\n    try:\n        bytes.fromhex(h).decode('utf-8')\n        print(1)\n"
        "    except UnicodeDecodeError:\n        print(0)\n";
    const qel::test::TempDir temp("qel-utf8-test");
    const std::filesystem::path& dir = temp.path;
    std::ofstream(dir / "p.py") << program;
    const int rc = std::system(
        fmt::format("'{}' '{}' > '{}'", QEL_PYTHON, (dir / "p.py").string(), (dir / "out").string()).c_str());
    std::ifstream in(dir / "out");
    std::string verdicts;
    for (std::string line; std::getline(in, line);) verdicts += line;
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(verdicts.size(), samples.size());
    for (size_t i = 0; i < samples.size(); ++i) {
        EXPECT_EQ(qel::utf8_valid(samples[i]), verdicts[i] == '1') << qel::hex_encode(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(samples[i].data()), samples[i].size()));
    }
}

// A record shaped like the signed records: envelope, options, lists, fixed arrays, a map, a float.
struct Sample {
    uint16_t kind = 0;
    uint64_t node_id = 0;
    uint64_t seq = 0;
    std::optional<uint32_t> ttl;
    uint8_t flags = 0;
    std::vector<std::string> tags;
    std::optional<std::string> note;
    uint32_t variant = 0;
    std::vector<std::array<uint8_t, 16>> ids;
    std::map<std::string, std::string> meta;
    float load = 0;
    Bytes signature;

    friend bool operator==(const Sample&, const Sample&) = default;
};

Bytes encode(const Sample& s) {
    RecordWriter w;
    w.put_u16(s.kind);
    w.put_u64(s.node_id);
    w.put_u64(s.seq);
    w.put_option(s.ttl, [](RecordWriter& o, uint32_t v) { o.put_u32(v); });
    w.put_u8(s.flags);
    w.put_list(s.tags, [](RecordWriter& o, const std::string& t) { o.put_string(t); });
    w.put_option(s.note, [](RecordWriter& o, const std::string& t) { o.put_string(t); });
    w.put_variant(s.variant);
    w.put_list(s.ids, [](RecordWriter& o, const std::array<uint8_t, 16>& a) { o.put_fixed(a); });
    w.put_len(s.meta.size());
    for (const auto& [k, v] : s.meta) {
        w.put_string(k);
        w.put_string(v);
    }
    w.put_f32(s.load);
    w.put_bytes(s.signature);
    return w.take();
}

Result<Sample> decode(std::span<const uint8_t> in) {
    RecordReader r(in);
    Sample s;
#define TRY(dst, expr)                               \
    do {                                             \
        auto v_ = (expr);                            \
        if (!v_) return std::unexpected(v_.error()); \
        dst = std::move(*v_);                        \
    } while (0)
    TRY(s.kind, r.get_u16());
    TRY(s.node_id, r.get_u64());
    TRY(s.seq, r.get_u64());
    TRY(s.ttl, r.get_option([](RecordReader& x) { return x.get_u32(); }));
    TRY(s.flags, r.get_u8());
    TRY(s.tags, r.get_list([](RecordReader& x) { return x.get_string(); }));
    TRY(s.note, r.get_option([](RecordReader& x) { return x.get_string(); }));
    TRY(s.variant, r.get_variant(4));
    TRY(s.ids, r.get_list([](RecordReader& x) { return x.get_fixed_array<16>(); }));
    uint64_t n = 0;
    TRY(n, r.get_len());
    for (uint64_t i = 0; i < n; ++i) {
        std::string k, v;
        TRY(k, r.get_string());
        TRY(v, r.get_string());
        s.meta[k] = v;
    }
    TRY(s.load, r.get_f32());
    TRY(s.signature, r.get_bytes());
#undef TRY
    return s;
}

Sample sample() {
    Sample s;
    s.kind = 4;
    s.node_id = 0x0123456789abcdef;
    s.seq = 1;
    s.ttl = 30;
    s.tags = {"gpu", "region=eu", "\xc3\xa9t\xc3\xa9", ""};
    s.note = "hello";
    s.variant = 2;
    s.ids = {std::array<uint8_t, 16>{1, 2, 3}, std::array<uint8_t, 16>{}};
    s.meta = {{"a", "1"}, {"b", ""}};
    s.load = 0.75f;
    s.signature = Bytes(64, 0xab);
    return s;
}

TEST(RecordCodec, RecordRoundTripAndTruncationAnywhere) {
    const Sample s = sample();
    const Bytes bytes = encode(s);
    auto back = decode(bytes);
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(*back, s);
    EXPECT_EQ(encode(*back), bytes);

    // Every cut short of the whole record ends in the middle of some item.
    for (size_t len = 0; len < bytes.size(); ++len) {
        auto r = decode(std::span<const uint8_t>(bytes).first(len));
        ASSERT_FALSE(r.has_value()) << len;
        EXPECT_EQ(r.error().kind, Kind::EndOfInput) << len;
    }
    // Bytes after the record are left for the caller.
    Bytes longer = bytes;
    longer.push_back(0x99);
    RecordReader r(longer);
    EXPECT_TRUE(r.get_u16().has_value());
    EXPECT_EQ(r.remaining(), longer.size() - 1);
}

TEST(RecordCodec, OverlongFormsDecodeButReEncodeShortest) {
    Sample s = sample();
    Bytes bytes = encode(s);
    ASSERT_EQ(bytes[0], 0x04);
    Bytes overlong = {0x84, 0x80, 0x00};  // kind 4 in three bytes
    overlong.insert(overlong.end(), bytes.begin() + 1, bytes.end());
    auto back = decode(overlong);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, s);
    EXPECT_EQ(encode(*back), bytes);
}

// A declared length or count larger than what is left is end of input, found before anything is
// reserved: a count near 2^64 in a handful of bytes must not try to allocate.
TEST(RecordCodec, HugeCountsInShortInputs) {
    const Bytes huge = hex("ffffffffffffffffff01616263");
    {
        RecordReader r(huge);
        auto l = r.get_list([](RecordReader& x) { return x.get_u8(); });
        ASSERT_FALSE(l.has_value());
        EXPECT_EQ(l.error().kind, Kind::EndOfInput);
    }
    {
        RecordReader r(huge);
        EXPECT_EQ(r.get_bytes().error().kind, Kind::EndOfInput);
    }
    {
        RecordReader r(huge);
        EXPECT_EQ(r.get_string().error().kind, Kind::EndOfInput);
    }
    {
        const Bytes big = hex("80808080808080808001");  // 2^63
        RecordReader r(big);
        EXPECT_EQ(r.get_len().error().kind, Kind::EndOfInput);
    }
    {
        const Bytes four = hex("04616263");  // length 4, three bytes follow
        RecordReader r(four);
        EXPECT_EQ(r.get_string().error().kind, Kind::EndOfInput);
        const Bytes three = hex("03616263");
        RecordReader ok(three);
        EXPECT_EQ(ok.get_string().value(), "abc");
        EXPECT_TRUE(ok.at_end());
    }
    {
        // A count that fits in the bytes left, but elements that run out: still end of input.
        const Bytes list = hex("030102");
        RecordReader r(list);
        EXPECT_EQ(r.get_list([](RecordReader& x) { return x.get_u8(); }).error().kind, Kind::EndOfInput);
    }
    {
        const Bytes bad = hex("ffffffffffffffffff02");
        RecordReader r(bad);
        EXPECT_EQ(r.get_len().error().kind, Kind::BadVarint);
    }
}

}  // namespace
