// The JSON reader and writer of the predicate wire form.
//
// The reader works straight on the text with the shared JSON scanner (no generic document in
// between), so that every refusal names the place where reading stopped and a text is read in one
// pass with little memory; the scanner's faults are worded here. What it
// accepts:
//
// - One JSON document, surrounded only by space, tab, line feed and carriage return; text at most
//   16 MiB (longer texts are refused unread); nesting at most 127 arrays and objects deep, skipped
//   members included; strings valid UTF-8, escapes decoded, lone surrogates refused.
// - Document: {"nodes": [...], "root_idx": n} with the members in any order, or the array
//   [[...], n]. Unknown members are skipped (they must still be well-formed); a repeated member, a
//   missing one ("nodes" reported before "root_idx") or any other JSON value is refused.
// - Node: an object whose "kind" (a string, one of the 17 kind names, exact case) may stand anywhere
//   among its members, with the kind's fields matched by name, unknown members skipped, repeated or
//   missing fields refused (the first missing in field order is reported); or an array of the kind
//   name followed by exactly the kind's field values in field order.
// - Tag key: {"axis": a, "key": text} in any order, unknown members skipped; or [a, text]. The axis is
//   its lower-case word, or an object with exactly one member named by that word whose value is null
//   or {}. A whole tag text is not a tag key.
// - Numbers: any JSON number, as a double (integers converted); a literal beyond the double range is
//   refused. Texts: JSON strings only. Indexes: JSON integers from 0 to 4294967295, written without
//   fraction or exponent (1.0 is refused) and without a minus sign.
//
// Messages name the member or kind at fault, or what was expected in its place ("struct
// PredicateWire", "internally tagged enum PredicateNodeWire", "struct TagKey", "struct variant
// PredicateNodeWire::Not with 1 element").

#include <charconv>
#include <cmath>
#include <new>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/json_scan.hpp"
#include "base/record_codec.hpp"
#include "zere/predicate/numbers.hpp"
#include "zere/predicate/wire.hpp"

