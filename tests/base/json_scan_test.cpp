// The strict pull scanner: what each piece of JSON reads as, and the fault and byte offset of each
// refusal (the readers built on it render those in their own words, so the offsets must be exact).

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/json_plain.hpp"
#include "base/json_scan.hpp"
#include "base/record_codec.hpp"

namespace qel::json {
namespace {

// Skips one whole document (value plus trailing white space) and returns the scanner's fault.
ScanFault skip_document(std::string_view text, Utf8Check utf8 = Utf8Check::AtByte) {
    Scanner s(text, utf8);
    s.skip_space();
    if (s.skip_value()) s.finish();
    return s.fault();
}

struct FaultCase {
    std::string text;
    ScanCode code;
    size_t at;
};

TEST(JsonScan, RefusalsNameTheFaultAndItsByte) {
    const std::string deep = std::string(128, '[') + std::string(128, ']');
    const FaultCase cases[] = {
        {"", ScanCode::EofValue, 0},
        {"  x", ScanCode::ExpectedValue, 2},
        {"{", ScanCode::EofObjectFirst, 1},
        {"{\"a\":1", ScanCode::EofObjectNext, 6},
        {"{\"a\":1,", ScanCode::EofObjectAfterComma, 7},
        {"{\"a\"", ScanCode::EofColon, 4},
        {"{1:2}", ScanCode::KeyMustBeString, 1},
        {"{\"a\" 1}", ScanCode::ExpectedColon, 5},
        {"{\"a\":1 2}", ScanCode::ExpectedCommaOrBrace, 7},
        {"{\"a\":1,}", ScanCode::TrailingComma, 7},
        {"[", ScanCode::EofArrayFirst, 1},
        {"[1", ScanCode::EofArrayNext, 2},
        {"[1,", ScanCode::EofArrayAfterComma, 3},
        {"[1 2]", ScanCode::ExpectedCommaOrBracket, 3},
        {"[1, ]", ScanCode::TrailingComma, 4},
        {"\"ab", ScanCode::EofString, 3},
        {"\"a\\", ScanCode::EofString, 3},
        {"\"a\tb\"", ScanCode::ControlCharacter, 2},
        {"\"a\\qb\"", ScanCode::InvalidEscape, 3},
        {"\"\\u12", ScanCode::HexEof, 5},
        {"\"\\u12x4\"", ScanCode::HexDigit, 5},
        {"\"\\udc00\"", ScanCode::LoneTrailingSurrogate, 7},
        {"\"\\ud800x\"", ScanCode::LoneLeadingSurrogate, 7},
        {"\"\\ud800\\u0041\"", ScanCode::LowSurrogateOutOfRange, 13},
        {"-", ScanCode::EofNumber, 1},
        {"-x", ScanCode::InvalidNumber, 1},
        {"1.", ScanCode::EofNumber, 2},
        {"1.e5", ScanCode::InvalidNumber, 2},
        {"1e+", ScanCode::EofNumber, 3},
        {"01", ScanCode::TrailingCharacters, 1},
        {"tru", ScanCode::EofLiteral, 3},
        {"nul1", ScanCode::InvalidLiteral, 3},
        {"{} x", ScanCode::TrailingCharacters, 3},
        {"\"\xC3\x28\"", ScanCode::InvalidUtf8, 1},
        {"\"\xED\xA0\x80\"", ScanCode::InvalidUtf8, 1},
        {deep, ScanCode::TooDeep, 127},
    };
    for (const auto& c : cases) {
        const ScanFault f = skip_document(c.text);
        EXPECT_EQ(f.code, c.code) << c.text;
        EXPECT_EQ(f.at, c.at) << c.text;
    }
    // Exactly the limit is accepted, blank text around it included.
    EXPECT_EQ(skip_document(" " + std::string(127, '[') + std::string(127, ']') + "\r\n\t").code, ScanCode::None);
}

TEST(JsonScan, EscapeFaultsKeepTheEscapeThatBeganThem) {
    const ScanFault low = skip_document("[\"ab\\ud83d\\uzz\"]");
    EXPECT_EQ(low.code, ScanCode::HexDigit);
    EXPECT_TRUE(low.low);
    EXPECT_EQ(low.escape, 4u);
    EXPECT_EQ(low.hex_start(), 12u);
    const ScanFault high = skip_document("\"\\u00g0\"");
    EXPECT_FALSE(high.low);
    EXPECT_EQ(high.hex_start(), 3u);
}

TEST(JsonScan, Utf8ModesRefuseWhereTheReaderWants) {
    const std::string text = "  \"ok \xFF then\"";
    EXPECT_EQ(skip_document(text, Utf8Check::AtByte).at, 6u);
    EXPECT_EQ(skip_document(text, Utf8Check::AtClose).at, 2u);
    EXPECT_EQ(skip_document(text, Utf8Check::None).code, ScanCode::None);
    // At close, a later fault inside the same string comes first.
    EXPECT_EQ(skip_document("\"\xFF\x01\"", Utf8Check::AtClose).code, ScanCode::ControlCharacter);
}

TEST(JsonScan, StringsDecodeEscapesAndSurrogatePairs) {
    struct Case {
        std::string text;
        std::string value;
    };
    const Case cases[] = {
        {R"("plain")", "plain"},
        {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
        {R"("\ud83d\ude00!")", "\xF0\x9F\x98\x80!"},
        {R"("\u0000")", std::string(1, '\0')},
        {"\"caf\xC3\xA9\"", "caf\xC3\xA9"},
    };
    for (const auto& c : cases) {
        Scanner s(c.text);
        std::string_view out;
        ASSERT_TRUE(s.string(out)) << c.text;
        EXPECT_EQ(out, c.value) << c.text;
        EXPECT_TRUE(s.finish());
    }
}

TEST(JsonScan, NumbersStayDistinctAtTheEdgesOfTheirRanges) {
    using K = Number::Kind;
    struct Case {
        std::string_view text;
        K kind;
        uint64_t u64;
        int64_t i64;
        bool integer;
    };
    const Case cases[] = {
        {"0", K::U64, 0, 0, true},
        {"18446744073709551615", K::U64, UINT64_MAX, 0, true},
        {"18446744073709551616", K::Double, 0, 0, true},
        {"-0", K::I64, 0, 0, true},
        {"-9223372036854775808", K::I64, 0, INT64_MIN, true},
        {"-9223372036854775809", K::Double, 0, 0, true},
        {"1.0", K::Double, 0, 0, false},
        {"1e3", K::Double, 0, 0, false},
        {"-2.5E-3", K::Double, 0, 0, false},
    };
    for (const auto& c : cases) {
        Scanner s(c.text);
        Number n;
        ASSERT_TRUE(s.number(n)) << c.text;
        EXPECT_EQ(n.text, c.text);
        EXPECT_EQ(n.kind, c.kind) << c.text;
        EXPECT_EQ(n.integer, c.integer) << c.text;
        if (c.kind == K::U64) {
            EXPECT_EQ(n.u64, c.u64) << c.text;
        }
        if (c.kind == K::I64) {
            EXPECT_EQ(n.i64, c.i64) << c.text;
        }
    }
    Scanner s("1e400");
    Number huge;
    ASSERT_TRUE(s.number(huge));
    EXPECT_TRUE(huge.to_double() > 1e308);
}

TEST(JsonScan, FieldTablesReadMembersAndReportRepeatsAndGaps) {
    static constexpr FieldSpec kFields[] = {{"a"}, {"b", false}, {"c"}};
    struct Case {
        std::string text;
        FieldsResult::Status status;
        size_t field;
        size_t at;
    };
    using S = FieldsResult::Status;
    const Case cases[] = {
        {R"({"c":3,"x":[{}],"a":1})", S::Ok, 0, 0},
        {R"({"a":1,"a":2,"c":3})", S::Duplicate, 0, 7},
        {R"({"a":1,"b":2})", S::Missing, 2, 12},
        {R"({"a":1,"c" 3})", S::Fault, 0, 0},
    };
    for (const auto& c : cases) {
        Scanner s(c.text);
        ASSERT_TRUE(s.open());
        bool seen[3] = {};
        uint64_t sum = 0;
        const auto r = read_fields(
            s, kFields, seen,
            [&](size_t, size_t) {
            Number n;
            if (!s.number(n)) return false;
            sum += n.u64;
            return true;
            },
            [&](std::string_view, size_t) { return s.skip_value(); });
        EXPECT_EQ(r.status, c.status) << c.text;
        if (c.status == S::Ok) {
            EXPECT_EQ(sum, 4u);
            EXPECT_TRUE(s.finish());
        } else if (c.status != S::Fault) {
            EXPECT_EQ(r.field, c.field) << c.text;
            EXPECT_EQ(r.at, c.at) << c.text;
        } else {
            EXPECT_EQ(s.fault().code, ScanCode::ExpectedColon);
        }
    }
    // The same table over collected members.
    const std::pair<std::string_view, size_t> members[] = {{"c", 1}, {"a", 5}, {"c", 9}};
    size_t found[3];
    const auto r = match_fields(
        kFields, 3, [&](size_t m) { return members[m]; }, found, 20);
    EXPECT_EQ(r.status, S::Duplicate);
    EXPECT_EQ(r.at, 9u);
}

TEST(JsonScan, MarkAndResetReadTheSameStretchAgain) {
    Scanner s(R"({"k":"v","n":1})");
    const auto m = s.mark();
    ASSERT_TRUE(s.skip_value());
    EXPECT_EQ(s.depth(), 0u);
    s.reset(m);
    ASSERT_TRUE(s.open());
    std::string_view name;
    size_t at = 0;
    ASSERT_EQ(s.next_key(name, at), Next::Item);
    EXPECT_EQ(name, "k");
    EXPECT_EQ(at, 1u);
}

TEST(JsonScan, TakeAndNumberRunConsumeTextAsWritten) {
    Scanner s("nul1.5e+x");
    EXPECT_FALSE(s.take("null"));  // "nul" then '1': nothing consumed
    EXPECT_EQ(s.pos(), 0u);
    EXPECT_TRUE(s.take("nul"));
    EXPECT_EQ(s.number_run(), "1.5e+");  // the grammar is not checked
    EXPECT_EQ(s.pos(), 8u);
    EXPECT_EQ(s.number_run(), "");
    EXPECT_EQ(s.pos(), 8u);
    EXPECT_EQ(s.fault().code, ScanCode::None);
    Scanner end("tr");
    EXPECT_FALSE(end.take("true"));
    EXPECT_EQ(end.pos(), 0u);
}

// Long strings are passed over a word at a time: a byte that needs a look must be seen wherever it
// falls in a word, by the scanner, the writer and the UTF-8 check alike.
TEST(JsonScan, LongStringsSeeEverySpecialByteWhereverItFalls) {
    struct Special {
        std::string raw;      // the byte(s) inside the string's value
        std::string written;  // as the writer puts them
        std::string text;     // as they stand in a JSON text
        bool utf8 = true;     // the value is well-formed UTF-8
        ScanCode fault = ScanCode::None;
    };
    const Special specials[] = {
        {"\"", "\\\"", "\\\""},
        {"\\", "\\\\", "\\\\"},
        {"\n", "\\n", "\\n"},
        {std::string(1, '\x1f'), "\\u001f", "\\u001f"},
        {"\x7f", "\x7f", "\x7f"},
        {"\xC3\xA9", "\xC3\xA9", "\xC3\xA9"},
        {"\xFF", "\xFF", "\xFF", false, ScanCode::InvalidUtf8},
        {std::string(1, '\x1f'), "", std::string(1, '\x1f'), true, ScanCode::ControlCharacter},
    };
    for (const auto& sp : specials) {
        for (std::size_t at = 0; at < 20; ++at) {
            const std::string before(at, 'a'), after(23, 'b');
            const std::string value = before + sp.raw + after;
            const std::string text = "\"" + before + sp.text + after + "\"";
            SCOPED_TRACE(testing::Message() << "special " << testing::PrintToString(sp.raw) << " at " << at);
            EXPECT_EQ(utf8_valid(value), sp.utf8);
            EXPECT_EQ(plain_string_run(value.data(), value.size()), sp.raw == "\x7f" ? value.size() : at);
            Scanner s(text);
            std::string_view out;
            if (sp.fault != ScanCode::None) {
                EXPECT_FALSE(s.string(out));
                EXPECT_EQ(s.fault().code, sp.fault);
                EXPECT_EQ(s.fault().at, at + 1);  // after the opening quote
                continue;
            }
            ASSERT_TRUE(s.string(out));
            EXPECT_EQ(out, value);
            EXPECT_EQ(json_quote(value), "\"" + before + sp.written + after + "\"");
        }
    }
}

}  // namespace
}  // namespace qel::json
