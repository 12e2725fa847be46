#include "zere/folds/query_documents.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include "base/json_scan.hpp"
#include "base/text.hpp"

namespace qel::zere::folds {

// File-local names live in their own namespace: the folder is compiled in unity batches.
namespace query_doc_detail {
namespace {

// The nesting the reader accepts, as for every other JSON input of the library.
constexpr size_t kMaxDepth = 127;

// What the tree keeps, so that hostile text costs memory in proportion to what the documents can use
// rather than to its length: the children of containers nested at most two deep (a query, its matcher
// or grouping, their fields), at most eight elements of an array (its length is still counted), and
// only members whose name one of the documents knows, at most two per name (a second one is refused as
// a duplicate). Everything else is read for its syntax and dropped.
constexpr size_t kStoreDepth = 2;
constexpr size_t kStoredElements = 8;
constexpr size_t kStoredPerName = 2;
constexpr std::array<std::string_view, 14> kKnownNames = {"kind",     "value",      "axis",         "key",    "pattern",
                                                          "axis_key", "min",        "max",          "prefix", "matcher",
                                                          "group_by", "max_rtt_ms", "sum_axis_key", "limit"};

// One parsed JSON value with the offset just past it, so that the readers below can say where a value
// they refuse ends. Object members keep their text order (repeated names included) and the offset just
// past each name.
struct Node {
    enum class Type : uint8_t { Null, Bool, Number, String, Array, Object };
    Type type = Type::Null;
    bool boolean = false;
    bool integer = false;  // a Number written without fraction or exponent
    std::string text;      // a String's value, or a Number as written
    size_t end = 0;
    size_t count = 0;                                   // Array elements, all of them
    std::vector<Node> items;                            // Array elements, or Object member values (those kept)
    std::vector<std::pair<std::string, size_t>> names;  // Object member names and where each ends
};

class Reader {
public:
    explicit Reader(std::string_view text) : s_(text, json::Utf8Check::AtByte, kMaxDepth), text_(text) {}

    // Exactly one value followed by nothing but white space.
    Result<Node, TextError> document() {
        Node root;
        if (!value(root) || !s_.finish()) return std::unexpected(fault());
        return root;
    }

    // `message` and the line and column after `consumed` bytes.
    TextError error_at(std::string_view message, size_t consumed) const {
        if (consumed > text_.size()) consumed = text_.size();
        size_t line = 1, column = 0;
        for (size_t i = 0; i < consumed; ++i) {
            if (text_[i] == '\n') {
                ++line;
                column = 0;
            } else {
                ++column;
            }
        }
        return TextError{fmt::format("{} at line {} column {}", message, line, column)};
    }

private:
    // The scanner's refusal in this reader's words: a fault at a byte counts that byte as read, one at
    // the end of the text counts the whole text, and a surrogate fault counts its escape's hex digits.
    TextError fault() const {
        using json::ScanCode;
        const json::ScanFault& f = s_.fault();
        const size_t byte = f.at + 1;
        switch (f.code) {
            case ScanCode::None: break;
            case ScanCode::TooDeep: return error_at("recursion limit exceeded", byte);
            case ScanCode::EofValue:
            case ScanCode::EofArrayAfterComma:
            case ScanCode::EofNumber:
            case ScanCode::EofLiteral: return error_at("EOF while parsing a value", byte);
            case ScanCode::ExpectedValue: return error_at("expected value", byte);
            case ScanCode::EofObjectFirst:
            case ScanCode::EofObjectNext:
            case ScanCode::EofObjectAfterComma:
            case ScanCode::EofColon: return error_at("EOF while parsing an object", byte);
            case ScanCode::KeyMustBeString: return error_at("key must be a string", byte);
            case ScanCode::ExpectedColon: return error_at("expected `:`", byte);
            case ScanCode::ExpectedCommaOrBrace: return error_at("expected `,` or `}`", byte);
            case ScanCode::EofArrayFirst:
            case ScanCode::EofArrayNext: return error_at("EOF while parsing a list", byte);
            case ScanCode::ExpectedCommaOrBracket: return error_at("expected `,` or `]`", byte);
            case ScanCode::TrailingComma: return error_at("trailing comma", byte);
            case ScanCode::EofString:
            case ScanCode::HexEof: return error_at("EOF while parsing a string", byte);
            case ScanCode::ControlCharacter:
                return error_at("control character (\\u0000-\\u001F) found while parsing a string", byte);
            case ScanCode::InvalidUtf8: return error_at("invalid UTF-8 in string", byte);
            case ScanCode::InvalidEscape:
            case ScanCode::HexDigit: return error_at("invalid escape", byte);
            case ScanCode::LoneTrailingSurrogate: return error_at("lone trailing surrogate in hex escape", f.at);
            case ScanCode::LoneLeadingSurrogate:
            case ScanCode::LowSurrogateOutOfRange: return error_at("lone leading surrogate in hex escape", f.at);
            case ScanCode::InvalidNumber: return error_at("invalid number", byte);
            case ScanCode::InvalidLiteral: return error_at("expected ident", byte);
            case ScanCode::TrailingCharacters: return error_at("trailing characters", byte);
        }
        return error_at("invalid JSON", byte);
    }

