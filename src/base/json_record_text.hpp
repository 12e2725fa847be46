#pragma once
// The text mode of the record reader, for the records the application layer stores in files and sends
// to peers (device registry, revocation store, pin store, task records), and its pretty writer.
//
// The reader pulls a record straight from the text (no document in between) and words every refusal
// as a stable text followed by " at line L column C": L is 1-based, C the 1-based byte column of the
// last byte read (line 1 column 0 when nothing was read). The texts:
//   missing field `x`           duplicate field `x`          trailing characters
//   invalid length N, expected <what>                        EOF while parsing a value | an object |
//   invalid type: <found>, expected <what>                   a list | a string
//   invalid value: integer `-1`, expected u64                recursion limit exceeded
//   unknown variant `v`, expected one of `a`, `b`            expected value | expected `:` | ...
// <found> is `string "s"`, `integer `5``, `floating point `1.5``, `boolean `true``, `null`, `sequence`
// or `map`. Records are objects (keys in any order, each at most once, unknown keys skipped whatever
// their value) or arrays of their field values in declaration order. Nesting is limited to 128 levels,
// skipped values included. White space around the document is allowed, anything else after it is not.
//
// The pretty writer puts every member and element on a line of its own, two spaces deeper than the
// line that opened its container, one space after each colon, an empty container as [] or {} on its
// key's line, and no newline after the last bracket: byte for byte what Python's
// json.dumps(value, indent=2, ensure_ascii=False) writes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/json_scan.hpp"
#include "base/result.hpp"

namespace qel::json_record {

inline constexpr std::size_t kRecordMaxDepth = 128;

struct TextField;
struct TextRecord;

class TextReader {
public:
    explicit TextReader(std::string_view text);
    // A reader with its own nesting limit (at most kRecordMaxDepth) and UTF-8 check of strings, for the
    // documents that allow fewer levels or must refuse ill-formed UTF-8.
    TextReader(std::string_view text, std::size_t max_depth, json::Utf8Check utf8);

    enum class Form : uint8_t { Object, Array };

    // The start of a record: '{' or '['; anything else is "invalid type: X, expected <expecting>".
    Result<Form, TextError> begin_record(std::string_view expecting);
    // The start of a list: '['; anything else is "invalid type: X, expected a sequence".
    Result<void, TextError> begin_list();

    // Inside an object: the next key (its ':' is consumed with the value), or nullopt once '}' is read.
    Result<std::optional<std::string>, TextError> next_key();
    // Inside an array: true when another element follows, false once ']' is read.
    Result<bool, TextError> next_element();
    // After the last element a record's array form takes: ']' must follow ("trailing characters").
    Result<void, TextError> end_array();

    // A JSON integer in [0, max]; `type` ("u32", "u64") names it in refusals.
    Result<uint64_t, TextError> read_unsigned(std::string_view type, uint64_t max);
    Result<std::string, TextError> read_string();
    Result<bool, TextError> read_bool();
    // A list of strings.
    Result<std::vector<std::string>, TextError> read_strings();
    // Consumes a null when one stands next (true), else consumes nothing (false).
    Result<bool, TextError> take_null();
    // The kind of value that stands next, nothing consumed but the white space and separator before it;
    // "EOF while parsing a value" at the end. For readers that build a value of any kind in one pass.
    Result<json::Start, TextError> peek_start();
    // Any value, contents unused.
    Result<void, TextError> skip();
    // Any value, checked as skip() checks it; returns its text exactly as written (a view of the input).
    Result<std::string_view, TextError> raw_value();
    // The refusal of the value that stands next as being of the wrong type: "invalid type: X,
    // expected <expected>" placed where it ends.
    TextError wrong_type(std::string_view expected);

    // Only white space may remain.
    Result<void, TextError> finish();

    // Where reading stands, to read a stretch again (an internally tagged record looks ahead for its
    // tag). Only a mark taken outside the containers opened since may be reset to.
    struct Mark {
        json::Scanner::Mark scan;
        bool colon_pending;
    };
    Mark mark() const noexcept { return {s_.mark(), colon_pending_}; }
    void reset(Mark m) noexcept {
        s_.reset(m.scan);
        colon_pending_ = m.colon_pending;
    }

    // The refusals of read_record, placed at the current position.
    TextError duplicate_error(std::string_view field) const;
    TextError missing_error(std::string_view field) const;
    TextError invalid_length_error(std::size_t count, const TextRecord& shape) const;
    // "unknown field `key`, expected `a`" (two fields: "expected `a` or `b`", three or more: "expected
    // one of `a`, `b`, `c`"), for the records that refuse a key they do not declare.
    TextError unknown_field_error(std::string_view key, std::span<const TextField> fields) const;

