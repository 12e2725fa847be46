#include "zeredb/row_fields.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>

#include "base/json.hpp"
#include "base/le_bytes.hpp"
#include "base/record_codec.hpp"

namespace qel::zeredb::row {

using nlohmann::json;
using zere::capability::Tag;
using zere::capability::TagAxis;
using zere::predicate::CapabilityRecord;

ParsedPayload::ParsedPayload(const Bytes& payload) {
    if (payload.empty()) return;
    auto parsed = json_parse_strict(payload.as_string_view());
    if (!parsed) return;
    doc_ = std::move(*parsed);
    ok_ = true;
}

const json* ParsedPayload::find(std::string_view path) const noexcept {
    if (!ok_) return nullptr;
    const json* cur = &doc_;
    size_t pos = 0;
    while (true) {
        const size_t dot = path.find('.', pos);
        const std::string_view seg =
            path.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
        if (!cur->is_object()) return nullptr;
        const auto& obj = cur->get_ref<const json::object_t&>();
        auto it = obj.find(std::string(seg));
        if (it == obj.end()) return nullptr;
        cur = &it->second;
        if (dot == std::string_view::npos) return cur;
        pos = dot + 1;
    }
}

std::string origin_text(uint64_t origin) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string s(16, '0');
    for (int i = 15; i >= 0; --i) {
        s[static_cast<size_t>(i)] = digits[origin & 0xF];
        origin >>= 4;
    }
    return s;
}

std::string float_text(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    std::string out;
    if (std::signbit(v)) out.push_back('-');
    const double a = std::fabs(v);
    if (a == 0) return out + "0.0";
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
    const size_t e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos))
        if (c != '.') digits.push_back(c);
    int exp = 0;
    std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
    const int n = static_cast<int>(digits.size());
    if (a >= 1e-5 && a < 1e16) {
        if (exp >= 0) {
            if (n <= exp + 1) {
                out += digits;
                out.append(static_cast<size_t>(exp + 1 - n), '0');
                out += ".0";
            } else {
                out += digits.substr(0, static_cast<size_t>(exp + 1));
                out.push_back('.');
                out += digits.substr(static_cast<size_t>(exp + 1));
            }
        } else {
            out += "0.";
            out.append(static_cast<size_t>(-exp - 1), '0');
            out += digits;
        }
        return out;
    }
    out.push_back(digits[0]);
    if (n > 1) {
        out.push_back('.');
        out += digits.substr(1);
    }
    out.push_back('e');
    out += std::to_string(exp);
    return out;
}

namespace {

void append_number(std::string& out, const json& v) {
    if (v.is_number_unsigned())
        out += std::to_string(v.get<uint64_t>());
    else if (v.is_number_integer())
        out += std::to_string(v.get<int64_t>());
    else
        out += float_text(v.get<double>());
}

void append_canonical(std::string& out, const json& v) {
    switch (v.type()) {
        case json::value_t::null: out += "null"; break;
        case json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
        case json::value_t::string: json_append_quoted(out, v.get_ref<const std::string&>()); break;
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
        case json::value_t::number_float: append_number(out, v); break;
        case json::value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& e : v) {
                if (!first) out.push_back(',');
                first = false;
                append_canonical(out, e);
            }
            out.push_back(']');
            break;
        }
        case json::value_t::object: {
            out.push_back('{');
            bool first = true;
            for (const auto& [k, e] : v.get_ref<const json::object_t&>()) {  // std::map: byte order
                if (!first) out.push_back(',');
                first = false;
                json_append_quoted(out, k);
                out.push_back(':');
                append_canonical(out, e);
            }
            out.push_back('}');
            break;
        }
        default: out += "null"; break;
    }
}

// Whether some wanted key is `path` or lies below it.
bool wanted_at_or_below(const std::vector<std::string>& keys, std::string_view path) {
    // Members of a "" member at the top join without a dot, so anything may lie below it.
    if (path.empty()) return !keys.empty();
    auto it = std::lower_bound(keys.begin(), keys.end(), path);
    for (; it != keys.end() && std::string_view(*it).starts_with(path); ++it) {
        if (it->size() == path.size() || (*it)[path.size()] == '.') return true;
    }
    return false;
}

using PairSink = std::function<void(const std::string&, std::string)>;