    // The value after white space, into `out` (which keeps what the documents can use).
    bool value(Node& out) {
        s_.skip_space();
        switch (s_.start()) {
            case json::Start::Object: return s_.open() && object(out);
            case json::Start::Array: return s_.open() && array(out);
            case json::Start::String: {
                std::string_view text;
                if (!s_.string(text)) return false;
                out.type = Node::Type::String;
                out.text.assign(text);
                break;
            }
            case json::Start::Number: {
                json::Number n;
                if (!s_.number(n)) return false;
                out.type = Node::Type::Number;
                out.integer = n.integer;
                out.text.assign(n.text);
                break;
            }
            case json::Start::Null:
                if (!s_.literal("null")) return false;
                out.type = Node::Type::Null;
                break;
            case json::Start::True:
            case json::Start::False: {
                const bool b = s_.peek() == 't';
                if (!s_.literal(b ? "true" : "false")) return false;
                out.type = Node::Type::Bool;
                out.boolean = b;
                break;
            }
            case json::Start::Eof: return s_.fail(json::ScanCode::EofValue, text_.size());
            case json::Start::Other: return s_.fail(json::ScanCode::ExpectedValue, s_.pos());
        }
        out.end = s_.pos();
        return true;
    }

    // After '['; the scanner's depth is the array's.
    bool array(Node& out) {
        out.type = Node::Type::Array;
        const bool store = s_.depth() <= kStoreDepth;
        for (;;) {
            const json::Next next = s_.next_element();
            if (next == json::Next::Fault) return false;
            if (next == json::Next::End) break;
            ++out.count;
            Node scratch;
            const bool keep = store && out.items.size() < kStoredElements;
            if (keep) out.items.emplace_back();
            if (!value(keep ? out.items.back() : scratch)) return false;
        }
        out.end = s_.pos();
        return true;
    }

    // After '{'; the scanner's depth is the object's.
    bool object(Node& out) {
        out.type = Node::Type::Object;
        const bool store = s_.depth() <= kStoreDepth;
        for (;;) {
            std::string_view name;
            size_t name_at = 0;
            const json::Next next = s_.next_key(name, name_at);
            if (next == json::Next::Fault) return false;
            if (next == json::Next::End) break;
            const size_t name_end = s_.pos();
            bool keep = false;
            if (store && std::find(kKnownNames.begin(), kKnownNames.end(), name) != kKnownNames.end())
                keep = std::count_if(out.names.begin(), out.names.end(), [&](const auto& n) {
                           return n.first == name;
                       }) < static_cast<long>(kStoredPerName);
            if (keep) {
                out.names.emplace_back(std::string(name), name_end);
                out.items.emplace_back();
            }
            if (!s_.colon()) return false;
            Node scratch;
            if (!value(keep ? out.items.back() : scratch)) return false;
        }
        out.end = s_.pos();
        return true;
    }

