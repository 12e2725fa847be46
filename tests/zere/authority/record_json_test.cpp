// The authority directory's record reader: a record in both forms, a list of records, and every
// refusal word for word with the line and column it reports.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "zere/authority/record_json.hpp"

namespace qel::zere::authority {
namespace {

struct Entry {
    std::string name;
    uint32_t count = 0;
    friend bool operator==(const Entry&, const Entry&) = default;
};

struct Book {
    uint64_t version = 0;
    std::vector<Entry> entries;
    friend bool operator==(const Book&, const Book&) = default;
};

// The pattern of the directory's readers: object form with unknown, repeated and missing fields
// refused where the reader stands, or the array form of every field in order.
Result<Entry, TextError> read_entry(RecordJson& rd) {
    static constexpr const char* names[] = {"name", "count"};
    auto open = rd.begin_record("struct Entry");
    if (!open) return std::unexpected(open.error());
    Entry e;
    auto field = [&](int i) -> Result<void, TextError> {
        if (i == 0) {
            auto v = rd.read_string();
            if (!v) return std::unexpected(v.error());
            e.name = *v;
        } else {
            auto v = rd.read_unsigned("u32", UINT32_MAX);
            if (!v) return std::unexpected(v.error());
            e.count = static_cast<uint32_t>(*v);
        }
        return {};
    };
    if (*open == '[') {
        for (int i = 0; i < 2; ++i) {
            auto more = rd.next_element();
            if (!more) return std::unexpected(more.error());
            if (!*more)
                return std::unexpected(
                    rd.error_here(fmt::format("invalid length {}, expected struct Entry with 2 elements", i)));
            if (auto r = field(i); !r) return std::unexpected(r.error());
        }
        if (auto r = rd.end_array(); !r) return std::unexpected(r.error());
        return e;
    }
    bool seen[2] = {false, false};
    for (;;) {
        auto key = rd.next_key();
        if (!key) return std::unexpected(key.error());
        if (!*key) break;
        const int i = **key == "name" ? 0 : **key == "count" ? 1 : -1;
        if (i < 0)
            return std::unexpected(rd.error_here(fmt::format("unknown field `{}`, expected `name` or `count`", **key)));
        if (seen[i]) return std::unexpected(rd.error_here(fmt::format("duplicate field `{}`", names[i])));
        seen[i] = true;
        if (auto r = field(i); !r) return std::unexpected(r.error());
    }
    for (int k = 0; k < 2; ++k)
        if (!seen[k]) return std::unexpected(rd.error_here(fmt::format("missing field `{}`", names[k])));
    return e;
}

Result<Book, TextError> read_book(std::string_view text) {
    RecordJson rd(text);
    auto open = rd.begin_record("struct Book");
    if (!open) return std::unexpected(open.error());
    Book b;
    auto field = [&](int i) -> Result<void, TextError> {
        if (i == 0) {
            auto v = rd.read_unsigned("u64", UINT64_MAX);
            if (!v) return std::unexpected(v.error());
            b.version = *v;
            return {};
        }
        if (auto r = rd.begin_list(); !r) return std::unexpected(r.error());
        for (;;) {
            auto more = rd.next_element();
            if (!more) return std::unexpected(more.error());
            if (!*more) return {};
            auto e = read_entry(rd);
            if (!e) return std::unexpected(e.error());
            b.entries.push_back(std::move(*e));
        }
    };
    if (*open == '[') {
        for (int i = 0; i < 2; ++i) {
            auto more = rd.next_element();
            if (!more) return std::unexpected(more.error());
            if (!*more)
                return std::unexpected(
                    rd.error_here(fmt::format("invalid length {}, expected struct Book with 2 elements", i)));
            if (auto r = field(i); !r) return std::unexpected(r.error());
        }
        if (auto r = rd.end_array(); !r) return std::unexpected(r.error());
    } else {
        static constexpr const char* names[] = {"version", "entries"};
        bool seen[2] = {false, false};
        for (;;) {
            auto key = rd.next_key();
            if (!key) return std::unexpected(key.error());
            if (!*key) break;
            const int i = **key == "version" ? 0 : **key == "entries" ? 1 : -1;
            if (i < 0)
                return std::unexpected(
                    rd.error_here(fmt::format("unknown field `{}`, expected `version` or `entries`", **key)));
            if (seen[i]) return std::unexpected(rd.error_here(fmt::format("duplicate field `{}`", names[i])));
            seen[i] = true;
            if (auto r = field(i); !r) return std::unexpected(r.error());
        }
        for (int k = 0; k < 2; ++k)
            if (!seen[k]) return std::unexpected(rd.error_here(fmt::format("missing field `{}`", names[k])));
    }
    if (auto r = rd.finish(); !r) return std::unexpected(r.error());
    return b;
}

TEST(RecordJson, ReadsBothForms) {
    const Book want{7, {{"a\"\u00e9\\/\b\f\n\r\t", 1}, {"\xf0\x9f\x98\x80", 4294967295u}}};
    for (const char* text : {
             R"({"version":7,"entries":[{"name":"a\"\u00e9\\\/\b\f\n\r\t","count":1},["\ud83d\ude00",4294967295]]})",
             " [ 7 , [ [\"a\\\"\xc3\xa9\\\\/\\b\\f\\n\\r\\t\" , 1 ] , "
             "{\"count\":4294967295,\"name\":\"\xf0\x9f\x98\x80\"} ] ] \n",
         }) {
        SCOPED_TRACE(text);
        auto b = read_book(text);
        ASSERT_TRUE(b.has_value()) << b.error().message;
        EXPECT_EQ(*b, want);
    }
    // Bytes outside UTF-8 are taken as they are.
    auto raw = read_book("{\"version\":0,\"entries\":[[\"\xff\",0]]}");
    ASSERT_TRUE(raw.has_value()) << raw.error().message;
    EXPECT_EQ(raw->entries[0].name, "\xff");
}

