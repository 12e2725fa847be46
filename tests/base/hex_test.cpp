#include "base/hex.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <string>
#include <vector>

namespace {

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
    std::vector<uint8_t> all(256);
    for (int i = 0; i < 256; ++i) all[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
    const std::string text = qel::hex_encode(all);
    ASSERT_EQ(text.size(), 512u);
    EXPECT_EQ(text.substr(0, 8), "00010203");
    EXPECT_EQ(text.substr(text.size() - 8), "fcfdfeff");
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);

    EXPECT_EQ(qel::hex_decode(text).value(), all);
    std::string upper = text;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(qel::hex_decode(upper).value(), all);
    EXPECT_EQ(qel::hex_decode("aBcD").value(), (std::vector<uint8_t>{0xab, 0xcd}));
    EXPECT_EQ(qel::hex_decode("").value(), std::vector<uint8_t>{});
    EXPECT_EQ(qel::hex_encode({}), "");
}

TEST(Hex, ErrorTexts) {
    struct Case {
        std::string input;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"abc", "Odd number of digits"},
        {"0", "Odd number of digits"},
        {"0g", "Invalid character 'g' at position 1"},
        {"00 1", "Invalid character ' ' at position 2"},
        {"zz1", "Invalid character 'z' at position 0"},  // a bad character wins over the odd length
        {"0x12", "Invalid character 'x' at position 1"},
        {"ab\n", "Invalid character '\\n' at position 2"},
        {std::string("a\0", 2), "Invalid character '\\0' at position 1"},
        {"\xc3\xa9"
         "00",
         "Invalid character '\xc3\xa9' at position 0"},  // the whole character, byte offset
        {"00\xff", "Invalid character '\\x{ff}' at position 2"},
        {"0\x01", "Invalid character '\\u{1}' at position 1"},
    };
    for (const auto& c : cases) {
        auto r = qel::hex_decode(c.input);
        ASSERT_FALSE(r.has_value()) << c.input;
        EXPECT_EQ(r.error().to_string(), c.message);
    }
}

TEST(Hex, RandomRoundTrip) {
    std::mt19937 rng(7);
    for (size_t len = 0; len < 64; ++len) {
        std::vector<uint8_t> data(len);
        for (auto& b : data) b = static_cast<uint8_t>(rng());
        EXPECT_EQ(qel::hex_decode(qel::hex_encode(data)).value(), data);
    }
}

}  // namespace
