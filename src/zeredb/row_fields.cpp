#include "zeredb/row_fields.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>

#include "base/json.hpp"

namespace qel::zeredb::row {

using nlohmann::json;
using zere::predicate::CapabilityRecord;
using zere::capability::Tag;
using zere::capability::TagAxis;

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
        const std::string_view seg = path.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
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
    for (int i = 0; i < 8; ++i) s[static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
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
