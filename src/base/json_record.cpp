#include "base/json_record.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/json.hpp"

namespace qel::json_record {

namespace {

std::unexpected<TextError> fail(std::string m) { return std::unexpected(TextError{std::move(m)}); }

bool is_unsigned_in(const Json& v, uint64_t max) {
    if (v.is_number_unsigned()) return v.get<uint64_t>() <= max;
    if (v.is_number_integer()) return v.get<int64_t>() >= 0 && static_cast<uint64_t>(v.get<int64_t>()) <= max;
    return false;
}

Result<void, TextError> check_record(const Json& value, const RecordSpec& spec, std::vector<const Json*>* out);

// One value of `kind` (never null here).
Result<void, TextError> check_value(const Json& v, Kind kind, uint64_t max, const RecordSpec* record,
                                    std::string_view where) {
    switch (kind) {
        case Kind::String:
            if (!v.is_string()) return fail(fmt::format("`{}`: expected a string", where));
            return {};
        case Kind::Bool:
            if (!v.is_boolean()) return fail(fmt::format("`{}`: expected a boolean", where));
            return {};
        case Kind::Unsigned:
            if (!is_unsigned_in(v, max)) return fail(fmt::format("`{}`: expected an integer from 0 to {}", where, max));
            return {};
        case Kind::Number:
            if (!v.is_number()) return fail(fmt::format("`{}`: expected a number", where));
            return {};
        case Kind::Object:
            if (record == nullptr) return fail(fmt::format("`{}`: no record declared", where));
            return check_record(v, *record, nullptr);
        case Kind::Array:
            // The one nested collection a record declares: an array of strings inside an array.
            if (!v.is_array()) return fail(fmt::format("`{}`: expected an array of strings", where));
            for (const auto& e : v)
                if (!e.is_string()) return fail(fmt::format("`{}`: expected an array of strings", where));
            return {};
        case Kind::Map: break;
    }
    return fail(fmt::format("`{}`: nested collections are not declared", where));
}

Result<void, TextError> check_field(const Json& v, const Field& f) {
    if (f.kind == Kind::Array) {
        if (!v.is_array()) return fail(fmt::format("`{}`: expected an array", f.name));
        for (const auto& e : v) {
            if (e.is_null()) return fail(fmt::format("`{}`: null element", f.name));
            if (auto r = check_value(e, f.element, f.max, f.record, f.name); !r) return r;
        }
        return {};
    }
    if (f.kind == Kind::Map) {
        if (!v.is_object()) return fail(fmt::format("`{}`: expected an object", f.name));
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (it.value().is_null()) return fail(fmt::format("`{}`: null member", f.name));
            if (auto r = check_value(it.value(), f.element, f.max, f.record, f.name); !r) return r;
        }
        return {};
    }
    return check_value(v, f.kind, f.max, f.record, f.name);
}

// Takes one field's value: null is absent unless the field refuses it.
Result<const Json*, TextError> take(const Json& v, const Field& f) {
    if (v.is_null()) {
        if (f.required || f.null_refused) return fail(fmt::format("`{}`: null is not accepted", f.name));
        return nullptr;
    }
    if (auto r = check_field(v, f); !r) return std::unexpected(r.error());
    return &v;
}

Result<void, TextError> check_record(const Json& value, const RecordSpec& spec, std::vector<const Json*>* out) {
    std::vector<const Json*> values(spec.fields.size(), nullptr);
    std::vector<bool> seen(spec.fields.size(), false);
    if (value.is_array()) {
        if (value.size() < spec.min_array_len || value.size() > spec.fields.size())
            return fail(fmt::format("{}: an array of {} to {} values expected, got {}", spec.name, spec.min_array_len,
                                    spec.fields.size(), value.size()));
        for (size_t i = 0; i < value.size(); ++i) {
            auto v = take(value[i], spec.fields[i]);
            if (!v) return std::unexpected(v.error());
            values[i] = *v;
            seen[i] = true;
        }
    } else if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            const auto field = std::find_if(spec.fields.begin(), spec.fields.end(),
                                            [&](const Field& f) { return f.name == it.key(); });
            if (field == spec.fields.end()) continue;  // not declared: skipped with its value
            const auto i = static_cast<size_t>(field - spec.fields.begin());
            if (seen[i]) return fail(fmt::format("duplicate field `{}`", field->name));
            seen[i] = true;
            auto v = take(it.value(), *field);
            if (!v) return std::unexpected(v.error());
            values[i] = *v;
        }
    } else {
        return fail(fmt::format("{}: expected an object or an array", spec.name));
    }
    for (size_t i = 0; i < spec.fields.size(); ++i)
        if (spec.fields[i].required && values[i] == nullptr)
            return fail(fmt::format("missing field `{}`", spec.fields[i].name));
    if (out) *out = std::move(values);
    return {};
}

}  // namespace

const Json* Record::get(std::string_view field) const {
    if (spec_ == nullptr) return nullptr;
    for (size_t i = 0; i < spec_->fields.size(); ++i)
        if (spec_->fields[i].name == field) return values_[i];
    return nullptr;
}

std::optional<std::string> Record::string(std::string_view field) const {
    const Json* v = get(field);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::optional<bool> Record::boolean(std::string_view field) const {
    const Json* v = get(field);
    if (v == nullptr || !v->is_boolean()) return std::nullopt;
    return v->get<bool>();
}

std::optional<uint64_t> Record::unsigned_int(std::string_view field) const {
    const Json* v = get(field);
    if (v == nullptr || !v->is_number_integer()) return std::nullopt;
    return v->get<uint64_t>();
}

std::optional<Record> Record::record(std::string_view field) const {
    const Json* v = get(field);
    if (v == nullptr || spec_ == nullptr) return std::nullopt;
    for (const auto& f : spec_->fields) {
        if (f.name != field || f.record == nullptr) continue;
        auto r = read(*v, *f.record);
        if (!r) return std::nullopt;
        return std::move(*r);
    }
    return std::nullopt;
}

Result<Record, TextError> read(const Json& value, const RecordSpec& spec) {
    std::vector<const Json*> values;
    if (auto r = check_record(value, spec, &values); !r) return std::unexpected(r.error());
    return Record(&spec, std::move(values));
}

Result<Record, TextError> read_text(std::string_view text, const RecordSpec& spec, Json& doc) {
    auto parsed = json_parse_strict_members(text);
    if (!parsed) return std::unexpected(parsed.error());
    doc = std::move(*parsed);
    return read(doc, spec);
}

std::vector<std::string> strings_of(const Json& array) {
    std::vector<std::string> out;
    out.reserve(array.size());
    for (const auto& e : array) out.push_back(e.get<std::string>());
    return out;
}

std::vector<uint64_t> unsigned_of(const Json& array) {
    std::vector<uint64_t> out;
    out.reserve(array.size());
    for (const auto& e : array) out.push_back(e.get<uint64_t>());
    return out;
}

std::vector<std::pair<std::string, uint64_t>> unsigned_map_of(const Json& map) {
    std::vector<std::pair<std::string, uint64_t>> out;
    for (auto it = map.begin(); it != map.end(); ++it) {
        auto same = std::find_if(out.begin(), out.end(), [&](const auto& p) { return p.first == it.key(); });
        if (same != out.end())
            same->second = it.value().get<uint64_t>();
        else
            out.emplace_back(it.key(), it.value().get<uint64_t>());
    }
    return out;
}

}  // namespace qel::json_record
