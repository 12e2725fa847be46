#include "base/json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/hex.hpp"
#include "support/temp_dir.hpp"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

std::string nested(size_t depth, std::string_view open, std::string_view close, std::string_view inner = "") {
    std::string s;
    for (size_t i = 0; i < depth; ++i) s += open;
    s += inner;
    for (size_t i = 0; i < depth; ++i) s += close;
    return s;
}

TEST(JsonStrict, AcceptsOneValueWithTrailingWhitespace) {
    EXPECT_EQ(qel::json_parse_strict("1").value(), json(1u));
    EXPECT_EQ(qel::json_parse_strict(" \t\r\n{\"a\":[1,-2,2.5,\"x\",null,true]} \t\r\n").value(),
              json::parse(R"({"a":[1,-2,2.5,"x",null,true]})"));
    EXPECT_EQ(qel::json_parse_strict("\"\"").value(), json(""));
    EXPECT_TRUE(qel::json_parse_strict(nested(127, "[", "]")).has_value());
    EXPECT_TRUE(qel::json_parse_strict(nested(127, "{\"k\":", "}", "1")).has_value());
    EXPECT_TRUE(qel::json_parse_strict_ordered(nested(127, "[", "]")).has_value());
}

TEST(JsonStrict, NumbersKeepTheirKind) {
    auto v = qel::json_parse_strict("[18446744073709551615,-9223372036854775808,1.0,0,-0,1e300]");
    ASSERT_TRUE(v.has_value()) << v.error().to_string();
    EXPECT_TRUE((*v)[0].is_number_unsigned());
    EXPECT_EQ((*v)[0].get<uint64_t>(), std::numeric_limits<uint64_t>::max());
    EXPECT_TRUE((*v)[1].is_number_integer() && !(*v)[1].is_number_unsigned());
    EXPECT_EQ((*v)[1].get<int64_t>(), std::numeric_limits<int64_t>::min());
    EXPECT_TRUE((*v)[2].is_number_float());
    EXPECT_TRUE((*v)[3].is_number_unsigned());
    EXPECT_EQ(qel::json_write_compact(*v), "[18446744073709551615,-9223372036854775808,1.0,0,0,1e+300]");
}

TEST(JsonStrict, LaterDuplicateKeyWins) {
    auto m = qel::json_parse_strict(R"({"b":1,"a":2,"b":3})");
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(qel::json_write_compact(*m), R"({"a":2,"b":3})");
    auto o = qel::json_parse_strict_ordered(R"({"b":1,"a":2,"b":{"c":[4]}})");
    ASSERT_TRUE(o.has_value());
    EXPECT_EQ(qel::json_write_record(*o), R"({"b":{"c":[4]},"a":2})");
}

TEST(JsonStrict, RefusalsNameLineAndColumn) {
    struct Case {
        std::string input;
        std::string message;  // the full text, or "" to check only the place
        std::string place;
    };
    const std::vector<Case> cases = {
        {"",
         "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 column "
         "1",
         ""},
        {"1 2",
         "syntax error while parsing value - unexpected number literal; expected end of input at line 1 column 3", ""},
        {nested(128, "[", "]"), "nesting deeper than 127 levels at line 1 column 128", ""},
        {"{\"a\":\n" + nested(127, "[", "]") + "}", "nesting deeper than 127 levels at line 2 column 127", ""},
        {"[\"[[[\"," + nested(127, "[", "]") + "]", "nesting deeper than 127 levels at line 1 column 134", ""},
        {"{} x", "", " at line 1 column 4"},
        {"{}{}", "", " at line 1 column 3"},
        {"[1,]", "", " at line 1 column 4"},
        {"{\"a\":1}\f", "", " at line 1 column 8"},  // form feed is not whitespace here
        {std::string("1\0", 2), "", " at line 1 column 2"},
        {"{\n  \"a\": tru\n}", "", " at line 2 column 11"},
        {"\"a\x01\"", "", " at line 1 column 3"},
        {"\xef\xbb\xbf{}", "", " at line 1 column 1"},  // no byte-order mark
        {"[1]\n\n]", "", " at line 3 column 1"},
        {"{'a':1}", "", " at line 1 column 2"},
        {"NaN", "", " at line 1 column 1"},
        {"[1e400]", "number overflow parsing '1e400' at line 1 column 6", ""},
        {std::string("[1] \0 ", 6),
         "syntax error while parsing value - unexpected NUL byte; expected end of input at line 1 column 5", ""},
        {std::string("[1\0]", 4), "", " at line 1 column 3"},
    };
    for (const auto& c : cases) {
        auto r = qel::json_parse_strict(c.input);
        ASSERT_FALSE(r.has_value()) << c.input;
        auto o = qel::json_parse_strict_ordered(c.input);
        ASSERT_FALSE(o.has_value()) << c.input;
        EXPECT_EQ(o.error(), r.error());
        const std::string& msg = r.error().to_string();
        if (!c.message.empty()) {
            EXPECT_EQ(msg, c.message);
        }
        if (!c.place.empty()) {
            EXPECT_TRUE(msg.size() > c.place.size() && msg.ends_with(c.place)) << msg << " / wanted" << c.place;
        }
    }
}