namespace qel::zere::predicate {

namespace {

enum class FieldType : uint8_t { TagKeyField, Text, Number, Indexes, Index };

struct FieldSpec {
    std::string_view name;
    FieldType type;
    uint8_t slot;  // which text or number slot
};

struct KindSpec {
    std::array<FieldSpec, 3> fields;
    uint8_t count;
};

constexpr FieldSpec kTagKey{"key", FieldType::TagKeyField, 0};

// Fields of each kind, in their order.
constexpr std::array<KindSpec, 17> kKindSpecs = {{
    {{kTagKey}, 1},
    {{kTagKey, FieldSpec{"value", FieldType::Text, 0}}, 2},
    {{kTagKey, FieldSpec{"threshold", FieldType::Number, 0}}, 2},
    {{kTagKey, FieldSpec{"threshold", FieldType::Number, 0}}, 2},
    {{kTagKey, FieldSpec{"min", FieldType::Number, 0}, FieldSpec{"max", FieldType::Number, 1}}, 3},
    {{kTagKey, FieldSpec{"version", FieldType::Text, 0}}, 2},
    {{kTagKey, FieldSpec{"version", FieldType::Text, 0}}, 2},
    {{kTagKey, FieldSpec{"version", FieldType::Text, 0}}, 2},
    {{kTagKey, FieldSpec{"prefix", FieldType::Text, 0}}, 2},
    {{kTagKey, FieldSpec{"pattern", FieldType::Text, 0}}, 2},
    {{FieldSpec{"key", FieldType::Text, 0}}, 1},
    {{FieldSpec{"key", FieldType::Text, 0}, FieldSpec{"value", FieldType::Text, 1}}, 2},
    {{FieldSpec{"key", FieldType::Text, 0}, FieldSpec{"pattern", FieldType::Text, 1}}, 2},
    {{FieldSpec{"key", FieldType::Text, 0}, FieldSpec{"threshold", FieldType::Number, 0}}, 2},
    {{FieldSpec{"children", FieldType::Indexes, 0}}, 1},
    {{FieldSpec{"children", FieldType::Indexes, 0}}, 1},
    {{FieldSpec{"child", FieldType::Index, 0}}, 1},
}};

// What a node's fields read into before the node is made.
struct NodeSlots {
    TagKey key;
    std::string text[2];
    double number[2] = {0, 0};
    std::vector<uint32_t> indexes;
    uint32_t index = 0;
};

PredicateNodeWire make_node(PredicateKind kind, NodeSlots& f) {
    using namespace leaf;
    auto& t = f.text;
    switch (kind) {
        case PredicateKind::Exists: return Exists{std::move(f.key)};
        case PredicateKind::Equals: return Equals{std::move(f.key), std::move(t[0])};
        case PredicateKind::NumericAtLeast: return NumericAtLeast{std::move(f.key), f.number[0]};
        case PredicateKind::NumericAtMost: return NumericAtMost{std::move(f.key), f.number[0]};
        case PredicateKind::NumericInRange: return NumericInRange{std::move(f.key), f.number[0], f.number[1]};
        case PredicateKind::SemverAtLeast: return SemverAtLeast{std::move(f.key), std::move(t[0])};
        case PredicateKind::SemverAtMost: return SemverAtMost{std::move(f.key), std::move(t[0])};
        case PredicateKind::SemverCompatible: return SemverCompatible{std::move(f.key), std::move(t[0])};
        case PredicateKind::StringPrefix: return StringPrefix{std::move(f.key), std::move(t[0])};
        case PredicateKind::StringMatches: return StringMatches{std::move(f.key), std::move(t[0])};
        case PredicateKind::MetadataExists: return MetadataExists{std::move(t[0])};
        case PredicateKind::MetadataEquals: return MetadataEquals{std::move(t[0]), std::move(t[1])};
        case PredicateKind::MetadataMatches: return MetadataMatches{std::move(t[0]), std::move(t[1])};
        case PredicateKind::MetadataNumericAtLeast: return MetadataNumericAtLeast{std::move(t[0]), f.number[0]};
        case PredicateKind::And: return wire_node::And{std::move(f.indexes)};
        case PredicateKind::Or: return wire_node::Or{std::move(f.indexes)};
        case PredicateKind::Not: return wire_node::Not{f.index};
    }
    return wire_node::Not{f.index};
}

std::optional<PredicateKind> kind_of_name(std::string_view name) noexcept {
    for (uint8_t i = 0; i < 17; ++i) {
        if (wire_kind_name(static_cast<PredicateKind>(i)) == name) return static_cast<PredicateKind>(i);
    }
    return std::nullopt;
}

std::optional<TagAxis> axis_of_name(std::string_view name) noexcept {
    for (uint8_t i = 0; i < 4; ++i) {
        if (capability::axis_word(static_cast<TagAxis>(i)) == name) return static_cast<TagAxis>(i);
    }
    return std::nullopt;
}

constexpr std::string_view kKindList =
    "`exists`, `equals`, `numeric_at_least`, `numeric_at_most`, `numeric_in_range`, `semver_at_least`, "
    "`semver_at_most`, `semver_compatible`, `string_prefix`, `string_matches`, `metadata_exists`, "
    "`metadata_equals`, `metadata_matches`, `metadata_numeric_at_least`, `and`, `or`, `not`";
constexpr std::string_view kAxisList = "`hardware`, `software`, `devices`, `dataforts`";

std::string variant_expectation(PredicateKind kind) {
    const auto n = kKindSpecs[static_cast<size_t>(kind)].count;
    return fmt::format("struct variant PredicateNodeWire::{} with {} element{}", kind_name(kind), n, n == 1 ? "" : "s");
}

class WireReader {
public:
    explicit WireReader(std::string_view text) : s_(text, json::Utf8Check::AtClose, kJsonMaxDepth), text_(text) {}

    Result<PredicateWire, WireReadError> read() {
        PredicateWire wire;
        if (!read_document(wire)) return std::unexpected(error());
        return wire;
    }

private:
    // ---- errors

    bool fail(std::string message, size_t at) {
        if (message_.empty()) {
            message_ = std::move(message);
            error_at_ = at;
        }
        return false;
    }
    bool fail_here(std::string message) { return fail(std::move(message), s_.pos()); }

