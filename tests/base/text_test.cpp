#include "base/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json_value_text.hpp"

namespace {

using qel::DecimalForm;

TEST(LossyUtf8, ReplacesEachMaximalIllFormedSubsequenceOnce) {
    const std::string R = "\xEF\xBF\xBD";
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"", ""},
        {"plain ascii", "plain ascii"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"a\x80z", "a" + R + "z"},            // a lone continuation byte
        {"\xC0\xAF", R + R},                  // an overlong start byte refuses alone, its follower too
        {"\xE0\x80\x80", R + R + R},          // overlong three-byte form: E0 needs A0..BF next
        {"\xED\xA0\x80", R + R + R},          // a surrogate: ED needs 80..9F next
        {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
        {"\xF5\x80", R + R},                  // a byte that starts nothing
        {"\xE2\x82", R},                      // a truncated sequence at the end is one replacement
        {"\xE2\x82z", R + "z"},               // ... and one in the middle
        {"\xF0\x9F\x98", R},                  // a truncated four-byte sequence
        {"\xF0\x9F\x98\xF0\x9F\x98\x80", R + "\xF0\x9F\x98\x80"},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) EXPECT_EQ(qel::lossy_utf8(c.in), c.out) << c.in;
}

TEST(DecimalU64, DigitsAndTheLeadingPlusForm) {
    struct Case {
        std::string text;
        DecimalForm form;
        uint64_t max;
        std::optional<uint64_t> want;
    };
    const Case cases[] = {
        {"0", DecimalForm::Digits, UINT64_MAX, 0},
        {"007", DecimalForm::Digits, UINT64_MAX, 7},
        {"18446744073709551615", DecimalForm::Digits, UINT64_MAX, UINT64_MAX},
        {"18446744073709551616", DecimalForm::Digits, UINT64_MAX, std::nullopt},
        {"99999999999999999999", DecimalForm::Digits, UINT64_MAX, std::nullopt},
        {"", DecimalForm::Digits, UINT64_MAX, std::nullopt},
        {"+1", DecimalForm::Digits, UINT64_MAX, std::nullopt},
        {"+1", DecimalForm::PlusAllowed, UINT64_MAX, 1},
        {"+", DecimalForm::PlusAllowed, UINT64_MAX, std::nullopt},
        {"++1", DecimalForm::PlusAllowed, UINT64_MAX, std::nullopt},
        {"-0", DecimalForm::PlusAllowed, UINT64_MAX, std::nullopt},
        {" 1", DecimalForm::Digits, UINT64_MAX, std::nullopt},
        {"1 ", DecimalForm::Digits, UINT64_MAX, std::nullopt},
        {"0x10", DecimalForm::Digits, UINT64_MAX, std::nullopt},
        {"4294967295", DecimalForm::Digits, UINT32_MAX, UINT32_MAX},
        {"4294967296", DecimalForm::Digits, UINT32_MAX, std::nullopt},
        {"+255", DecimalForm::PlusAllowed, 255, 255},
        {"256", DecimalForm::PlusAllowed, 255, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(qel::parse_decimal_u64(c.text, c.form, c.max), c.want) << c.text;
}

TEST(JsonValueText, BuildsTheValueTheReaderChecks) {
    auto v = qel::json_record::parse_json_value(R"( {"a":[1,-2,1.0,"s",true,null],"b":{},"a2":1e3,"a":7} )");
    ASSERT_TRUE(v) << v.error().to_string();
    EXPECT_EQ((*v)["a"], 7);  // a key twice keeps the last value
    EXPECT_TRUE((*v)["a2"].is_number_float());
    EXPECT_TRUE((*v)["b"].is_object());

    auto list = qel::json_record::parse_json_value("[18446744073709551615,-9223372036854775808,1.0]");
    ASSERT_TRUE(list);
    EXPECT_TRUE((*list)[0].is_number_unsigned());
    EXPECT_TRUE((*list)[1].is_number_integer());
    EXPECT_TRUE((*list)[2].is_number_float());

    struct Refusal {
        std::string text, message;
    };
    const Refusal refusals[] = {
        {"[1e400]", "number out of range"},
        {"[1,]", "trailing comma"},
        {"{\"a\":1} x", "trailing characters"},
        {"\"\xC3\x28\"", "invalid unicode code point"},
        {std::string(129, '[') + std::string(129, ']'), "recursion limit exceeded"},
    };
    for (const auto& r : refusals) {
        auto got = qel::json_record::parse_json_value(r.text);
        ASSERT_FALSE(got) << r.text;
        EXPECT_NE(got.error().to_string().find(r.message), std::string::npos) << got.error().to_string();
    }
}

}  // namespace