TEST(JsonStrict, MessagesStayValidUtf8) {
    auto r = qel::json_parse_strict("\"\xff\xfe\"");
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().to_string().find("\\xff"), std::string::npos) << r.error().to_string();
    EXPECT_TRUE(r.error().to_string().ends_with(" at line 1 column 2")) << r.error().to_string();
}

TEST(JsonWrite, KeyOrderAndNumberForms) {
    json m = json::object();
    m["b"] = 1;
    m["a"] = -1;
    m["B"] = 2.0;
    m["\xc3\xa9"] = 0.1;  // non-ASCII sorts after every ASCII key (byte order)
    m["aa"] = std::numeric_limits<uint64_t>::max();
    m[""] = -0.0;
    EXPECT_EQ(qel::json_write_compact(m), R"({"":-0.0,"B":2.0,"a":-1,"aa":18446744073709551615,"b":1,"é":0.1})");

    ordered_json o = ordered_json::object();
    o["z"] = 1e300;
    o["a"] = 1e-7;
    o["m"] = {1.5, 100.0, 123456789.0, std::nan(""), -std::numeric_limits<double>::infinity()};
    EXPECT_EQ(qel::json_write_record(o), R"({"z":1e+300,"a":1e-07,"m":[1.5,100.0,123456789.0,null,null]})");
}

TEST(JsonWrite, InvalidUtf8BecomesReplacementCharacter) {
    json v = json::object();
    v["k\xff"] = std::string("a\xc3(\xed\xa0\x80z\x01", 8);
    std::string out;
    ASSERT_NO_THROW(out = qel::json_write_compact(v));
    const std::string r = "\xef\xbf\xbd";
    EXPECT_EQ(out, "{\"k" + r + "\":\"a" + r + "(" + r + r + r + "z\\u0001\"}");
    EXPECT_TRUE(qel::json_parse_strict(out).has_value());
}

TEST(JsonQuote, EscapesExactly) {
    EXPECT_EQ(qel::json_quote("a\"b\\c\td\ne\rf\bg\fh/\x7f"), R"("a\"b\\c\td\ne\rf\bg\fh/)"
                                                              "\x7f\"");
    EXPECT_EQ(qel::json_quote(std::string("\x00\x01\x1f", 3)), R"("\u0000\u0001\u001f")");
    EXPECT_EQ(qel::json_quote("\xc3\xa9\xf0\x9f\x98\x80"), "\"\xc3\xa9\xf0\x9f\x98\x80\"");
    std::string out = "x";
    qel::json_append_quoted(out, "1-0");
    EXPECT_EQ(out, "x\"1-0\"");
    // The writers put strings exactly as the helper does.
    for (int c = 0; c < 0x80; ++c) {
        const std::string s(1, static_cast<char>(c));
        EXPECT_EQ(qel::json_write_compact(json(s)), qel::json_quote(s)) << c;
    }
}

// ---- outside reference: Python's json module ----

std::string run_python(const std::string& program) {
    const qel::test::TempDir temp("qel-json-test");
    const std::filesystem::path& d = temp.path;
    { std::ofstream(d / "prog.py", std::ios::binary) << program; }
    const std::string cmd = fmt::format("'{}' '{}' > '{}'", QEL_PYTHON, (d / "prog.py").string(), (d / "out").string());
    const int rc = std::system(cmd.c_str());
    std::ifstream in(d / "out", std::ios::binary);
    std::string out{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return rc == 0 ? out : "python failed";
}

std::vector<std::string> lines_of(const std::string& s) {
    std::vector<std::string> lines;
    std::istringstream in(s);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

void append_utf8(std::string& s, uint32_t cp) {
    if (cp < 0x80) {
        s.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        s.push_back(static_cast<char>(0xc0 | cp >> 6));
        s.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
        s.push_back(static_cast<char>(0xe0 | cp >> 12));
        s.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3f)));
        s.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
        s.push_back(static_cast<char>(0xf0 | cp >> 18));
        s.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3f)));
        s.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3f)));
        s.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
}

// Random values built twice: as a JSON value for our writer and as a Python expression that does
// not go through JSON at all (strings travel as hex of their UTF-8 bytes).
class Generator {
public:
    explicit Generator(uint32_t seed) : rng_(seed) {}

    std::string random_string() {
        static const uint32_t special[] = {'"',    '\\',   '/',    0x7f,   0x80,    0xe9,
                                           0x2028, 0x4e2d, 0xfffd, 0xffff, 0x1f600, 0x10ffff};
        std::string s;
        const size_t len = rng_() % 12;
        for (size_t i = 0; i < len; ++i) {
            switch (rng_() % 4) {
                case 0: append_utf8(s, rng_() % 0x20); break;  // control characters
                case 1: append_utf8(s, special[rng_() % std::size(special)]); break;
                default: append_utf8(s, 0x20 + rng_() % 0x5f); break;
            }
        }
        return s;
    }