    // The scanner's refusal in this reader's words and at its place.
    void render_fault() {
        using json::ScanCode;
        const json::ScanFault& f = s_.fault();
        const size_t end = text_.size();
        switch (f.code) {
            case ScanCode::None: fail("invalid JSON", f.at); break;
            case ScanCode::TooDeep: fail(fmt::format("nesting deeper than {} levels", kJsonMaxDepth), f.at); break;
            // A value, an element or the rest of a number or literal was due where the text ends.
            case ScanCode::EofValue:
            case ScanCode::EofArrayFirst:
            case ScanCode::EofArrayAfterComma:
            case ScanCode::EofNumber:
            case ScanCode::EofLiteral: fail("EOF while parsing a value", f.at); break;
            case ScanCode::ExpectedValue: fail("expected value", f.at); break;
            case ScanCode::EofObjectFirst:
            case ScanCode::EofObjectNext:
            case ScanCode::EofObjectAfterComma:
            case ScanCode::EofColon: fail("EOF while parsing an object", f.at); break;
            case ScanCode::KeyMustBeString: fail("key must be a string", f.at); break;
            case ScanCode::ExpectedColon: fail("expected `:`", f.at); break;
            case ScanCode::ExpectedCommaOrBrace: fail("expected `,` or `}`", f.at); break;
            case ScanCode::EofArrayNext: fail("EOF while parsing a list", f.at); break;
            case ScanCode::ExpectedCommaOrBracket: fail("expected `,` or `]`", f.at); break;
            case ScanCode::TrailingComma: fail("trailing comma", f.at); break;
            case ScanCode::EofString: fail("EOF while parsing a string", f.at); break;
            case ScanCode::ControlCharacter:
                fail("control character (\\u0000-\\u001F) found while parsing a string", f.at);
                break;
            case ScanCode::InvalidUtf8: fail("invalid UTF-8 in string", f.at); break;
            case ScanCode::InvalidEscape: fail("invalid escape", f.at); break;
            // Four hex digits that the text has no room for are an end of input, whatever they hold.
            case ScanCode::HexEof:
            case ScanCode::HexDigit:
                if (f.hex_start() + 4 > end)
                    fail("EOF while parsing a string", end);
                else
                    fail("invalid escape", f.at);
                break;
            case ScanCode::LoneTrailingSurrogate: fail("lone trailing surrogate in hex escape", f.escape); break;
            case ScanCode::LoneLeadingSurrogate:
            case ScanCode::LowSurrogateOutOfRange: fail("lone leading surrogate in hex escape", f.escape); break;
            case ScanCode::InvalidNumber: fail("invalid number", f.at); break;
            case ScanCode::InvalidLiteral: fail("expected ident", f.at); break;
            case ScanCode::TrailingCharacters: fail("trailing characters", f.at); break;
        }
    }

    WireReadError error() {
        if (message_.empty()) render_fault();
        uint64_t line = 1;
        size_t line_start = 0;
        const size_t at = std::min(error_at_, text_.size());
        for (size_t i = 0; i < at; ++i) {
            if (text_[i] == '\n') {
                ++line;
                line_start = i + 1;
            }
        }
        return WireReadError{message_, line, at - line_start + 1};
    }

    // ---- lexical

    char peek() const noexcept { return s_.peek(); }
    bool at_end() const noexcept { return s_.at_end(); }
    bool starts_number() const noexcept { return s_.start() == json::Start::Number; }

    bool read_string(std::string_view& out) { return s_.string(out); }
    bool read_literal(std::string_view word) { return s_.literal(word); }
    bool skip_value() { return s_.skip_value(); }

    // Refuses the value at the current place as being of the wrong type for `expected`: scalars are
    // read first (so that a malformed one reports its own fault) and quoted in the message.
    bool wrong_type(std::string_view expected) {
        const size_t at = s_.pos();
        std::string what;
        switch (s_.start()) {
            case json::Start::Object: what = "map"; break;
            case json::Start::Array: what = "sequence"; break;
            case json::Start::String: {
                std::string_view s;
                if (!read_string(s)) return false;
                what = fmt::format("string {}", json_quote(s));
                break;
            }
            case json::Start::True:
            case json::Start::False: {
                const bool t = peek() == 't';
                if (!read_literal(t ? "true" : "false")) return false;
                what = fmt::format("boolean `{}`", t ? "true" : "false");
                break;
            }
            case json::Start::Null:
                if (!read_literal("null")) return false;
                what = "null";
                break;
            case json::Start::Number: {
                json::Number n;
                if (!s_.number(n)) return false;
                what = fmt::format("{} `{}`", n.integer ? "integer" : "floating point", n.text);
                break;
            }
            case json::Start::Eof: return fail_here("EOF while parsing a value");
            case json::Start::Other: return fail_here("expected value");
        }
        return fail(fmt::format("invalid type: {}, expected {}", what, expected), at);
    }