void flatten_into(const json& obj, std::string& path, const std::vector<std::string>* keys, const PairSink& sink) {
    for (const auto& [k, v] : obj.get_ref<const json::object_t&>()) {
        const size_t mark = path.size();
        if (mark) path.push_back('.');
        path += k;
        if (keys && !wanted_at_or_below(*keys, path)) {
            path.resize(mark);
            continue;
        }
        switch (v.type()) {
            case json::value_t::object: flatten_into(v, path, keys, sink); break;
            case json::value_t::string: sink(path, std::string(v.get_ref<const std::string&>())); break;
            case json::value_t::boolean: sink(path, std::string(v.get<bool>() ? "true" : "false")); break;
            case json::value_t::number_integer:
            case json::value_t::number_unsigned:
            case json::value_t::number_float: {
                std::string t;
                append_number(t, v);
                sink(path, std::move(t));
                break;
            }
            default: break;  // null and arrays give no pair
        }
        path.resize(mark);
    }
}

void add_pair(CapabilityRecord& rec, std::string key, std::string value) {
    rec.metadata.insert_or_assign(key, value);
    rec.tags.push_back(Tag::axis_value(TagAxis::Dataforts, std::move(key), std::move(value)));
}

std::string le8(uint64_t v) {
    std::string s(8, '\0');
    le::put64(reinterpret_cast<uint8_t*>(s.data()), v);
    return s;
}

}  // namespace

std::string canonical_json(const json& v) {
    std::string out;
    append_canonical(out, v);
    return out;
}

std::optional<double> extract_numeric(const ResultRow& row, const ParsedPayload& payload, std::string_view field) {
    if (field == "seq") return static_cast<double>(row.seq);
    if (field == "origin") return static_cast<double>(row.origin);
    const json* v = payload.find(field);
    if (!v) return std::nullopt;
    switch (v->type()) {
        case json::value_t::number_unsigned: return static_cast<double>(v->get<uint64_t>());
        case json::value_t::number_integer: return static_cast<double>(v->get<int64_t>());
        case json::value_t::number_float: return v->get<double>();
        case json::value_t::boolean: return v->get<bool>() ? 1.0 : 0.0;
        default: return std::nullopt;
    }
}

std::optional<double> extract_numeric(const ResultRow& row, std::string_view field) {
    if (field == "seq" || field == "origin") return extract_numeric(row, ParsedPayload(Bytes{}), field);
    return extract_numeric(row, ParsedPayload(row.payload), field);
}

std::optional<std::string> canonical_string(const ResultRow& row, const ParsedPayload& payload,
                                            std::string_view field) {
    if (field == "seq") return std::to_string(row.seq);
    if (field == "origin") return origin_text(row.origin);
    const json* v = payload.find(field);
    if (!v) return std::nullopt;
    return canonical_json(*v);
}

std::optional<std::string> canonical_string(const ResultRow& row, std::string_view field) {
    if (field == "seq" || field == "origin") return canonical_string(row, ParsedPayload(Bytes{}), field);
    return canonical_string(row, ParsedPayload(row.payload), field);
}

bool key_needs_payload(const JoinKeyMode& mode) noexcept {
    return mode.kind == JoinKeyMode::Kind::Field && mode.field != "seq" && mode.field != "origin" &&
           mode.field != "origin,seq";
}

std::optional<std::string> key_bytes(const ResultRow& row, const ParsedPayload* payload, const JoinKeyMode& mode) {
    switch (mode.kind) {
        case JoinKeyMode::Kind::Origin: return le8(row.origin);
        case JoinKeyMode::Kind::Seq: return le8(row.seq);
        case JoinKeyMode::Kind::OriginSeq: return le8(row.origin) + le8(row.seq);
        case JoinKeyMode::Kind::Field: break;
    }
    if (mode.field == "seq") return le8(row.seq);
    if (mode.field == "origin") return le8(row.origin);
    if (mode.field == "origin,seq") return le8(row.origin) + le8(row.seq);
    if (payload) return canonical_string(row, *payload, mode.field);
    return canonical_string(row, mode.field);
}

std::optional<std::string> key_bytes(const ResultRow& row, const JoinKeyMode& mode) {
    return key_bytes(row, nullptr, mode);
}

std::vector<std::pair<std::string, std::string>> flatten_payload(const Bytes& payload) {
    std::vector<std::pair<std::string, std::string>> out;
    ParsedPayload p(payload);
    if (!p.is_json() || !p.document().is_object()) return out;
    std::string path;
    flatten_into(p.document(), path, nullptr,
                 [&](const std::string& k, std::string v) { out.emplace_back(k, std::move(v)); });
    return out;
}