    // Fills `v` and returns the Python expression for the same value.
    std::string value(json& v, int depth) {
        const unsigned pick = depth >= 3 ? rng_() % 3 : rng_() % 5;
        switch (pick) {
            case 0: {
                const uint64_t u = rng_() % 2 ? rng_() : rng_() % 1000;
                v = u;
                return std::to_string(u);
            }
            case 1: {
                const int64_t i = static_cast<int64_t>(rng_() | (uint64_t{1} << 63));  // negative
                v = i;
                return std::to_string(i);
            }
            case 2: {
                const std::string s = random_string();
                v = s;
                return py_string(s);
            }
            case 3: {
                v = json::array();
                std::string py = "[";
                const size_t n = rng_() % 4;
                for (size_t i = 0; i < n; ++i) {
                    json e;
                    py += value(e, depth + 1) + ",";
                    v.push_back(std::move(e));
                }
                return py + "]";
            }
            default: {
                v = json::object();
                std::string py = "{";
                const size_t n = rng_() % 5;
                for (size_t i = 0; i < n; ++i) {
                    const std::string k = random_string();
                    json e;
                    const std::string pe = value(e, depth + 1);
                    v[k] = std::move(e);  // a repeated key: the later value wins, as in a Python dict literal
                    py += py_string(k) + ":" + pe + ",";
                }
                return py + "}";
            }
        }
    }

private:
    static std::string py_string(const std::string& s) {
        return "bytes.fromhex('" +
               qel::hex_encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size())) +
               "').decode('utf-8')";
    }
    std::mt19937_64 rng_;
};

TEST(JsonWrite, AgreesWithPythonOnIntegersAndStrings) {
    Generator gen(4242);
    std::vector<json> values;
    std::string program = "import json, sys\nvalues = [\n";
    for (int i = 0; i < 400; ++i) {
        json v;
        program += gen.value(v, i % 2 == 0 ? 0 : 2) + ",\n";  // objects and arrays, and plain scalars
        values.push_back(std::move(v));
    }
    program +=
        "]\nfor v in values:\n"
        "    sys.stdout.buffer.write(json.dumps(v, sort_keys=True, separators=(',', ':'), ensure_ascii=False)"
        ".encode('utf-8') + b'\\n')\n";
    const auto lines = lines_of(run_python(program));
    ASSERT_EQ(lines.size(), values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        const std::string ours = qel::json_write_compact(values[i]);
        ASSERT_EQ(ours, lines[i]) << i;
        EXPECT_EQ(qel::json_parse_strict(ours).value(), values[i]);
    }
}

// The significant digits of a number's text: what "shortest round trip" is about, whatever the
// layout (Python writes 1e15 as 1000000000000000.0, we as 1e+15).
std::string significant_digits(std::string_view text) {
    std::string digits;
    for (char c : text.substr(0, text.find_first_of("eE"))) {
        if (c >= '0' && c <= '9') digits.push_back(c);
    }
    const size_t first = digits.find_first_not_of('0');
    if (first == std::string::npos) return "0";
    digits.erase(0, first);
    digits.erase(digits.find_last_not_of('0') + 1);
    return digits;
}

TEST(JsonWrite, DoublesAreShortestRoundTrip) {
    std::mt19937_64 rng(99);
    std::vector<double> ds = {0.1,
                              0.3,
                              1.0 / 3,
                              2.0 / 3,
                              1e15,
                              1e16,
                              1e22,
                              1e23,
                              5e-324,
                              2.2250738585072014e-308,
                              1.7976931348623157e308,
                              123456.789,
                              9007199254740993.0,
                              0.000123};
    while (ds.size() < 1000) {
        const uint64_t bits = rng();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        if (std::isfinite(d)) ds.push_back(d);
        ds.push_back(static_cast<double>(rng() % 1000000) / 1000.0);
    }
    std::string program = "import struct, sys\nfor h in [";
    for (double d : ds) {
        uint64_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        program += fmt::format("'{:016x}',", bits);
    }
    program += "]:\n    print(repr(struct.unpack('>d', bytes.fromhex(h))[0]))\n";
    const auto lines = lines_of(run_python(program));
    ASSERT_EQ(lines.size(), ds.size());
    for (size_t i = 0; i < ds.size(); ++i) {
        const std::string ours = qel::json_write_compact(json(ds[i]));
        EXPECT_EQ(std::strtod(ours.c_str(), nullptr), ds[i]) << ours;
        EXPECT_EQ(significant_digits(ours), significant_digits(lines[i])) << ours << " vs " << lines[i];
        EXPECT_NE(ours.find_first_of(".e"), std::string::npos) << ours;  // still reads as a double
        auto back = qel::json_parse_strict(ours);
        ASSERT_TRUE(back.has_value());
        EXPECT_TRUE(back->is_number_float());
    }
}

}  // namespace