    // Members of the object at the current place: `member(name, name_at)` is called on the value
    // and must read it. On success `closed_at_` is the place of the closing brace. `name` is valid
    // until the value's own members are read.
    template <class Member>
    bool read_object(Member&& member) {
        if (!s_.open()) return false;
        for (;;) {
            std::string_view name;
            size_t name_at = 0;
            const json::Next next = s_.next_key(name, name_at);
            if (next == json::Next::Fault) return false;
            if (next == json::Next::End) break;
            if (!s_.colon()) return false;
            if (!member(name, name_at)) return false;
        }
        closed_at_ = s_.pos() - 1;
        return true;
    }

    // Elements of the array at the current place: `element(i)` is called on element i and must read
    // it. On success `closed_at_` is the place of the closing bracket.
    template <class Element>
    bool read_array(Element&& element) {
        if (!s_.open()) return false;
        for (size_t i = 0;; ++i) {
            const json::Next next = s_.next_element();
            if (next == json::Next::Fault) return false;
            if (next == json::Next::End) break;
            if (!element(i)) return false;
        }
        closed_at_ = s_.pos() - 1;
        return true;
    }

    // A fixed-length array form: `element(i)` reads element i below `want`; fewer elements or more
    // are refused with "invalid length n, expected <what>".
    template <class Element>
    bool read_tuple(size_t want, std::string_view what, Element&& element) {
        size_t given = 0;
        const bool ok = read_array([&](size_t i) {
            given = i + 1;
            if (i < want) return element(i);
            return skip_value();
        });
        if (!ok) return false;
        if (given != want) return fail(fmt::format("invalid length {}, expected {}", given, what), closed_at_);
        return true;
    }

    // ---- values

    bool read_text(std::string& out) {
        if (peek() != '"') return wrong_type("a string");
        std::string_view s;
        if (!read_string(s)) return false;
        out.assign(s);
        return true;
    }

    bool read_number(double& out) {
        if (!starts_number()) return wrong_type("f64");
        json::Number n;
        if (!s_.number(n)) return false;
        bool overflow = false;
        out = decimal_to_double(n.text, &overflow);
        if (overflow) return fail("number out of range", n.at);
        return true;
    }

    bool read_index(uint32_t& out) {
        if (!starts_number()) return wrong_type("u32");
        json::Number n;
        if (!s_.number(n)) return false;
        if (!n.integer) return fail(fmt::format("invalid type: floating point `{}`, expected u32", n.text), n.at);
        if (n.kind != json::Number::Kind::U64 || n.u64 > UINT32_MAX) {
            return fail(fmt::format("invalid value: integer `{}`, expected u32", n.text), n.at);
        }
        out = static_cast<uint32_t>(n.u64);
        return true;
    }

    bool read_indexes(std::vector<uint32_t>& out) {
        if (peek() != '[') return wrong_type("a sequence");
        out.clear();
        return read_array([&](size_t) {
            uint32_t v = 0;
            if (!read_index(v)) return false;
            out.push_back(v);
            return true;
        });
    }

