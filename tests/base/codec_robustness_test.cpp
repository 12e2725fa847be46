// Random and truncated inputs to every decoder: each answer is a value or an error value, never a
// crash, and whatever decodes is consistent with the encoder. Runs under the sanitizer build too.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/hex.hpp"
#include "base/json.hpp"
#include "base/record_codec.hpp"

namespace {

constexpr int kRounds = 20000;

class Source {
public:
    explicit Source(uint64_t seed) : rng_(seed) {}
    size_t below(size_t n) { return static_cast<size_t>(rng_() % n); }
    uint8_t byte() { return static_cast<uint8_t>(rng_()); }

    // Mostly characters from `likely`, now and then any byte.
    std::string text(std::string_view likely, size_t max_len) {
        std::string s(below(max_len + 1), '\0');
        for (char& c : s) c = below(16) == 0 ? static_cast<char>(byte()) : likely[below(likely.size())];
        return s;
    }
    // A prefix, or a copy with one byte changed, of a valid input.
    std::string damage(std::string s) {
        if (s.empty()) return s;
        if (below(2) == 0) return s.substr(0, below(s.size()));
        s[below(s.size())] = static_cast<char>(byte());
        return s;
    }

private:
    std::mt19937_64 rng_;
};

std::span<const uint8_t> as_bytes(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(CodecRobustness, Hex) {
    Source src(1);
    for (int i = 0; i < kRounds; ++i) {
        std::string in = src.text("0123456789abcdefABCDEF", 40);
        if (i % 4 == 0) in = src.damage(qel::hex_encode(as_bytes(src.text("xyz\x01\xff", 20))));
        auto r = qel::hex_decode(in);
        if (r) {
            std::string lower = in;
            for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            ASSERT_EQ(qel::hex_encode(*r), lower);
        } else {
            const std::string& m = r.error().to_string();
            ASSERT_TRUE(m == "Odd number of digits" || m.starts_with("Invalid character '")) << m;
        }
    }
}

TEST(CodecRobustness, Base64) {
    Source src(2);
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/==";
    for (int i = 0; i < kRounds; ++i) {
        std::string in = src.text(alphabet, 24);
        if (i % 4 == 0) in = src.damage(qel::base64_encode(as_bytes(src.text("abc", 30))));
        auto r = qel::base64_decode(in);
        if (r) {
            ASSERT_EQ(qel::base64_encode(*r), in);  // only canonical texts decode
        } else {
            const std::string& m = r.error().to_string();
            ASSERT_TRUE(m.starts_with("Invalid symbol ") || m.starts_with("Invalid input length: ") ||
                        m.starts_with("Invalid last symbol ") || m == "Invalid padding")
                << m;
        }
    }
}

TEST(CodecRobustness, Json) {
    Source src(3);
    const std::vector<std::string> tokens = {"{",           "}",           "[",
                                             "]",           ",",           ":",
                                             "\"a\"",       "\"b\"",       "1",
                                             "-2.5e3",      "1e999",       "18446744073709551616",
                                             "true",        "null",        "fals",
                                             " ",           "\n",          "\t",
                                             "\"\\u00e9\"", "\"\\ud800\"", "\"\\ud83d\\ude00\"",
                                             "\"\\x\"",     "\"",          "\\",
                                             "\xff",        "\xc3\xa9",    std::string(1, '\0'),
                                             "0",           "-",           "01",
                                             "\"\x01\""};
    const std::string valid = R"({"a":[1,-2,3.5,"x\n\u00e9",{"b":null,"c":true}],"d":18446744073709551615})";
    for (int i = 0; i < kRounds; ++i) {
        std::string in;
        // Deep nests cost the most to read; a few hundred cover the limit's edges.
        switch (i % 32 == 1 ? 1 : i % 2 == 0 ? 0 : 2) {
            case 0: in = src.damage(valid); break;
            case 1: {
                const size_t depth = 120 + src.below(16);
                in = std::string(depth, '[') + std::string(src.below(depth + 2), ']');
                break;
            }
            default: {
                const size_t n = src.below(12);
                for (size_t k = 0; k < n; ++k) in += tokens[src.below(tokens.size())];
            }
        }
        auto r = qel::json_parse_strict(in);
        auto o = qel::json_parse_strict_ordered(in);
        ASSERT_EQ(r.has_value(), o.has_value()) << in;
        if (r) {
            const std::string out = qel::json_write_compact(*r);
            auto again = qel::json_parse_strict(out);
            ASSERT_TRUE(again.has_value()) << out;
            ASSERT_EQ(*again, *r);
            ASSERT_EQ(qel::json_write_compact(*again), out);
            ASSERT_TRUE(qel::json_parse_strict_ordered(qel::json_write_record(*o)).has_value());
        } else {
            ASSERT_NE(r.error().to_string().find(" at line "), std::string::npos) << r.error().to_string();
            ASSERT_TRUE(qel::utf8_valid(r.error().to_string()));
        }
    }
}

// Every reader operation, in an order the input itself picks, over random and damaged records.
TEST(CodecRobustness, RecordReader) {
    Source src(4);
    qel::RecordWriter w;
    w.put_u16(4);
    w.put_u64(0xfedcba9876543210);
    w.put_option(std::optional<uint32_t>(7), [](qel::RecordWriter& x, uint32_t v) { x.put_u32(v); });
    w.put_list(std::vector<std::string>{"a", "\xc3\xa9", ""},
               [](qel::RecordWriter& x, const std::string& s) { x.put_string(s); });
    w.put_f32(0.5f);
    w.put_bytes(std::vector<uint8_t>(64, 1));
    const std::vector<uint8_t> valid = w.take();
    const std::string valid_text(valid.begin(), valid.end());

    for (int i = 0; i < kRounds; ++i) {
        std::string in =
            i % 2 == 0 ? src.damage(valid_text) : src.text(std::string("\x00\x01\x02\x03\x7f\x80\xff", 7), 48);
        qel::RecordReader r(as_bytes(in));
        for (int step = 0; step < 16 && !r.at_end(); ++step) {
            const size_t before = r.position();
            bool ok = true;
            switch (src.below(13)) {
                case 0: ok = r.get_u8().has_value(); break;
                case 1: ok = r.get_u16().has_value(); break;
                case 2: ok = r.get_u32().has_value(); break;
                case 3: ok = r.get_u64().has_value(); break;
                case 4: ok = r.get_bool().has_value(); break;
                case 5: ok = r.get_f32().has_value(); break;
                case 6: ok = r.get_bytes().has_value(); break;
                case 7: {
                    auto s = r.get_string();
                    ok = s.has_value();
                    if (ok) {
                        ASSERT_TRUE(qel::utf8_valid(*s));
                    }
                    break;
                }
                case 8: ok = r.get_option([](qel::RecordReader& x) { return x.get_u32(); }).has_value(); break;
                case 9: ok = r.get_list([](qel::RecordReader& x) { return x.get_string(); }).has_value(); break;
                case 10: ok = r.get_variant(4).has_value(); break;
                case 11: ok = r.get_fixed_array<16>().has_value(); break;
                default: ok = r.get_len().has_value(); break;
            }
            ASSERT_LE(r.position(), in.size());
            if (ok) {
                ASSERT_GE(r.position(), before);
            } else {
                break;
            }
        }
    }
}

}  // namespace