// ---- The one-pass member scanner

namespace {

constexpr int kScanMaxDepth = 100;

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

class MemberScanner {
public:
    MemberScanner(std::string_view text, std::span<const std::string> names, std::span<MemberValue> out) noexcept
        : p_(text.data()), end_(text.data() + text.size()), names_(names), out_(out) {}

    bool document() noexcept {
        skip_ws();
        if (p_ == end_ || *p_ != '{') return false;
        if (!object(true)) return false;
        skip_ws();
        return p_ == end_;
    }

private:
    void skip_ws() noexcept {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }

    bool literal(std::string_view word) noexcept {
        if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
        p_ += word.size();
        return true;
    }

    // At the opening quote. \u escapes are left to the full reader (surrogate rules).
    bool string(std::string_view& contents, bool& escaped) noexcept {
        ++p_;
        const char* start = p_;
        escaped = false;
        bool high = false;
        while (true) {
            if (p_ == end_) return false;
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') break;
            if (c < 0x20) return false;
            if (c == '\\') {
                if (end_ - p_ < 2) return false;
                switch (p_[1]) {
                    case '"':
                    case '\\':
                    case '/':
                    case 'b':
                    case 'f':
                    case 'n':
                    case 'r':
                    case 't': break;
                    default: return false;
                }
                escaped = true;
                p_ += 2;
                continue;
            }
            if (c >= 0x80) high = true;
            ++p_;
        }
        contents = std::string_view(start, static_cast<size_t>(p_ - start));
        ++p_;
        return !high || utf8_valid(contents);
    }

    // Integers must fit 64 bits and floats the double range; anything else is left to the full reader.
    bool number(std::string_view& text, bool& is_float) noexcept {
        const char* start = p_;
        if (p_ != end_ && *p_ == '-') ++p_;
        if (p_ == end_) return false;
        if (*p_ == '0') {
            ++p_;
        } else if (*p_ >= '1' && *p_ <= '9') {
            while (p_ != end_ && is_digit(*p_)) ++p_;
        } else {
            return false;
        }
        is_float = false;
        if (p_ != end_ && *p_ == '.') {
            ++p_;
            is_float = true;
            if (p_ == end_ || !is_digit(*p_)) return false;
            while (p_ != end_ && is_digit(*p_)) ++p_;
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            is_float = true;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (p_ == end_ || !is_digit(*p_)) return false;
            while (p_ != end_ && is_digit(*p_)) ++p_;
        }
        text = std::string_view(start, static_cast<size_t>(p_ - start));
        if (is_float) {
            double d;
            const auto r = std::from_chars(text.data(), text.data() + text.size(), d);
            return r.ec == std::errc{} && r.ptr == text.data() + text.size();
        }
        if (text.size() <= 18) return true;
        if (text[0] == '-') {
            int64_t v;
            return std::from_chars(text.data(), text.data() + text.size(), v).ec == std::errc{};
        }
        uint64_t v;
        return std::from_chars(text.data(), text.data() + text.size(), v).ec == std::errc{};
    }

    bool value(MemberValue* capture) noexcept {
        if (p_ == end_) return false;
        MemberValue v;
        const char* start = p_;
        switch (*p_) {
            case '{':
                if (!object(false)) return false;
                v.kind = MemberValue::Kind::Object;
                break;
            case '[':
                if (!array()) return false;
                v.kind = MemberValue::Kind::Array;
                break;
            case '"': {
                bool escaped;
                if (!string(v.text, escaped)) return false;
                if (escaped && capture) return false;
                v.kind = MemberValue::Kind::String;
                break;
            }
            case 't':
            case 'f':
                if (!literal(*p_ == 't' ? "true" : "false")) return false;
                v.kind = MemberValue::Kind::Bool;
                v.text = std::string_view(start, static_cast<size_t>(p_ - start));
                break;
            case 'n':
                if (!literal("null")) return false;
                v.kind = MemberValue::Kind::Null;
                break;
            default: {
                bool is_float;
                if (!number(v.text, is_float)) return false;
                v.kind = is_float ? MemberValue::Kind::Float : MemberValue::Kind::Integer;
            }
        }
        if (capture) *capture = v;
        return true;
    }