    bool read_axis(TagAxis& out) {
        const size_t at = s_.pos();
        if (peek() == '"') {
            std::string_view name;
            if (!read_string(name)) return false;
            const auto axis = axis_of_name(name);
            if (!axis) return fail(fmt::format("unknown variant `{}`, expected one of {}", name, kAxisList), at);
            out = *axis;
            return true;
        }
        if (peek() != '{') return wrong_type("enum TagAxis");
        // {"software": null} or {"software": {}}: exactly one member.
        size_t members = 0;
        const bool ok = read_object([&](std::string_view name, size_t name_at) {
            if (++members > 1) return fail("expected a map of one member for enum TagAxis", name_at);
            const auto axis = axis_of_name(name);
            if (!axis) return fail(fmt::format("unknown variant `{}`, expected one of {}", name, kAxisList), name_at);
            out = *axis;
            if (peek() == 'n') return read_literal("null");
            if (peek() == '{') {
                return read_object([&](std::string_view, size_t inner_at) {
                    return fail("invalid type: map, expected unit variant TagAxis", inner_at);
                });
            }
            return wrong_type("unit variant TagAxis");
        });
        if (!ok) return false;
        if (members == 0) return fail("invalid value: empty map, expected enum TagAxis", at);
        return true;
    }

    bool read_tag_key(TagKey& out) {
        if (peek() == '[') {
            return read_tuple(2, "struct TagKey with 2 elements",
                              [&](size_t i) { return i == 0 ? read_axis(out.axis) : read_text(out.key); });
        }
        if (peek() != '{') return wrong_type("struct TagKey");
        bool has_axis = false;
        bool has_key = false;
        const bool ok = read_object([&](std::string_view name, size_t name_at) {
            if (name == "axis") {
                if (has_axis) return fail("duplicate field `axis`", name_at);
                has_axis = true;
                return read_axis(out.axis);
            }
            if (name == "key") {
                if (has_key) return fail("duplicate field `key`", name_at);
                has_key = true;
                return read_text(out.key);
            }
            return skip_value();
        });
        if (!ok) return false;
        if (!has_axis) return fail("missing field `axis`", closed_at_);
        if (!has_key) return fail("missing field `key`", closed_at_);
        return true;
    }

    bool read_field(const FieldSpec& f, NodeSlots& slots) {
        switch (f.type) {
            case FieldType::TagKeyField: return read_tag_key(slots.key);
            case FieldType::Text: return read_text(slots.text[f.slot]);
            case FieldType::Number: return read_number(slots.number[f.slot]);
            case FieldType::Indexes: return read_indexes(slots.indexes);
            case FieldType::Index: return read_index(slots.index);
        }
        return false;
    }

    bool read_kind(std::optional<PredicateKind>& out) {
        const size_t at = s_.pos();
        if (peek() != '"') return wrong_type("variant identifier");
        std::string_view name;
        if (!read_string(name)) return false;
        out = kind_of_name(name);
        if (!out) return fail(fmt::format("unknown variant `{}`, expected one of {}", name, kKindList), at);
        return true;
    }

    // Whether the object at the current place starts with the member "kind" (as the writer puts it),
    // so that one pass reads it.
    bool kind_comes_first() const noexcept {
        size_t p = s_.pos() + 1;
        while (p < text_.size() && (text_[p] == ' ' || text_[p] == '\t' || text_[p] == '\n' || text_[p] == '\r')) ++p;
        return text_.substr(p, 6) == "\"kind\"";
    }

    bool read_node_object(PredicateNodeWire& out) {
        const json::Scanner::Mark start = s_.mark();
        std::optional<PredicateKind> kind;
        const bool scanned = !kind_comes_first();
        if (scanned) {
            // The kind stands later: find it first, then read the fields knowing it.
            const bool ok = read_object([&](std::string_view name, size_t name_at) {
                if (name != "kind") return skip_value();
                if (kind) return fail("duplicate field `kind`", name_at);
                return read_kind(kind);
            });
            if (!ok) return false;
            if (!kind) return fail("missing field `kind`", closed_at_);
            s_.reset(start);
        }
        NodeSlots slots;
        bool seen[3] = {false, false, false};
        bool kind_read = false;
        const bool ok = read_object([&](std::string_view name, size_t name_at) {
            if (name == "kind") {
                if (scanned) return skip_value();
                if (kind_read) return fail("duplicate field `kind`", name_at);
                kind_read = true;
                return read_kind(kind);
            }
            if (!kind) return skip_value();  // cannot happen: the kind came first or was found
            const auto& spec = kKindSpecs[static_cast<size_t>(*kind)];
            for (uint8_t f = 0; f < spec.count; ++f) {
                if (spec.fields[f].name != name) continue;
                if (seen[f]) return fail(fmt::format("duplicate field `{}`", name), name_at);
                seen[f] = true;
                return read_field(spec.fields[f], slots);
            }
            return skip_value();
        });
        if (!ok) return false;
        const auto& spec = kKindSpecs[static_cast<size_t>(*kind)];
        for (uint8_t f = 0; f < spec.count; ++f) {
            if (!seen[f]) return fail(fmt::format("missing field `{}`", spec.fields[f].name), closed_at_);
        }
        out = make_node(*kind, slots);
        return true;
    }

