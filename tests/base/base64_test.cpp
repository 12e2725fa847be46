#include "base/base64.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

using qel::test::read_file;
using qel::test::write_file;

using qel::test::TempDir;

TEST(Base64, CursorExamples) {
    EXPECT_EQ(qel::base64_encode(std::string_view("{}")), "e30=");
    EXPECT_EQ(qel::base64_decode("e30=").value(), bytes_of("{}"));
    EXPECT_EQ(qel::base64_encode(std::string_view(R"({"0":"1700000000000-0"})")), "eyIwIjoiMTcwMDAwMDAwMDAwMC0wIn0=");
    EXPECT_EQ(qel::base64_decode("eyIwIjoiNyIsIjMiOiI0MiJ9").value(), bytes_of(R"({"0":"7","3":"42"})"));
    EXPECT_EQ(qel::base64_decode("eyIzIjoiNDIiLCIwIjoiNyJ9").value(), bytes_of(R"({"3":"42","0":"7"})"));
    EXPECT_EQ(qel::base64_decode("eyIwMSI6IngifQ==").value(), bytes_of(R"({"01":"x"})"));
    EXPECT_EQ(qel::base64_decode("eyIxIjoiYSIsIjEiOiJiIn0=").value(), bytes_of(R"({"1":"a","1":"b"})"));
    EXPECT_EQ(qel::base64_decode("").value(), std::vector<uint8_t>{});
    EXPECT_EQ(qel::base64_encode(std::string_view("")), "");
}

TEST(Base64, ErrorTexts) {
    struct Case {
        std::string input;
        std::string message;
    };
    const std::vector<Case> cases = {
        // Characters outside the alphabet come first, wherever they stand.
        {"e30=\n", "Invalid symbol 10, offset 4."},
        {" e30=", "Invalid symbol 32, offset 0."},
        {"e3\r\n0=", "Invalid symbol 13, offset 2."},
        {"e30-", "Invalid symbol 45, offset 3."},  // the URL-safe alphabet is not accepted
        {"e30_", "Invalid symbol 95, offset 3."},
        {"AAAAA", "Invalid input length: 5"},
        {"A", "Invalid input length: 1"},
        {"QUJDRA", "Invalid padding"},
        {"AAAAA===", "Invalid padding"},  // no padding makes a lone last symbol decodable
        {"A===", "Invalid padding"},
        {"AAAAA=", "Invalid padding"},
        // Missing, superfluous or misplaced padding.
        {"e30", "Invalid padding"},
        {"AA", "Invalid padding"},
        {"AA=", "Invalid padding"},
        {"e30==", "Invalid padding"},
        {"AA===", "Invalid padding"},
        {"AAA==", "Invalid padding"},
        {"AAAA=", "Invalid padding"},
        {"====", "Invalid padding"},
        {"=", "Invalid padding"},
        {"e3=0", "Invalid padding"},
        {"AA==AA==", "Invalid padding"},
        {"AAA=A", "Invalid padding"},
        // Non-zero unused bits in the last symbol.
        {"AB==", "Invalid last symbol 66 ('B'), offset 1, decodes to 1."},
        {"AAB=", "Invalid last symbol 66 ('B'), offset 2, decodes to 1."},
        {"e31=", "Invalid last symbol 49 ('1'), offset 2, decodes to 53."},
        {"AAAAA/==", "Invalid last symbol 47 ('/'), offset 5, decodes to 63."},
    };
    for (const auto& c : cases) {
        auto r = qel::base64_decode(c.input);
        ASSERT_FALSE(r.has_value()) << c.input;
        EXPECT_EQ(r.error().to_string(), c.message) << c.input;
    }
}

// Every final group of two or three symbols: it decodes exactly when it is the encoding of the
// bytes it decodes to, so no two texts ever decode to the same bytes.
TEST(Base64, OnlyCanonicalFinalGroupsDecode) {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    size_t accepted = 0;
    for (char a : alphabet) {
        for (char b : alphabet) {
            const std::string two = std::string("QUJD") + a + b + "==";
            auto r2 = qel::base64_decode(two);
            if (r2) {
                ++accepted;
                EXPECT_EQ(qel::base64_encode(*r2), two);
            }
            for (char c : alphabet) {
                const std::string three = std::string(1, a) + b + c + "=";
                auto r3 = qel::base64_decode(three);
                if (r3) {
                    ++accepted;
                    ASSERT_EQ(qel::base64_encode(*r3), three);
                } else {
                    ASSERT_EQ(r3.error().to_string().rfind("Invalid last symbol ", 0), 0u) << three;
                }
            }
        }
    }
    EXPECT_EQ(accepted, 256u + 65536u);  // one text per 1-byte and per 2-byte tail
}

// coreutils' base64 is the outside reference: same text for random data of every length from 0 to
// 200, and each side decodes the other's text back to the data.
TEST(Base64, AgreesWithCoreutils) {
    TempDir dir;
    std::mt19937 rng(20240601);
    std::vector<std::string> data;
    for (size_t len = 0; len <= 200; ++len) {
        std::string d(len, '\0');
        for (char& c : d) c = static_cast<char>(rng());
        write_file(dir.path / fmt::format("{:03}.bin", len), d);
        write_file(dir.path / fmt::format("{:03}.ours", len), qel::base64_encode(d));
        data.push_back(std::move(d));
    }
    const std::string script = fmt::format(
        "cd '{}' && for f in *.bin; do base64 -w0 \"$f\" > \"${{f%.bin}}.theirs\" || exit 1; "
        "base64 -d \"${{f%.bin}}.ours\" > \"${{f%.bin}}.back\" || exit 1; done",
        dir.path.string());
    ASSERT_EQ(std::system(script.c_str()), 0);
    for (size_t len = 0; len <= 200; ++len) {
        const std::string theirs = read_file(dir.path / fmt::format("{:03}.theirs", len));
        EXPECT_EQ(qel::base64_encode(data[len]), theirs) << len;
        // Appending writes the same text after what the string held.
        std::string appended = "[\"";
        qel::base64_append(
            appended, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data[len].data()), data[len].size()));
        EXPECT_EQ(appended, "[\"" + theirs) << len;
        EXPECT_EQ(read_file(dir.path / fmt::format("{:03}.back", len)), data[len]) << len;
        auto ours = qel::base64_decode(theirs);
        ASSERT_TRUE(ours.has_value()) << ours.error().to_string();
        EXPECT_EQ(*ours, bytes_of(data[len])) << len;
    }
}

}  // namespace