    bool array() noexcept {
        if (++depth_ > kScanMaxDepth) return false;
        ++p_;
        skip_ws();
        if (p_ != end_ && *p_ == ']') {
            ++p_;
            --depth_;
            return true;
        }
        while (true) {
            skip_ws();
            if (!value(nullptr)) return false;
            skip_ws();
            if (p_ == end_) return false;
            if (*p_ == ']') break;
            if (*p_ != ',') return false;
            ++p_;
        }
        ++p_;
        --depth_;
        return true;
    }

    bool object(bool top) noexcept {
        if (++depth_ > kScanMaxDepth) return false;
        ++p_;
        skip_ws();
        if (p_ != end_ && *p_ == '}') {
            ++p_;
            --depth_;
            return true;
        }
        while (true) {
            skip_ws();
            if (p_ == end_ || *p_ != '"') return false;
            std::string_view name;
            bool escaped;
            if (!string(name, escaped)) return false;
            skip_ws();
            if (p_ == end_ || *p_ != ':') return false;
            ++p_;
            skip_ws();
            MemberValue* capture = nullptr;
            if (top) {
                if (escaped) return false;
                // A "" member holding an object flattens its members without a prefix.
                if (name.empty() && p_ != end_ && *p_ == '{') return false;
                for (size_t i = 0; i < names_.size(); ++i) {
                    if (names_[i] != name) continue;
                    if (out_[i].kind != MemberValue::Kind::Absent) return false;  // a repeat keeps the later value
                    capture = &out_[i];
                    break;
                }
            }
            if (!value(capture)) return false;
            skip_ws();
            if (p_ == end_) return false;
            if (*p_ == '}') break;
            if (*p_ != ',') return false;
            ++p_;
        }
        ++p_;
        --depth_;
        return true;
    }

    const char* p_;
    const char* end_;
    std::span<const std::string> names_;
    std::span<MemberValue> out_;
    int depth_ = 0;
};

}  // namespace

bool plain_member_name(std::string_view name) noexcept {
    return !name.empty() && name.find('.') == std::string_view::npos;
}

bool scan_members(std::string_view payload, std::span<const std::string> names, std::span<MemberValue> out) noexcept {
    for (auto& v : out) v = MemberValue{};
    return MemberScanner(payload, names, out).document();
}

std::optional<double> member_numeric(const MemberValue& v) noexcept {
    const char* b = v.text.data();
    const char* e = b + v.text.size();
    switch (v.kind) {
        case MemberValue::Kind::Bool: return v.text == "true" ? 1.0 : 0.0;
        case MemberValue::Kind::Integer:
            if (v.text[0] == '-') {
                int64_t i = 0;
                std::from_chars(b, e, i);
                return static_cast<double>(i);
            } else {
                uint64_t u = 0;
                std::from_chars(b, e, u);
                return static_cast<double>(u);
            }
        case MemberValue::Kind::Float: {
            double d = 0;
            std::from_chars(b, e, d);
            return d;
        }
        default: return std::nullopt;
    }
}

std::optional<std::string_view> member_pair_text(const MemberValue& v, std::string& buf) {
    switch (v.kind) {
        case MemberValue::Kind::String:
        case MemberValue::Kind::Bool: return v.text;
        case MemberValue::Kind::Integer: return v.text == "-0" ? std::string_view("0") : v.text;
        case MemberValue::Kind::Float: buf = float_text(*member_numeric(v)); return std::string_view(buf);
        default: return std::nullopt;
    }
}

CapabilityRecord tag_view(const ResultRow& row) {
    CapabilityRecord rec;
    add_pair(rec, "origin", origin_text(row.origin));
    add_pair(rec, "seq", std::to_string(row.seq));
    for (auto& [k, v] : flatten_payload(row.payload)) add_pair(rec, std::move(k), std::move(v));
    return rec;
}

CapabilityRecord tag_view_for(const ResultRow& row, const ParsedPayload* payload,
                              const std::vector<std::string>& keys) {
    CapabilityRecord rec;
    if (std::binary_search(keys.begin(), keys.end(), "origin")) add_pair(rec, "origin", origin_text(row.origin));
    if (std::binary_search(keys.begin(), keys.end(), "seq")) add_pair(rec, "seq", std::to_string(row.seq));
    if (payload && payload->is_json() && payload->document().is_object()) {
        std::string path;
        flatten_into(payload->document(), path, &keys,
                     [&](const std::string& k, std::string v) { add_pair(rec, k, std::move(v)); });
    }
    return rec;
}

}  // namespace qel::zeredb::row