    bool read_node_array(PredicateNodeWire& out) {
        std::optional<PredicateKind> kind;
        NodeSlots slots;
        size_t given = 0;
        const bool ok = read_array([&](size_t i) {
            if (i == 0) return read_kind(kind);
            const auto& spec = kKindSpecs[static_cast<size_t>(*kind)];
            given = i;
            if (i <= spec.count) return read_field(spec.fields[i - 1], slots);
            return skip_value();
        });
        if (!ok) return false;
        if (!kind) return fail("invalid length 0, expected internally tagged enum PredicateNodeWire", closed_at_);
        if (given != kKindSpecs[static_cast<size_t>(*kind)].count) {
            return fail(fmt::format("invalid length {}, expected {}", given, variant_expectation(*kind)), closed_at_);
        }
        out = make_node(*kind, slots);
        return true;
    }

    bool read_node(PredicateNodeWire& out) {
        if (peek() == '{') return read_node_object(out);
        if (peek() == '[') return read_node_array(out);
        return wrong_type("internally tagged enum PredicateNodeWire");
    }

    bool read_nodes(std::vector<PredicateNodeWire>& out) {
        if (peek() != '[') return wrong_type("a sequence");
        return read_array([&](size_t) {
            out.emplace_back(wire_node::Not{});
            return read_node(out.back());
        });
    }

    bool read_document(PredicateWire& wire) {
        s_.skip_space();
        if (at_end()) return fail_here("EOF while parsing a value");
        bool ok = false;
        if (peek() == '[') {
            ok = read_tuple(2, "struct PredicateWire with 2 elements",
                            [&](size_t i) { return i == 0 ? read_nodes(wire.nodes) : read_index(wire.root_idx); });
        } else if (peek() == '{') {
            bool has_nodes = false;
            bool has_root = false;
            ok = read_object([&](std::string_view name, size_t name_at) {
                if (name == "nodes") {
                    if (has_nodes) return fail("duplicate field `nodes`", name_at);
                    has_nodes = true;
                    return read_nodes(wire.nodes);
                }
                if (name == "root_idx") {
                    if (has_root) return fail("duplicate field `root_idx`", name_at);
                    has_root = true;
                    return read_index(wire.root_idx);
                }
                return skip_value();
            });
            if (ok && !has_nodes) return fail("missing field `nodes`", closed_at_);
            if (ok && !has_root) return fail("missing field `root_idx`", closed_at_);
        } else {
            return wrong_type("struct PredicateWire");
        }
        if (!ok) return false;
        return s_.finish();
    }