    // `message` placed at the current position, or after `consumed` bytes.
    TextError error_here(std::string_view message) const;
    TextError error_at(std::string_view message, std::size_t consumed) const;
    std::size_t pos() const noexcept { return s_.pos(); }

private:
    Result<void, TextError> value_prefix();
    std::size_t string_fault_at(const json::ScanFault& f) const;
    TextError string_fault() const;
    TextError structure_fault(bool list_end) const;
    std::string describe_unexpected(std::size_t& end);
    std::string describe_number();

    std::string_view text_;
    json::Scanner s_;
    bool colon_pending_ = false;
};

// One field of a record: its key, and whether a record without it is refused.
struct TextField {
    std::string_view name;
    bool required = true;
};

// A record's shape for read_record: `expecting` names it in type refusals ("struct DeviceFile"),
// `array_expecting` in length refusals ("struct DeviceFile with 1 element").
struct TextRecord {
    std::string_view expecting;
    std::string_view array_expecting;
    std::span<const TextField> fields;
};

// A string member read into `out`; a null member of an optional one clears it.
inline Result<void, TextError> read_string_to(TextReader& rd, std::string& out) {
    auto s = rd.read_string();
    if (!s) return std::unexpected(s.error());
    out = std::move(*s);
    return {};
}

// A u64 member read into `out`.
inline Result<void, TextError> read_u64_to(TextReader& rd, uint64_t& out) {
    auto v = rd.read_unsigned("u64", UINT64_MAX);
    if (!v) return std::unexpected(v.error());
    out = *v;
    return {};
}

inline Result<void, TextError> read_optional_string_to(TextReader& rd, std::optional<std::string>& out) {
    auto null = rd.take_null();
    if (!null) return std::unexpected(null.error());
    if (*null) {
        out.reset();
        return {};
    }
    auto s = rd.read_string();
    if (!s) return std::unexpected(s.error());
    out = std::move(*s);
    return {};
}

// The members of an object whose '{' has been read: a key of `fields` to `read_field(i)` (twice is
// "duplicate field"), any other to `read_unknown(key)`, which reads its value; then a required field
// not seen is "missing field" (placed after the '}').
template <class ReadField, class ReadUnknown>
Result<void, TextError> read_members(TextReader& rd, std::span<const TextField> fields, ReadField&& read_field,
                                     ReadUnknown&& read_unknown) {
    constexpr std::size_t kMaxFields = 24;
    if (fields.size() > kMaxFields) return std::unexpected(rd.error_here("record declares too many fields"));
    bool seen[kMaxFields] = {};
    for (;;) {
        auto key = rd.next_key();
        if (!key) return std::unexpected(key.error());
        if (!*key) break;
        std::size_t i = 0;
        while (i < fields.size() && fields[i].name != **key) ++i;
        if (i == fields.size()) {
            if (auto r = read_unknown(std::move(**key)); !r) return std::unexpected(r.error());
            continue;
        }
        if (seen[i]) return std::unexpected(rd.duplicate_error(fields[i].name));
        seen[i] = true;
        if (auto r = read_field(i); !r) return std::unexpected(r.error());
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].required && !seen[i]) return std::unexpected(rd.missing_error(fields[i].name));
    }
    return {};
}

// Reads one record of `shape`, in object or array form; `read_field(i)` reads the value of field i
// that stands at the reader's position (a null included: the field decides what it means). A key not
// in the table goes to `read_unknown(key)`, which reads its value or refuses it. Object form: a key
// twice is "duplicate field", a required key missing "missing field" (placed after the closing
// brace). Array form: the values in field order; a missing required one is "invalid length <count>,
// expected <array_expecting>", a missing optional one keeps its default, one too many is "trailing
// characters".
template <class ReadField, class ReadUnknown>
Result<void, TextError> read_record(TextReader& rd, const TextRecord& shape, ReadField&& read_field,
                                    ReadUnknown&& read_unknown) {
    auto form = rd.begin_record(shape.expecting);
    if (!form) return std::unexpected(form.error());
    if (*form == TextReader::Form::Array) {
        for (std::size_t i = 0; i < shape.fields.size(); ++i) {
            auto more = rd.next_element();
            if (!more) return std::unexpected(more.error());
            if (!*more) {
                for (std::size_t k = i; k < shape.fields.size(); ++k) {
                    if (shape.fields[k].required) return std::unexpected(rd.invalid_length_error(i, shape));
                }
                return {};
            }
            if (auto r = read_field(i); !r) return std::unexpected(r.error());
        }
        return rd.end_array();
    }
    return read_members(rd, shape.fields, read_field, read_unknown);
}

