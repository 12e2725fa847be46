#include "payments/envelope/canonical_json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <vector>

#include "base/json.hpp"
#include "base/json_record_text.hpp"
#include "base/record_codec.hpp"

namespace qel::payments::envelope {

namespace canonical_detail {

template <class J>
bool write_value(const J& v, std::string& out, std::optional<EnvelopeError>& err);

inline bool write_string(std::string_view s, std::string& out, std::optional<EnvelopeError>& err) {
    // Two different byte strings must never sign as one text, so ill-formed UTF-8 (which a writer
    // would replace) is refused instead of written.
    if (!utf8_valid(s)) {
        err = EnvelopeError::canonicalize("string is not valid UTF-8");
        return false;
    }
    json_append_quoted(out, s);
    return true;
}

template <class J>
bool write_object(const J& v, std::string& out, std::optional<EnvelopeError>& err) {
    out.push_back('{');
    bool first = true;
    auto member = [&](const std::string& key, const J& value) {
        if (!first) out.push_back(',');
        first = false;
        if (!write_string(key, out, err)) return false;
        out.push_back(':');
        return write_value(value, out, err);
    };
    if constexpr (std::is_same_v<J, nlohmann::json>) {
        // std::map keyed by std::string: already in byte order.
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!member(it.key(), it.value())) return false;
        }
    } else {
        std::vector<std::pair<const std::string*, const J*>> members;
        members.reserve(v.size());
        for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(&it.key(), &it.value());
        std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
        for (std::size_t i = 0; i < members.size(); ++i) {
            // A repeated key keeps its last value, as in a parsed object.
            if (i + 1 < members.size() && *members[i].first == *members[i + 1].first) continue;
            if (!member(*members[i].first, *members[i].second)) return false;
        }
    }
    out.push_back('}');
    return true;
}

template <class J>
bool write_value(const J& v, std::string& out, std::optional<EnvelopeError>& err) {
    using T = nlohmann::json::value_t;
    switch (v.type()) {
        case T::null:
        case T::discarded: out += "null"; return true;
        case T::boolean: out += v.template get<bool>() ? "true" : "false"; return true;
        case T::number_unsigned: {
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof buf, v.template get<uint64_t>());
            out.append(buf, r.ptr);
            return true;
        }
        case T::number_integer: {
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof buf, v.template get<int64_t>());
            out.append(buf, r.ptr);
            return true;
        }
        case T::number_float: err = EnvelopeError::float_not_representable(v.template get<double>()); return false;
        case T::string: return write_string(v.template get_ref<const std::string&>(), out, err);
        case T::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& e : v) {
                if (!first) out.push_back(',');
                first = false;
                if (!write_value(e, out, err)) return false;
            }
            out.push_back(']');
            return true;
        }
        case T::object: return write_object(v, out, err);
        case T::binary: err = EnvelopeError::canonicalize("binary values have no JSON form"); return false;
    }
    return true;
}

template <class J>
Result<std::string, EnvelopeError> canonical(const J& value) {
    std::string out;
    std::optional<EnvelopeError> err;
    if (!write_value(value, out, err)) return std::unexpected(std::move(*err));
    return out;
}

}  // namespace canonical_detail

Result<std::string, EnvelopeError> canonical_json(const nlohmann::json& value) {
    return canonical_detail::canonical(value);
}

Result<std::string, EnvelopeError> canonical_json(const nlohmann::ordered_json& value) {
    return canonical_detail::canonical(value);
}

Result<void, TextError> keep_member(json_record::TextReader& rd, nlohmann::json& extra, std::string key) {
    auto v = read_json_value(rd);
    if (!v) return std::unexpected(std::move(v.error()));
    extra[std::move(key)] = std::move(*v);
    return {};
}

std::string format_float_plain(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    if (v == 0) return std::signbit(v) ? "-0" : "0";
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    std::string out;
    if (sci.front() == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    const std::size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e)) {
        if (c != '.') digits.push_back(c);
    }
    const int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
    // digits = d1 d2 ... dn, value = 0.d1...dn * 10^(exp+1)
    const int point = exp + 1;  // digits before the decimal point
    const int n = static_cast<int>(digits.size());
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (point >= n) {
        out += digits;
        out.append(static_cast<std::size_t>(point - n), '0');
    } else {
        out.append(digits, 0, static_cast<std::size_t>(point));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(point), std::string::npos);
    }
    return out;
}

}  // namespace qel::payments::envelope