    json::Scanner s_;
    std::string_view text_;
    size_t closed_at_ = 0;
    std::string message_;
    size_t error_at_ = 0;
};

// ---- writer

void write_text(std::string& out, std::string_view s) {
    if (utf8_valid(s)) {
        json_append_quoted(out, s);
    } else {
        // Bytes outside UTF-8 become U+FFFD, as everywhere the library writes JSON.
        out.append(json_write_record(nlohmann::ordered_json(std::string(s))));
    }
}

// The canonical float form: the shortest digits that read back as the same double, written in plain
// decimal with ".0" after an integral value while the magnitude is at least 1e-5 and below 1e16, and
// otherwise as digits with a lower-case exponent and no '+' ("1e16", "1.5e-7", "1e-6").
void write_number(std::string& out, double v) {
    if (!std::isfinite(v)) {
        out.append("null");
        return;
    }
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
    const size_t e_at = sci.find('e');
    std::string digits;
    digits.reserve(20);
    for (const char c : sci.substr(0, e_at)) {
        if (c != '.') digits.push_back(c);
    }
    int exponent = 0;
    const std::string_view exp_text = sci.substr(e_at + 1);
    std::from_chars(exp_text.data() + (exp_text.front() == '+' ? 1 : 0), exp_text.data() + exp_text.size(), exponent);
    const int length = static_cast<int>(digits.size());
    const int point = exponent + 1;                // digits before the decimal point
    const int trailing = exponent - (length - 1);  // power of ten of the last digit
    if (std::signbit(v)) out.push_back('-');
    if (trailing >= 0 && point <= 16) {
        out.append(digits);
        out.append(static_cast<size_t>(trailing), '0');
        out.append(".0");
    } else if (point > 0 && point <= 16) {
        out.append(digits, 0, static_cast<size_t>(point));
        out.push_back('.');
        out.append(digits, static_cast<size_t>(point));
    } else if (point > -5 && point <= 0) {
        out.append("0.");
        out.append(static_cast<size_t>(-point), '0');
        out.append(digits);
    } else {
        out.push_back(digits[0]);
        if (length > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        out.push_back('e');
        out.append(std::to_string(point - 1));
    }
}

void write_tag_key(std::string& out, const TagKey& key) {
    out.append("{\"axis\":\"");
    out.append(capability::axis_word(key.axis));
    out.append("\",\"key\":");
    write_text(out, key.key);
    out.push_back('}');
}

void write_indexes(std::string& out, const std::vector<uint32_t>& v) {
    out.push_back('[');
    for (size_t i = 0; i < v.size(); ++i) {
        if (i != 0) out.push_back(',');
        out.append(std::to_string(v[i]));
    }
    out.push_back(']');
}

void write_wire_node(std::string& out, const PredicateNodeWire& node) {
    using namespace leaf;
    out.append("{\"kind\":\"");
    out.append(wire_kind_name(static_cast<PredicateKind>(node.index())));
    out.push_back('"');
    const auto member = [&out](std::string_view name) {
        out.append(",\"");
        out.append(name);
        out.append("\":");
    };
    std::visit(
        [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, wire_node::And> || std::is_same_v<T, wire_node::Or>) {
            member("children");
            write_indexes(out, n.children);
        } else if constexpr (std::is_same_v<T, wire_node::Not>) {
            member("child");
            out.append(std::to_string(n.child));
        } else {
            member("key");
            if constexpr (std::is_same_v<decltype(n.key), TagKey>)
                write_tag_key(out, n.key);
            else
                write_text(out, n.key);
            if constexpr (requires { n.value; }) {
                member("value");
                write_text(out, n.value);
            }
            if constexpr (requires { n.threshold; }) {
                member("threshold");
                write_number(out, n.threshold);
            }
            if constexpr (requires { n.min; }) {
                member("min");
                write_number(out, n.min);
                member("max");
                write_number(out, n.max);
            }
            if constexpr (requires { n.version; }) {
                member("version");
                write_text(out, n.version);
            }
            if constexpr (requires { n.prefix; }) {
                member("prefix");
                write_text(out, n.prefix);
            }
            if constexpr (requires { n.pattern; }) {
                member("pattern");
                write_text(out, n.pattern);
            }
        }
        },
        node);
    out.push_back('}');
}

}  // namespace

Result<PredicateWire, WireReadError> PredicateWire::deserialize(std::string_view text) {
    if (text.size() > kMaxPredicateWireBytes) {
        return std::unexpected(
            WireReadError{fmt::format("predicate text of {} bytes is longer than the limit of {} bytes", text.size(),
                                      kMaxPredicateWireBytes),
                          0, 0});
    }
    try {
        return WireReader(text).read();
    } catch (const std::bad_alloc&) {
        return std::unexpected(WireReadError{"out of memory while reading a predicate", 0, 0});
    }
}

std::string PredicateWire::to_json() const {
    std::string out;
    out.reserve(32 + nodes.size() * 64);
    out.append("{\"nodes\":[");
    for (size_t i = 0; i < nodes.size(); ++i) {
        if (i != 0) out.push_back(',');
        write_wire_node(out, nodes[i]);
    }
    out.append("],\"root_idx\":");
    out.append(std::to_string(root_idx));
    out.push_back('}');
    return out;
}

}  // namespace qel::zere::predicate