// read_record with the keys not in the table skipped, whatever their value.
template <class ReadField>
Result<void, TextError> read_record(TextReader& rd, const TextRecord& shape, ReadField&& read_field) {
    return read_record(rd, shape, read_field, [&](std::string) { return rd.skip(); });
}

// Reads one record in object form only (an array is "invalid type: sequence, expected <expecting>",
// placed where it ends). `read_field(i)` reads the value of field i; a key not in `fields` goes to
// `read_unknown(key)`, which reads its value (the signed payment documents keep such members). A
// named key twice is "duplicate field", a required one missing "missing field" (after the '}').
template <class ReadField, class ReadUnknown>
Result<void, TextError> read_object_fields(TextReader& rd, std::string_view expecting,
                                           std::span<const TextField> fields, ReadField&& read_field,
                                           ReadUnknown&& read_unknown) {
    const auto at = rd.mark();
    auto form = rd.begin_record(expecting);
    if (!form) return std::unexpected(form.error());
    if (*form == TextReader::Form::Array) {
        rd.reset(at);
        return std::unexpected(rd.wrong_type(expecting));
    }
    return read_members(rd, fields, read_field, read_unknown);
}

// An object of any member names (a stored map), each value read by `read_value(name)` at the reader's
// position; an array is refused as "invalid type: sequence, expected a map".
template <class ReadValue>
Result<void, TextError> read_map(TextReader& rd, ReadValue&& read_value) {
    const auto at = rd.mark();
    auto form = rd.begin_record("a map");
    if (!form) return std::unexpected(form.error());
    if (*form == TextReader::Form::Array) {
        rd.reset(at);
        return std::unexpected(rd.wrong_type("a map"));
    }
    for (;;) {
        auto key = rd.next_key();
        if (!key) return std::unexpected(key.error());
        if (!*key) return {};
        if (auto r = read_value(std::move(**key)); !r) return std::unexpected(r.error());
    }
}

// A unit variant of the enum `expecting` names ("enum PinState"): its name as a string, or an object
// whose one member is its name, valued null. `variant_named(name)` gives the value of a name or the
// refusal of an unknown one.
template <class VariantNamed>
auto read_unit_variant(TextReader& rd, std::string_view expecting, VariantNamed&& variant_named)
    -> decltype(variant_named(std::string())) {
    const auto at = rd.mark();
    auto name = rd.read_string();
    if (name) return variant_named(*name);
    rd.reset(at);
    auto form = rd.begin_record(expecting);
    if (!form) return std::unexpected(form.error());
    if (*form == TextReader::Form::Array) {
        rd.reset(at);
        return std::unexpected(rd.wrong_type(expecting));
    }
    auto key = rd.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) return std::unexpected(rd.error_here("invalid type: map, expected " + std::string(expecting)));
    auto value = variant_named(**key);
    if (!value) return value;
    auto null = rd.take_null();
    if (!null) return std::unexpected(null.error());
    if (!*null) return std::unexpected(rd.wrong_type("unit variant"));
    auto end = rd.next_key();
    if (!end) return std::unexpected(end.error());
    if (*end) return std::unexpected(rd.error_here("expected value"));
    return value;
}

// ---- a free-standing JSON value

// A JSON document of any shape (a tool's input schema, say) held to the strict reader's rules, with the
// nesting limit worded as the record readers word it: more than kJsonMaxDepth levels is "recursion
// limit exceeded at line L column C", the text a record holding the same value gets. Every other
// refusal is the strict reader's.
Result<nlohmann::json, TextError> read_json_value(std::string_view text);

// ---- the pretty writer

class PrettyWriter {
public:
    std::string take() { return std::move(out_); }

    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }
    void key(std::string_view k);

    void null();
    void boolean(bool b);
    void u64(uint64_t v);
    void string(std::string_view s);

private:
    void open(char c);
    void close(char c);
    void value_prefix();
    void newline();

    std::string out_;
    std::size_t depth_ = 0;
    bool empty_ = false;  // the innermost container has no member yet
    bool after_key_ = false;
    bool started_ = false;
};

}  // namespace qel::json_record