    json::Scanner s_;
    std::string_view text_;
};

// ---- reading values ------------------------------------------------------------------------------

// How a refused value reads in "invalid type" messages.
std::string describe(const Node& n) {
    switch (n.type) {
        case Node::Type::Null: return "null";
        case Node::Type::Bool: return fmt::format("boolean `{}`", n.boolean ? "true" : "false");
        case Node::Type::Number:
            return n.integer ? fmt::format("integer `{}`", n.text) : fmt::format("floating point `{}`", n.text);
        case Node::Type::String: return fmt::format("string \"{}\"", n.text);
        case Node::Type::Array: return "sequence";
        case Node::Type::Object: return "map";
    }
    return {};
}

class Documents {
public:
    explicit Documents(const Reader& reader) : reader_(reader) {}

    std::unexpected<TextError> fail(std::string_view message, size_t at) const {
        return std::unexpected(reader_.error_at(message, at));
    }
    std::unexpected<TextError> wrong_type(const Node& n, std::string_view expected) const {
        return fail(fmt::format("invalid type: {}, expected {}", describe(n), expected), n.end);
    }

    Result<std::string, TextError> text(const Node& n) const {
        if (n.type != Node::Type::String) return wrong_type(n, "a string");
        return n.text;
    }

    // Null is absent.
    Result<std::optional<std::string>, TextError> optional_text(const Node* n) const {
        if (!n || n->type == Node::Type::Null) return std::optional<std::string>();
        auto t = text(*n);
        if (!t) return std::unexpected(t.error());
        return std::optional<std::string>(std::move(*t));
    }

    // A JSON integer from 0 to `max`; `type` names the range in messages ("u64", "u32").
    Result<uint64_t, TextError> unsigned_int(const Node& n, uint64_t max, std::string_view type) const {
        if (n.type != Node::Type::Number || !n.integer) return wrong_type(n, type);
        std::string_view digits = n.text;
        const bool negative = digits.starts_with('-');
        if (negative) digits.remove_prefix(1);
        const auto parsed = parse_decimal_u64(digits);
        const bool overflow = !parsed;
        const uint64_t v = parsed.value_or(0);
        if ((negative && v != 0) || overflow || v > max)
            return fail(fmt::format("invalid value: integer `{}`, expected {}", n.text, type), n.end);
        return v;
    }

