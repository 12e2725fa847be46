// The record reader's text mode (messages and positions), its pretty writer against Python's json
// module, and strict unpadded base64url.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <cstdlib>

#include <fstream>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/json_record_text.hpp"
#include "support/temp_dir.hpp"

namespace qel::json_record {
namespace text_tests {

// A brief-shaped record: two required strings, two optional string lists.
struct Brief {
    std::string id, prompt;
    std::vector<std::string> refs, tags;
};

constexpr TextField kBriefFields[] = {{"task_id"}, {"prompt"}, {"context_refs", false}, {"tags", false}};
constexpr TextRecord kBrief{"struct TaskBrief", "struct TaskBrief with 4 elements", kBriefFields};

Result<Brief, TextError> read_brief(std::string_view text) {
    TextReader rd(text);
    Brief b;
    auto r = read_record(rd, kBrief, [&](std::size_t i) -> Result<void, TextError> {
        switch (i) {
            case 0: {
                auto s = rd.read_string();
                if (!s) return std::unexpected(s.error());
                b.id = *s;
                return {};
            }
            case 1: {
                auto s = rd.read_string();
                if (!s) return std::unexpected(s.error());
                b.prompt = *s;
                return {};
            }
            default: {
                auto l = rd.read_strings();
                if (!l) return std::unexpected(l.error());
                (i == 2 ? b.refs : b.tags) = *l;
                return {};
            }
        }
    });
    if (!r) return std::unexpected(r.error());
    if (auto f = rd.finish(); !f) return std::unexpected(f.error());
    return b;
}

// A record holding one u32 field, to see number refusals.
Result<uint64_t, TextError> read_generation(std::string_view text) {
    static constexpr TextField fields[] = {{"generation"}};
    static constexpr TextRecord shape{"struct StoredFloor", "struct StoredFloor with 1 element", fields};
    TextReader rd(text);
    uint64_t g = 0;
    auto r = read_record(rd, shape, [&](std::size_t) -> Result<void, TextError> {
        auto v = rd.read_unsigned("u32", 0xffffffffu);
        if (!v) return std::unexpected(v.error());
        g = *v;
        return {};
    });
    if (!r) return std::unexpected(r.error());
    if (auto f = rd.finish(); !f) return std::unexpected(f.error());
    return g;
}

TEST(RecordText, ReadsBothFormsWithDefaults) {
    auto a = read_brief(R"({"task_id":"t","prompt":"p"})");
    ASSERT_TRUE(a) << a.error().message;
    EXPECT_EQ(a->id, "t");
    EXPECT_TRUE(a->refs.empty() && a->tags.empty());
    auto b = read_brief(R"( ["t","p",["r"]] )");
    ASSERT_TRUE(b) << b.error().message;
    EXPECT_EQ(b->refs, std::vector<std::string>{"r"});
    auto c = read_brief(R"({"x":{"deep":[1,{"y":null}]},"prompt":"p","task_id":"t","tags":["gpu"]})");
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_EQ(c->tags, std::vector<std::string>{"gpu"});
}

TEST(RecordText, RefusalsNameTheFaultAndItsPosition) {
    const struct {
        const char* text;
        const char* message;
    } rows[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n ", "EOF while parsing a value at line 2 column 1"},
        {R"(["t"])", "invalid length 1, expected struct TaskBrief with 4 elements at line 1 column 5"},
        {R"(["t","p",[],[],1])", "trailing characters at line 1 column 16"},
        {R"({"task_id":"t"})", "missing field `prompt` at line 1 column 15"},
        {R"({"task_id":"t","task_id":"u"})", "duplicate field `task_id` at line 1 column 24"},
        {R"({"task_id":"t","prompt":"p"} x)", "trailing characters at line 1 column 30"},
        {"null", "invalid type: null, expected struct TaskBrief at line 1 column 4"},
        {R"("ab")", "invalid type: string \"ab\", expected struct TaskBrief at line 1 column 4"},
        {R"({"task_id":5,"prompt":"p"})", "invalid type: integer `5`, expected a string at line 1 column 12"},
        {R"({"task_id":"t","prompt":"p","tags":"x"})",
         "invalid type: string \"x\", expected a sequence at line 1 column 38"},
        {"{\"task_id\":\"t\",\n\"prompt\":", "EOF while parsing a value at line 2 column 9"},
        {R"({"task_id" "t"})", "expected `:` at line 1 column 12"},
        {R"({"task_id":"t",)", "EOF while parsing a value at line 1 column 15"},
    };
    for (const auto& row : rows) {
        auto r = read_brief(row.text);
        ASSERT_FALSE(r) << row.text;
        EXPECT_EQ(r.error().message, row.message) << row.text;
    }
}

TEST(RecordText, UnsignedFieldsRefuseWhatDoesNotFit) {
    const struct {
        const char* text;
        const char* message;
    } rows[] = {
        {R"({"generation":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 16"},
        {R"({"generation":1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 17"},
        {R"({"generation":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 24"},
        {R"({"generation":true})", "invalid type: boolean `true`, expected u32 at line 1 column 18"},
        {R"({"generation":null})", "invalid type: null, expected u32 at line 1 column 18"},
    };
    for (const auto& row : rows) {
        auto r = read_generation(row.text);
        ASSERT_FALSE(r) << row.text;
        EXPECT_EQ(r.error().message, row.message) << row.text;
    }
    auto top = read_generation(R"({"generation":4294967295})");
    ASSERT_TRUE(top);
    EXPECT_EQ(*top, 4294967295u);
}

TEST(RecordText, NestingStopsPast128Levels) {
    // The record itself is one level: 127 more in a skipped value make 128, which reads.
    auto nested = [](std::size_t levels) {
        return R"({"task_id":"t","prompt":"p","x":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
    };
    EXPECT_TRUE(read_brief(nested(127)));
    const std::string deep = nested(128);
    auto r = read_brief(deep);
    ASSERT_FALSE(r);
    // The 129th bracket is the last byte read.
    EXPECT_EQ(r.error().message, fmt::format("recursion limit exceeded at line 1 column {}", 32 + 128));
}

TEST(RecordText, TrailingTextAfterAValue) {
    TextReader rd("null x");
    auto n = rd.take_null();
    ASSERT_TRUE(n && *n);
    auto f = rd.finish();
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message, "trailing characters at line 1 column 6");
}

// The document the pretty writer writes for `pins` entries (cap_id, state).
std::string pretty_pins(const std::vector<std::pair<std::string, std::string>>& pins) {
    PrettyWriter w;
    w.begin_object();
    w.key("pins");
    w.begin_array();
    for (const auto& [cap, state] : pins) {
        w.begin_object();
        w.key("cap_id");
        w.string(cap);
        w.key("state");
        w.string(state);
        w.end_object();
    }
    w.end_array();
    w.key("n");
    w.u64(18446744073709551615ull);
    w.key("none");
    w.null();
    w.key("flag");
    w.boolean(false);
    w.key("empty");
    w.begin_object();
    w.end_object();
    w.end_object();
    return w.take();
}

TEST(RecordText, PrettyWriterMatchesPythonJsonDumps) {
    PrettyWriter empty;
    empty.begin_object();
    empty.key("pins");
    empty.begin_array();
    empty.end_array();
    empty.end_object();
    EXPECT_EQ(empty.take(), "{\n  \"pins\": []\n}");

    const std::vector<std::pair<std::string, std::string>> pins = {{"Acme/ünï \"q\" \\ \t\x01\x7f", "approved"},
                                                                   {"b/c", "pending"}};
    const std::string ours = pretty_pins(pins);

    test::TempDir dir;
    const auto script = dir.path / "dump.py";
    const auto out = dir.path / "out.json";
    {
        std::ofstream py(script);
        py << "import json, sys\n"
              "pins = [{'cap_id': 'Acme/\\u00fcn\\u00ef \"q\" \\\\ \\t\\x01\\x7f', 'state': 'approved'},"
              " {'cap_id': 'b/c', 'state': 'pending'}]\n"
              "doc = {'pins': pins, 'n': 18446744073709551615, 'none': None, 'flag': False, 'empty': {}}\n"
              "open(sys.argv[1], 'w', encoding='utf-8').write(json.dumps(doc, indent=2, ensure_ascii=False))\n";
    }
    const std::string cmd = std::string(QEL_PYTHON) + " " + script.string() + " " + out.string();
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream in(out, std::ios::binary);
    const std::string theirs((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(ours, theirs);
}

TEST(Base64Url, EncodesUnpaddedAndDecodesStrictly) {
    const std::vector<uint8_t> bytes = {0xfb, 0xff, 0xbf, 0x00, 0x3e};
    const std::string text = base64url_encode(bytes);
    EXPECT_EQ(text, "-_-_AD4");
    auto back = base64url_decode(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, bytes);
    EXPECT_EQ(base64url_encode(std::vector<uint8_t>{}), "");
    EXPECT_EQ(base64url_decode("")->size(), 0u);
    EXPECT_EQ(base64url_encode(std::vector<uint8_t>{'a'}), "YQ");
    EXPECT_EQ(base64url_encode(std::vector<uint8_t>{'a', 'b'}), "YWI");

    const struct {
        const char* text;
        const char* message;
    } rows[] = {
        {"YQ==", "Invalid symbol 61, offset 2."},
        {"+/8", "Invalid symbol 43, offset 0."},
        {"YWJjZ", "Invalid input length: 5"},
        {"YR", "Invalid last symbol 82 ('R'), offset 1, decodes to 17."},
        {"YWJ", "Invalid last symbol 74 ('J'), offset 2, decodes to 9."},
        {"YQ\n", "Invalid symbol 10, offset 2."},
    };
    for (const auto& row : rows) {
        auto r = base64url_decode(row.text);
        ASSERT_FALSE(r) << row.text;
        EXPECT_EQ(r.error().message, row.message) << row.text;
    }
}

}  // namespace text_tests
}  // namespace qel::json_record