// Every refusal, word for word with its place: one case per message (the scanner's faults and the
// reader's own), taken from truncated and mutated records.
TEST(RecordJson, RefusalsExactly) {
    struct Case {
        std::string text;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"[7,\n", "EOF while parsing a value at line 2 column 0"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"{\"version\":7,\"entries\":[{\"name\":\"a\\\"\\u00e9\\\\\\/\\b\",\"count\":1},[\"\\ud83d\\ude00\",42]]\n",
         "EOF while parsing an object at line 2 column 0"},
        {"{\"", "EOF while parsing a string at line 1 column 2"},
        {"[7,\n[[\"", "EOF while parsing a string at line 2 column 3"},
        {"{\"version\":7,\"entries\":[", "EOF while parsing a list at line 1 column 24"},
        {"[7,\n[", "EOF while parsing a list at line 2 column 1"},
        {"{\"version\":7,\"entries\":[{\"name\":\"a\\\"\\u", "invalid escape at line 1 column 38"},
        {"{\"version\":7,\"entries\":[{\"name\":\"a\\\n\\u00e9\\\\\\/\\b\",\"count\":1},[\"\\ud83d\\ude00\",42]]}",
         "invalid escape at line 2 column 0"},
        {"{\"version\":7,\"entries\":[{\"name\":\"a\\\"\\u00e9\\\\\\/\\b\",\"count\":1},[\"\\ud83d",
         "lone leading surrogate in hex escape at line 1 column 69"},
        {"{\"version\":7,\"entries\":[{\"name\":\"a\\\"\\u00e9\\\\\\/\\b\",\"count\":1},[\"\\ud83d\nude00\",42]]}",
         "lone leading surrogate in hex escape at line 1 column 69"},
        {"{\"version\":7,\"entries\":[{\"name\":\"a\\\"\\u00e9\\\\\\/\\b\",\"count\":1},[\"\\ud83d\\u",
         "invalid unicode code point at line 1 column 71"},
        {"{\"version\":7,\"entries\":[{\"name\":\"a\\\"\\u00e9\\\\\\/\\b\",\"count\":1},[\"\\ud83d\\u\ne00\",42]]}",
         "invalid unicode code point at line 2 column 0"},
        {"\"\"version\":7,\"entries\":[{\"name\":\"a\\\"\\u00e9\\\\\\/\\b\",\"count\":1},[\"\\ud83d\\ude00\",42]]}",
         "invalid type: string \"\", expected struct Book at line 1 column 2"},
        {"\n\"version\":7,\"entries\":[{\"name\":\"a\\\"\\u00e9\\\\\\/\\b\",\"count\":1},[\"\\ud83d\\ude00\",42]]}",
         "invalid type: string \"version\", expected struct Book at line 2 column 9"},
        {"\\\"version\":7,\"entries\":[{\"name\":\"a\\\"\\u00e9\\\\\\/\\b\",\"count\":1},[\"\\ud83d\\ude00\",42]]}",
         "expected value at line 1 column 1"},
        {"{\"version\":\n,\"entries\":[{\"name\":\"a\\\"\\u00e9\\\\\\/\\b\",\"count\":1},[\"\\ud83d\\ude00\",42]]}",
         "expected value at line 2 column 1"},
        {"{{\"version\":7,\"entries\":[{\"name\":\"a\\\"\\u00e9\\\\\\/\\b\",\"count\":1},[\"\\ud83d\\ude00\",42]]}",
         "key must be a string at line 1 column 2"},
        {"{\nversion\":7,\"entries\":[{\"name\":\"a\\\"\\u00e9\\\\\\/\\b\",\"count\":1},[\"\\ud83d\\ude00\",42]]}",
         "key must be a string at line 2 column 1"},
        {"[\"version\":7,\"entries\":[{\"name\":\"a\\\"\\u00e9\\\\\\/\\b\",\"count\":1},[\"\\ud83d\\ude00\",42]]}",
         "invalid type: string \"version\", expected u64 at line 1 column 10"},
        {"[{\"version\":7,\"entries\":[{\"name\":\"a\\\"\\u00e9\\\\\\/\\b\",\"count\":1},[\"\\ud83d\\ude00\",42]]}",
         "invalid type: map, expected u64 at line 1 column 1"},
        {"[{,\n[[\"x\",0],{\"count\":12,\n\"name\":\"\\u12ab\"}]]",
         "invalid type: map, expected u64 at line 1 column 1"},
        {"0\"version\":7,\"entries\":[{\"name\":\"a\\\"\\u00e9\\\\\\/\\b\",\"count\":1},[\"\\ud83d\\ude00\",42]]}",
         "invalid type: integer `0`, expected struct Book at line 1 column 1"},
        {"07,\n[[\"x\",0],{\"count\":12,\n\"name\":\"\\u12ab\"}]]",
         "invalid type: integer `07`, expected struct Book at line 1 column 2"},
        {".\"version\":7,\"entries\":[{\"name\":\"a\\\"\\u00e9\\\\\\/\\b\",\"count\":1},[\"\\ud83d\\ude00\",42]]}",
         "invalid type: floating point `0`, expected struct Book at line 1 column 1"},
        {".7,\n[[\"x\",0],{\"count\":12,\n\"name\":\"\\u12ab\"}]]",
         "invalid type: floating point `0.7`, expected struct Book at line 1 column 2"},
        {"{\"\"version\":7,\"entries\":[{\"name\":\"a\\\"\\u00e9\\\\\\/\\b\",\"count\":1},[\"\\ud83d\\ude00\",42]]}",
         "unknown field ``, expected `version` or `entries` at line 1 column 3"},
        {"[7,\n[{\"x\",0],{\"count\":12,\n\"name\":\"\\u12ab\"}]]",
         "unknown field `x`, expected `name` or `count` at line 2 column 5"},
        {"{}version\":7,\"entries\":[{\"name\":\"a\\\"\\u00e9\\\\\\/\\b\",\"count\":1},[\"\\ud83d\\ude00\",42]]}",
         "missing field `version` at line 1 column 2"},
        {"[7,\n[[\"x\",0],{}count\":12,\n\"name\":\"\\u12ab\"}]]", "missing field `name` at line 2 column 11"},
        {"{\"\nersion\":7,\"entries\":[{\"name\":\"a\\\"\\u00e9\\\\\\/\\b\",\"count\":1},[\"\\ud83d\\ude00\",42]]}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"{\"\nversion\":7,\"entries\":[{\"name\":\"a\\\"\\u00e9\\\\\\/\\b\",\"count\":1},[\"\\ud83d\\ude00\",42]]}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"{\"version\"\":7,\"entries\":[{\"name\":\"a\\\"\\u00e9\\\\\\/\\b\",\"count\":1},[\"\\ud83d\\ude00\",42]]}",
         "expected `:` at line 1 column 11"},
        {"{\"version\"\n7,\"entries\":[{\"name\":\"a\\\"\\u00e9\\\\\\/\\b\",\"count\":1},[\"\\ud83d\\ude00\",42]]}",
         "expected `:` at line 2 column 1"},
        {"{\"version\":[,\"entries\":[{\"name\":\"a\\\"\\u00e9\\\\\\/\\b\",\"count\":1},[\"\\ud83d\\ude00\",42]]}",
         "invalid type: sequence, expected u64 at line 1 column 11"},
        {"[[7,\n[[\"x\",0],{\"count\":12,\n\"name\":\"\\u12ab\"}]]",
         "invalid type: sequence, expected u64 at line 1 column 1"},
        {"{\"version\":07,\"entries\":[{\"name\":\"a\\\"\\u00e9\\\\\\/\\b\",\"count\":1},[\"\\ud83d\\ude00\",42]]}",
         "invalid number at line 1 column 13"},
        {"[07,\n[[\"x\",0],{\"count\":12,\n\"name\":\"\\u12ab\"}]]", "invalid number at line 1 column 3"},
        {"{\"version\":-7,\"entries\":[{\"name\":\"a\\\"\\u00e9\\\\\\/\\b\",\"count\":1},[\"\\ud83d\\ude00\",42]]}",
         "invalid value: integer `-7`, expected u64 at line 1 column 13"},
        {"[-7,\n[[\"x\",0],{\"count\":12,\n\"name\":\"\\u12ab\"}]]",
         "invalid value: integer `-7`, expected u64 at line 1 column 3"},
        {"{\"version\":.,\"entries\":[{\"name\":\"a\\\"\\u00e9\\\\\\/\\b\",\"count\":1},[\"\\ud83d\\ude00\",42]]}",
         "invalid type: floating point `0`, expected u64 at line 1 column 12"},
        {"[.,\n[[\"x\",0],{\"count\":12,\n\"name\":\"\\u12ab\"}]]",
         "invalid type: floating point `0`, expected u64 at line 1 column 2"},
        {"{\"version\":+,\"entries\":[{\"name\":\"a\\\"\\u00e9\\\\\\/\\b\",\"count\":1},[\"\\ud83d\\ude00\",42]]}",
         "invalid type: integer `+`, expected u64 at line 1 column 12"},
        {"[+,\n[[\"x\",0],{\"count\":12,\n\"name\":\"\\u12ab\"}]]",
         "invalid type: integer `+`, expected u64 at line 1 column 2"},
        {"{\"version\":7\"\"entries\":[{\"name\":\"a\\\"\\u00e9\\\\\\/\\b\",\"count\":1},[\"\\ud83d\\ude00\",42]]}",
         "expected `,` or `}` at line 1 column 13"},
        {"{\"version\":7\n\"entries\":[{\"name\":\"a\\\"\\u00e9\\\\\\/\\b\",\"count\":1},[\"\\ud83d\\ude00\",42]]}",
         "expected `,` or `}` at line 2 column 1"},
        {"{\"version\":7,}entries\":[{\"name\":\"a\\\"\\u00e9\\\\\\/\\b\",\"count\":1},[\"\\ud83d\\ude00\",42]]}",
         "trailing comma at line 1 column 14"},
        {"[7,][[\"x\",0],{\"count\":12,\n\"name\":\"\\u12ab\"}]]", "trailing comma at line 1 column 4"},
        {"{\"version\":7,\"entries\":\"{\"name\":\"a\\\"\\u00e9\\\\\\/\\b\",\"count\":1},[\"\\ud83d\\ude00\",42]]}",
         "invalid type: string \"{\", expected a sequence at line 1 column 26"},
        {"[7,\"[[\"x\",0],{\"count\":12,\n\"name\":\"\\u12ab\"}]]",
         "invalid type: string \"[[\", expected a sequence at line 1 column 7"},
        {"{\"version\":7,\"entries\":{{\"name\":\"a\\\"\\u00e9\\\\\\/\\b\",\"count\":1},[\"\\ud83d\\ude00\",42]]}",
         "invalid type: map, expected a sequence at line 1 column 24"},
        {"{\"version\":7,\"entries\":\n{\"name\":\"a\\\"\\u00e9\\\\\\/\\b\",\"count\":1},[\"\\ud83d\\ude00\",42]]}",
         "invalid type: map, expected a sequence at line 2 column 1"},
        {"{\"version\":7,\"entries\":[[{\"name\":\"a\\\"\\u00e9\\\\\\/\\b\",\"count\":1},[\"\\ud83d\\ude00\",42]]}",
         "invalid type: map, expected a string at line 1 column 25"},
        {"[7,\n[[{x\",0],{\"count\":12,\n\"name\":\"\\u12ab\"}]]",
         "invalid type: map, expected a string at line 2 column 2"},
        {"{\"version\":7,\"entries\":0{\"name\":\"a\\\"\\u00e9\\\\\\/\\b\",\"count\":1},[\"\\ud83d\\ude00\",42]]}",
         "invalid type: integer `0`, expected a sequence at line 1 column 24"},
        {"[7,0[[\"x\",0],{\"count\":12,\n\"name\":\"\\u12ab\"}]]",
         "invalid type: integer `0`, expected a sequence at line 1 column 4"},
        {"{\"version\":7,\"entries\":.{\"name\":\"a\\\"\\u00e9\\\\\\/\\b\",\"count\":1},[\"\\ud83d\\ude00\",42]]}",
         "invalid type: floating point `0`, expected a sequence at line 1 column 24"},
        {"[7,.[[\"x\",0],{\"count\":12,\n\"name\":\"\\u12ab\"}]]",
         "invalid type: floating point `0`, expected a sequence at line 1 column 4"},
        {"{\"version\":7,\"entries\":[\"\"name\":\"a\\\"\\u00e9\\\\\\/\\b\",\"count\":1},[\"\\ud83d\\ude00\",42]]}",
         "invalid type: string \"\", expected struct Entry at line 1 column 26"},
        {"{\"version\":7,\"entries\":[\n\"name\":\"a\\\"\\u00e9\\\\\\/\\b\",\"count\":1},[\"\\ud83d\\ude00\",42]]}",
         "invalid type: string \"name\", expected struct Entry at line 2 column 6"},
        {"{\"version\":7,\"entries\":[0\"name\":\"a\\\"\\u00e9\\\\\\/\\b\",\"count\":1},[\"\\ud83d\\ude00\",42]]}",
         "invalid type: integer `0`, expected struct Entry at line 1 column 25"},
        {"[7,\n[0\"x\",0],{\"count\":12,\n\"name\":\"\\u12ab\"}]]",
         "invalid type: integer `0`, expected struct Entry at line 2 column 2"},
        {"{\"version\":7,\"entries\":[.\"name\":\"a\\\"\\u00e9\\\\\\/\\b\",\"count\":1},[\"\\ud83d\\ude00\",42]]}",
         "invalid type: floating point `0`, expected struct Entry at line 1 column 25"},
        {"[7,\n[.\"x\",0],{\"count\":12,\n\"name\":\"\\u12ab\"}]]",
         "invalid type: floating point `0`, expected struct Entry at line 2 column 2"},
        {"{\"version\":7,\"entries\":[{\"name\":[a\\\"\\u00e9\\\\\\/\\b\",\"count\":1},[\"\\ud83d\\ude00\",42]]}",
         "invalid type: sequence, expected a string at line 1 column 32"},
        {"[7,[[[\"x\",0],{\"count\":12,\n\"name\":\"\\u12ab\"}]]",
         "invalid type: sequence, expected a string at line 1 column 5"},
        {"{\"version\":7,\"entries\":[{\"name\":0a\\\"\\u00e9\\\\\\/\\b\",\"count\":1},[\"\\ud83d\\ude00\",42]]}",
         "invalid type: integer `0`, expected a string at line 1 column 33"},
        {"[7,\n[[0x\",0],{\"count\":12,\n\"name\":\"\\u12ab\"}]]",
         "invalid type: integer `0`, expected a string at line 2 column 3"},
        {"{\"version\":7,\"entries\":[{\"name\":.a\\\"\\u00e9\\\\\\/\\b\",\"count\":1},[\"\\ud83d\\ude00\",42]]}",
         "invalid type: floating point `0`, expected a string at line 1 column 33"},
        {"[7,\n[[.x\",0],{\"count\":12,\n\"name\":\"\\u12ab\"}]]",
         "invalid type: floating point `0`, expected a string at line 2 column 3"},
        {"{\"version\":7,\"entries\":[{\"name\":\"a\\\"\\u00e9\\\\\\/\\b\",\"count\":\"},[\"\\ud83d\\ude00\",42]]}",
         "invalid type: string \"},[\", expected u32 at line 1 column 63"},
        {"[7,\n[[\"x\",\"],{\"count\":12,\n\"name\":\"\\u12ab\"}]]",
         "invalid type: string \"],{\", expected u32 at line 2 column 11"},
        {"{\"version\":7,\"entries\":[{\"name\":\"a\\\"\\u00e9\\\\\\/\\b\",\"count\":{},[\"\\ud83d\\ude00\",42]]}",
         "invalid type: map, expected u32 at line 1 column 58"},
        {"[7,\n[[\"x\",{],{\"count\":12,\n\"name\":\"\\u12ab\"}]]",
         "invalid type: map, expected u32 at line 2 column 6"},
        {"{\"version\":7,\"entries\":[{\"name\":\"a\\\"\\u00e9\\\\\\/\\b\",\"count\":[},[\"\\ud83d\\ude00\",42]]}",
         "invalid type: sequence, expected u32 at line 1 column 58"},
        {"[7,\n[[\"x\",[],{\"count\":12,\n\"name\":\"\\u12ab\"}]]",
         "invalid type: sequence, expected u32 at line 2 column 6"},
        {"{\"version\":7,\"entries\":[{\"name\":\"a\\\"\\u00e9\\\\\\/\\b\",\"count\":-1},[\"\\ud83d\\ude00\",42]]}",
         "invalid value: integer `-1`, expected u32 at line 1 column 60"},
        {"[7,\n[[\"x\",-0],{\"count\":12,\n\"name\":\"\\u12ab\"}]]",
         "invalid value: integer `-0`, expected u32 at line 2 column 8"},
        {"{\"version\":7,\"entries\":[{\"name\":\"a\\\"\\u00e9\\\\\\/\\b\",\"count\":.},[\"\\ud83d\\ude00\",42]]}",
         "invalid type: floating point `0`, expected u32 at line 1 column 59"},
        {"[7,\n[[\"x\",.],{\"count\":12,\n\"name\":\"\\u12ab\"}]]",
         "invalid type: floating point `0`, expected u32 at line 2 column 7"},
        {"{\"version\":7,\"entries\":[{\"name\":\"a\\\"\\u00e9\\\\\\/\\b\",\"count\":+},[\"\\ud83d\\ude00\",42]]}",
         "invalid type: integer `+`, expected u32 at line 1 column 59"},
        {"[7,\n[[\"x\",+],{\"count\":12,\n\"name\":\"\\u12ab\"}]]",
         "invalid type: integer `+`, expected u32 at line 2 column 7"},
        {"{\"version\":7,\"entries\":[{\"name\":\"a\\\"\\u00e9\\\\\\/\\b\",\"count\":1},[]\\ud83d\\ude00\",42]]}",
         "invalid length 0, expected struct Entry with 2 elements at line 1 column 63"},
        {"[7,\n[[]x\",0],{\"count\":12,\n\"name\":\"\\u12ab\"}]]",
         "invalid length 0, expected struct Entry with 2 elements at line 2 column 3"},
        {"{\"version\":7,\"entries\":[{\"name\":\"a\\\"\\u00e9\\\\\\/\\b\",\"count\":1},[\"\\ud83d\\ude00\"]42]]}",
         "invalid length 1, expected struct Entry with 2 elements at line 1 column 77"},
        {"[7,\n[[\"x\"]0],{\"count\":12,\n\"name\":\"\\u12ab\"}]]",
         "invalid length 1, expected struct Entry with 2 elements at line 2 column 6"},
        {"{\"version\":7,\"entries\":[{\"name\":\"a\\\"\\u00e9\\\\\\/\\b\",\"count\":1},[\"\\ud83d\\ude00\",\"2]]}",
         "invalid type: string, expected u32 at line 1 column 82"},
        {"[7,\n[[\"x\",0],{\"count\":\"2,\n\"name\":\"\\u12ab\"}]]",
         "invalid type: string, expected u32 at line 3 column 0"},
        {"{\"version\":7,\"entries\":[{\"name\":\"a\\\"\\u00e9\\\\\\/\\b\",\"count\":1},[\"\\ud83d\\ude00\",4\"]]}",
         "trailing characters at line 1 column 79"},
        {"{\"version\":7,\"entries\":[{\"name\":\"a\\\"\\u00e9\\\\\\/\\b\",\"count\":1},[\"\\ud83d\\ude00\",4\n2]]}",
         "trailing characters at line 2 column 1"},
        {"\"7,\n[[\"x\",0],{\"count\":12,\n\"name\":\"\\u12ab\"}]]",
         "invalid type: string, expected struct Book at line 2 column 0"},
        {"\"[7,\n[[\"x\",0],{\"count\":12,\n\"name\":\"\\u12ab\"}]]",
         "invalid type: string, expected struct Book at line 2 column 0"},
        {"[\",\n[[\"x\",0],{\"count\":12,\n\"name\":\"\\u12ab\"}]]",
         "invalid type: string, expected u64 at line 2 column 0"},
        {"[\"7,\n[[\"x\",0],{\"count\":12,\n\"name\":\"\\u12ab\"}]]",
         "invalid type: string, expected u64 at line 2 column 0"},
        {"[],\n[[\"x\",0],{\"count\":12,\n\"name\":\"\\u12ab\"}]]",
         "invalid length 0, expected struct Book with 2 elements at line 1 column 2"},
        {"[]7,\n[[\"x\",0],{\"count\":12,\n\"name\":\"\\u12ab\"}]]",
         "invalid length 0, expected struct Book with 2 elements at line 1 column 2"},
        {"[7]\n[[\"x\",0],{\"count\":12,\n\"name\":\"\\u12ab\"}]]",
         "invalid length 1, expected struct Book with 2 elements at line 1 column 3"},
        {"[7],\n[[\"x\",0],{\"count\":12,\n\"name\":\"\\u12ab\"}]]",
         "invalid length 1, expected struct Book with 2 elements at line 1 column 3"},
        {"[7,\"\n[[\"x\",0],{\"count\":12,\n\"name\":\"\\u12ab\"}]]",
         "invalid type: string, expected a sequence at line 2 column 0"},
        {"{\"version\":null,\"entries\":[]}", "invalid type: null, expected u64 at line 1 column 15"},
        {"{\"version\":0,\"entries\":[[\"x\",null]]}", "invalid type: null, expected u32 at line 1 column 33"},
        {"{\"version\":0,\"entries\":[[null,1]]}", "invalid type: null, expected a string at line 1 column 29"},
        {"{\"version\":0,\"entries\":[null]}", "invalid type: null, expected struct Entry at line 1 column 28"},
        {"{\"version\":0,\"entries\":null}", "invalid type: null, expected a sequence at line 1 column 27"},
        {"null", "invalid type: null, expected struct Book at line 1 column 4"},
        {"{\"version\":true,\"entries\":[]}", "invalid type: boolean `true`, expected u64 at line 1 column 15"},
        {"{\"version\":0,\"entries\":[[\"x\",true]]}",
         "invalid type: boolean `true`, expected u32 at line 1 column 33"},
        {"{\"version\":0,\"entries\":[[true,1]]}",
         "invalid type: boolean `true`, expected a string at line 1 column 29"},
        {"{\"version\":0,\"entries\":[true]}",
         "invalid type: boolean `true`, expected struct Entry at line 1 column 28"},
        {"{\"version\":0,\"entries\":true}", "invalid type: boolean `true`, expected a sequence at line 1 column 27"},
        {"true", "invalid type: boolean `true`, expected struct Book at line 1 column 4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto b = read_book(c.text);
        ASSERT_FALSE(b.has_value());
        EXPECT_EQ(b.error().message, c.message);
    }
}

}  // namespace
}  // namespace qel::zere::authority