    // An axis word or its number.
    Result<TagAxis, TextError> axis(const Node& n) const {
        static constexpr std::array<TagAxis, 4> kAxes = {TagAxis::Hardware, TagAxis::Software, TagAxis::Devices,
                                                         TagAxis::Dataforts};
        if (n.type == Node::Type::String) {
            for (TagAxis a : kAxes) {
                if (n.text == capability::axis_word(a)) return a;
            }
            return fail(fmt::format("unknown variant `{}`, expected one of `hardware`, `software`, `devices`, "
                                    "`dataforts`",
                                    n.text),
                        n.end);
        }
        if (n.type == Node::Type::Number && n.integer) {
            // Single digits only: JSON integers have no leading zeros, and "-0" is 0.
            const std::string_view digits = n.text == "-0" ? std::string_view("0") : std::string_view(n.text);
            if (digits.size() == 1 && digits[0] >= '0' && digits[0] <= '3')
                return kAxes[static_cast<size_t>(digits[0] - '0')];
            return fail(fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < 4", n.text), n.end);
        }
        return wrong_type(n, "variant identifier");
    }

    // One variant of a union: its kind word, its name in messages and its fields in declaration order,
    // the first `required` of them required in the object form.
    struct VariantSpec {
        std::string_view word;
        std::string_view name;
        std::array<std::string_view, 3> fields{};
        size_t field_count = 0;
        size_t required = 0;
    };
    struct Picked {
        size_t variant = 0;
        std::array<const Node*, 3> fields{};
    };

    Result<size_t, TextError> variant_of(const Node& kind, std::span<const VariantSpec> variants) const {
        if (kind.type != Node::Type::String) return wrong_type(kind, "variant identifier");
        for (size_t i = 0; i < variants.size(); ++i) {
            if (kind.text == variants[i].word) return i;
        }
        std::string expected;
        for (const auto& v : variants) expected += fmt::format("{}`{}`", expected.empty() ? "" : ", ", v.word);
        return fail(fmt::format("unknown variant `{}`, expected one of {}", kind.text, expected), kind.end);
    }

    // Picks the variant and its field values (null pointers for absent optional fields).
    Result<Picked, TextError> pick(const Node& n, std::string_view union_name,
                                   std::span<const VariantSpec> variants) const {
        Picked out;
        if (n.type == Node::Type::Object) {
            const Node* kind = nullptr;
            for (size_t i = 0; i < n.names.size(); ++i) {
                if (n.names[i].first != "kind") continue;
                if (kind) return fail("duplicate field `kind`", n.names[i].second);
                kind = &n.items[i];
            }
            if (!kind) return fail("missing field `kind`", n.end);
            auto v = variant_of(*kind, variants);
            if (!v) return std::unexpected(v.error());
            out.variant = *v;
            const VariantSpec& spec = variants[*v];
            for (size_t i = 0; i < n.names.size(); ++i) {
                for (size_t f = 0; f < spec.field_count; ++f) {
                    if (n.names[i].first != spec.fields[f]) continue;
                    if (out.fields[f])
                        return fail(fmt::format("duplicate field `{}`", spec.fields[f]), n.names[i].second);
                    out.fields[f] = &n.items[i];
                }
            }
            for (size_t f = 0; f < spec.required; ++f) {
                if (!out.fields[f]) return fail(fmt::format("missing field `{}`", spec.fields[f]), n.end);
            }
            return out;
        }
        if (n.type == Node::Type::Array) {
            if (n.count == 0)
                return fail(fmt::format("invalid length 0, expected internally tagged enum {}", union_name), n.end);
            auto v = variant_of(n.items[0], variants);
            if (!v) return std::unexpected(v.error());
            out.variant = *v;
            const VariantSpec& spec = variants[*v];
            const size_t given = n.count - 1;
            if (given != spec.field_count) {
                if (spec.field_count == 0)
                    return fail(fmt::format("invalid length {}, expected unit variant {}", given, spec.name), n.end);
                return fail(fmt::format("invalid length {}, expected struct variant {} with {} element{}", given,
                                        spec.name, spec.field_count, spec.field_count == 1 ? "" : "s"),
                            n.end);
            }
            for (size_t f = 0; f < spec.field_count; ++f) out.fields[f] = &n.items[f + 1];
            return out;
        }
        return wrong_type(n, fmt::format("internally tagged enum {}", union_name));
    }

    Result<TagMatcher, TextError> tag_matcher(const Node& n) const {
        static constexpr std::array<VariantSpec, 6> kVariants = {{
            {"exact", "TagMatcher::Exact", {"value"}, 1, 1},
            {"prefix", "TagMatcher::Prefix", {"value"}, 1, 1},
            {"axis", "TagMatcher::Axis", {"axis"}, 1, 1},
            {"axis_key", "TagMatcher::AxisKey", {"axis", "key"}, 2, 2},
            {"regex", "TagMatcher::Regex", {"pattern"}, 1, 1},
            {"version_range", "TagMatcher::VersionRange", {"axis_key", "min", "max"}, 3, 1},
        }};
        auto p = pick(n, "TagMatcher", kVariants);
        if (!p) return std::unexpected(p.error());
        const auto& f = p->fields;
        TagMatcher m;
        switch (p->variant) {
            case 0:
            case 1:
            case 4: {
                auto t = text(*f[0]);
                if (!t) return std::unexpected(t.error());
                if (p->variant == 0)
                    m.kind = TagMatcher::Exact{std::move(*t)};
                else if (p->variant == 1)
                    m.kind = TagMatcher::Prefix{std::move(*t)};
                else
                    m.kind = TagMatcher::Regex{std::move(*t)};
                break;
            }
            case 2: {
                auto a = axis(*f[0]);
                if (!a) return std::unexpected(a.error());
                m.kind = TagMatcher::Axis{*a};
                break;
            }
            case 3: {
                auto a = axis(*f[0]);
                if (!a) return std::unexpected(a.error());
                auto k = text(*f[1]);
                if (!k) return std::unexpected(k.error());
                m.kind = TagMatcher::AxisKey{*a, std::move(*k)};
                break;
            }
            default: {
                auto ak = text(*f[0]);
                if (!ak) return std::unexpected(ak.error());
                auto lo = optional_text(f[1]);
                if (!lo) return std::unexpected(lo.error());
                auto hi = optional_text(f[2]);
                if (!hi) return std::unexpected(hi.error());
                m.kind = TagMatcher::VersionRange{std::move(*ak), std::move(*lo), std::move(*hi)};
                break;
            }
        }
        return m;
    }

    Result<GroupBy, TextError> group_by(const Node& n) const {
        static constexpr std::array<VariantSpec, 6> kVariants = {{
            {"class", "GroupBy::Class", {}, 0, 0},
            {"state", "GroupBy::State", {}, 0, 0},
            {"region", "GroupBy::Region", {}, 0, 0},
            {"publisher", "GroupBy::Publisher", {}, 0, 0},
            {"tag_stem", "GroupBy::TagStem", {"prefix"}, 1, 1},
            {"tag_value", "GroupBy::TagValue", {"axis", "key"}, 2, 2},
        }};
        auto p = pick(n, "GroupBy", kVariants);
        if (!p) return std::unexpected(p.error());
        const auto& f = p->fields;
        GroupBy g;
        switch (p->variant) {
            case 0: g.kind = GroupBy::Class{}; break;
            case 1: g.kind = GroupBy::State{}; break;
            case 2: g.kind = GroupBy::Region{}; break;
            case 3: g.kind = GroupBy::Publisher{}; break;
            case 4: {
                auto t = text(*f[0]);
                if (!t) return std::unexpected(t.error());
                g.kind = GroupBy::TagStem{std::move(*t)};
                break;
            }
            default: {
                auto a = axis(*f[0]);
                if (!a) return std::unexpected(a.error());
                auto k = text(*f[1]);
                if (!k) return std::unexpected(k.error());
                g.kind = GroupBy::TagValue{*a, std::move(*k)};
                break;
            }
        }
        return g;
    }

    Result<Aggregation, TextError> aggregation(const Node& n) const {
        static constexpr std::array<VariantSpec, 6> kVariants = {{
            {"count", "Aggregation::Count", {}, 0, 0},
            {"distinct_publishers", "Aggregation::DistinctPublishers", {}, 0, 0},
            {"distinct_values", "Aggregation::DistinctValues", {"axis", "key"}, 2, 2},
            {"sum_numeric_tag", "Aggregation::SumNumericTag", {"axis_key"}, 1, 1},
            {"min_numeric_tag", "Aggregation::MinNumericTag", {"axis_key"}, 1, 1},
            {"max_numeric_tag", "Aggregation::MaxNumericTag", {"axis_key"}, 1, 1},
        }};
        auto p = pick(n, "Aggregation", kVariants);
        if (!p) return std::unexpected(p.error());
        const auto& f = p->fields;
        Aggregation a;
        switch (p->variant) {
            case 0: a.kind = Aggregation::Count{}; break;
            case 1: a.kind = Aggregation::DistinctPublishers{}; break;
            case 2: {
                auto ax = axis(*f[0]);
                if (!ax) return std::unexpected(ax.error());
                auto k = text(*f[1]);
                if (!k) return std::unexpected(k.error());
                a.kind = Aggregation::DistinctValues{*ax, std::move(*k)};
                break;
            }
            default: {
                auto t = text(*f[0]);
                if (!t) return std::unexpected(t.error());
                if (p->variant == 3)
                    a.kind = Aggregation::SumNumericTag{std::move(*t)};
                else if (p->variant == 4)
                    a.kind = Aggregation::MinNumericTag{std::move(*t)};
                else
                    a.kind = Aggregation::MaxNumericTag{std::move(*t)};
                break;
            }
        }
        return a;
    }

    Result<CapacityQuery, TextError> capacity_query(const Node& n) const {
        static constexpr std::array<std::string_view, 5> kFields = {"matcher", "group_by", "max_rtt_ms", "sum_axis_key",
                                                                    "limit"};
        std::array<const Node*, 5> v{};
        if (n.type == Node::Type::Object) {
            for (size_t i = 0; i < n.names.size(); ++i) {
                for (size_t f = 0; f < kFields.size(); ++f) {
                    if (n.names[i].first != kFields[f]) continue;
                    if (v[f]) return fail(fmt::format("duplicate field `{}`", kFields[f]), n.names[i].second);
                    v[f] = &n.items[i];
                }
            }
            for (size_t f : {size_t{1}, size_t{4}}) {
                if (!v[f]) return fail(fmt::format("missing field `{}`", kFields[f]), n.end);
            }
        } else if (n.type == Node::Type::Array) {
            if (n.count != kFields.size())
                return fail(fmt::format("invalid length {}, expected struct CapacityQuery with 5 elements", n.count),
                            n.end);
            for (size_t f = 0; f < kFields.size(); ++f) v[f] = &n.items[f];
        } else {
            return wrong_type(n, "struct CapacityQuery");
        }
        CapacityQuery q;
        if (v[0] && v[0]->type != Node::Type::Null) {
            auto m = tag_matcher(*v[0]);
            if (!m) return std::unexpected(m.error());
            q.matcher = std::move(*m);
        }
        auto g = group_by(*v[1]);
        if (!g) return std::unexpected(g.error());
        q.group_by = std::move(*g);
        if (v[2] && v[2]->type != Node::Type::Null) {
            auto r = unsigned_int(*v[2], UINT32_MAX, "u32");
            if (!r) return std::unexpected(r.error());
            q.max_rtt_ms = static_cast<uint32_t>(*r);
        }
        auto s = optional_text(v[3]);
        if (!s) return std::unexpected(s.error());
        q.sum_axis_key = std::move(*s);
        auto l = unsigned_int(*v[4], UINT64_MAX, "u64");
        if (!l) return std::unexpected(l.error());
        q.limit = *l;
        return q;
    }

private:
    const Reader& reader_;
};

template <class T, class Fn>
Result<T, TextError> read_document(std::string_view text, Fn&& fn) {
    Reader reader(text);
    auto root = reader.document();
    if (!root) return std::unexpected(root.error());
    return fn(Documents(reader), *root);
}

}  // namespace
}  // namespace query_doc_detail

namespace qd = query_doc_detail;

Result<TagMatcher, TextError> read_tag_matcher(std::string_view text) {
    return qd::read_document<TagMatcher>(text,
                                         [](const qd::Documents& d, const qd::Node& n) { return d.tag_matcher(n); });
}

Result<GroupBy, TextError> read_group_by(std::string_view text) {
    return qd::read_document<GroupBy>(text, [](const qd::Documents& d, const qd::Node& n) { return d.group_by(n); });
}

Result<Aggregation, TextError> read_aggregation(std::string_view text) {
    return qd::read_document<Aggregation>(text,
                                          [](const qd::Documents& d, const qd::Node& n) { return d.aggregation(n); });
}

Result<CapacityQuery, TextError> read_capacity_query(std::string_view text) {
    return qd::read_document<CapacityQuery>(
        text, [](const qd::Documents& d, const qd::Node& n) { return d.capacity_query(n); });
}

}  // namespace qel::zere::folds
