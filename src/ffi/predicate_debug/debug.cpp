#include "ffi/predicate_debug/debug.hpp"

#include <cstdint>
#include <map>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/saturating.hpp"
#include "zere/predicate/wire.hpp"

namespace qel::ffi::predicate_debug {

namespace {

using ::qel::zere::predicate::Tag;
using Metadata = decltype(CapabilityRecord::metadata);
using Ordered = nlohmann::ordered_json;

// Tags from an array value: strings only, none empty.
bool tags_from(const Ordered& v, std::vector<Tag>& out) {
    if (!v.is_array()) return false;
    out.reserve(v.size());
    for (const auto& t : v) {
        if (!t.is_string()) return false;
        auto tag = Tag::parse(t.get_ref<const std::string&>());
        if (!tag) return false;
        out.push_back(std::move(*tag));
    }
    return true;
}

// Metadata from an object value whose members are in text order (repeated names included): every value
// a string, the later of two equal names winning.
bool metadata_from(const Ordered& v, Metadata& out) {
    if (!v.is_object()) return false;
    for (const auto& [key, value] : v.items()) {
        if (!value.is_string()) return false;
        out.insert_or_assign(key, value.get_ref<const std::string&>());
    }
    return true;
}

bool record_from(const Ordered& v, CapabilityRecord& out) {
    if (v.is_array()) {
        return v.size() == 2 && tags_from(v[0], out.tags) && metadata_from(v[1], out.metadata);
    }
    if (!v.is_object()) return false;
    const Ordered* tags = nullptr;
    const Ordered* metadata = nullptr;
    for (const auto& [key, value] : v.items()) {
        const Ordered** slot = key == "tags" ? &tags : key == "metadata" ? &metadata : nullptr;
        if (slot == nullptr) continue;       // unknown fields are ignored
        if (*slot != nullptr) return false;  // a field given twice
        *slot = &value;
    }
    return tags != nullptr && metadata != nullptr && tags_from(*tags, out.tags) &&
           metadata_from(*metadata, out.metadata);
}

std::optional<Ordered> parse_members(std::string_view text) {
    auto doc = json_parse_strict_members(text);
    if (!doc) return std::nullopt;
    return std::move(*doc);
}

void append_trace(std::string& out, const PredicateTraceNode& node) {
    out.append("{\"children\":[");
    for (size_t i = 0; i < node.children.size(); ++i) {
        if (i != 0) out.push_back(',');
        append_trace(out, node.children[i]);
    }
    out.append("],\"label\":");
    json_append_quoted(out, node.label);
    out.append(node.result ? ",\"result\":true}" : ",\"result\":false}");
}

struct Counts {
    uint64_t evaluated = 0;
    uint64_t matched = 0;
};
using StatMap = std::map<std::string, Counts, std::less<>>;

void count_trace(const PredicateTraceNode& node, StatMap& stats) {
    auto it = stats.try_emplace(node.label).first;
    it->second.evaluated = saturating_add(it->second.evaluated, uint64_t{1});
    if (node.result) it->second.matched = saturating_add(it->second.matched, uint64_t{1});
    for (const auto& child : node.children) count_trace(child, stats);
}

std::string report_json(const StatMap& stats, uint64_t matched, uint64_t total) {
    std::string out = "{\"clause_stats\":[";
    bool first = true;
    for (const auto& [label, counts] : stats) {
        if (!first) out.push_back(',');
        first = false;
        out.append("{\"evaluated\":");
        out.append(std::to_string(counts.evaluated));
        out.append(",\"label\":");
        json_append_quoted(out, label);
        out.append(",\"matched\":");
        out.append(std::to_string(counts.matched));
        out.push_back('}');
    }
    out.append("],\"matched\":");
    out.append(std::to_string(matched));
    out.append(",\"total_candidates\":");
    out.append(std::to_string(total));
    out.push_back('}');
    return out;
}

// A count as a report carries it: a non-negative JSON integer (the reader keeps those that fit 64 bits
// as unsigned; anything else, fractions and exponent forms included, reads as a float), else 0.
uint64_t count_of(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return 0;
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_unsigned()) return 0;
    return it->get<uint64_t>();
}

nlohmann::json redact_node(const nlohmann::json& node, const RedactionKeys& keys) {
    nlohmann::json out = nlohmann::json::object();
    std::string label;
    nlohmann::json result;  // null unless the node has one
    nlohmann::json children = nlohmann::json::array();
    if (node.is_object()) {
        if (auto it = node.find("label"); it != node.end() && it->is_string()) label = it->get<std::string>();
        if (auto it = node.find("result"); it != node.end()) result = *it;
        if (auto it = node.find("children"); it != node.end() && it->is_array()) {
            // The reader's nesting limit bounds this recursion.
            for (const auto& child : *it) children.push_back(redact_node(child, keys));
        }
    }
    out["children"] = std::move(children);
    out["label"] = redact_metadata_label(label, keys);
    out["result"] = std::move(result);
    return out;
}

}  // namespace

std::optional<Predicate> read_predicate(std::string_view text) {
    auto wire = ::qel::zere::predicate::PredicateWire::deserialize(text);
    if (!wire) return std::nullopt;
    auto p = ::qel::zere::predicate::from_wire(std::move(*wire));
    if (!p) return std::nullopt;
    return std::move(*p);
}

std::optional<std::vector<Tag>> read_tags(std::string_view text) {
    auto doc = parse_members(text);
    if (!doc) return std::nullopt;
    std::vector<Tag> tags;
    if (!tags_from(*doc, tags)) return std::nullopt;
    return tags;
}

std::optional<CapabilityRecord> read_record(std::string_view tags_text, std::string_view metadata_text) {
    CapabilityRecord record;
    auto tags = read_tags(tags_text);
    if (!tags) return std::nullopt;
    record.tags = std::move(*tags);
    auto doc = parse_members(metadata_text);
    if (!doc || !metadata_from(*doc, record.metadata)) return std::nullopt;
    return record;
}

std::optional<std::vector<CapabilityRecord>> read_records(std::string_view text) {
    auto doc = parse_members(text);
    if (!doc || !doc->is_array()) return std::nullopt;
    std::vector<CapabilityRecord> records(doc->size());
    for (size_t i = 0; i < records.size(); ++i) {
        if (!record_from((*doc)[i], records[i])) return std::nullopt;
    }
    return records;
}

std::optional<RedactionKeys> read_keys(std::string_view text) {
    auto doc = parse_members(text);
    if (!doc || !doc->is_array()) return std::nullopt;
    RedactionKeys keys;
    for (const auto& k : *doc) {
        if (!k.is_string()) return std::nullopt;
        keys.insert(k.get<std::string>());
    }
    return keys;
}

std::string trace_json(const PredicateTraceNode& root) {
    std::string out;
    // The trace's depth is the predicate's, which its builders keep within 256 levels.
    append_trace(out, root);
    return out;
}

std::string aggregate_report_json(const Predicate& p, const std::vector<CapabilityRecord>& records) {
    StatMap stats;
    uint64_t matched = 0;
    for (const auto& record : records) {
        const auto traced = ::qel::zere::predicate::evaluate_with_trace(p, record);
        if (traced.result) ++matched;
        count_trace(traced.root, stats);
    }
    return report_json(stats, matched, records.size());
}

std::string redact_metadata_label(std::string_view label, const RedactionKeys& keys) {
    struct Form {
        std::string_view prefix;
        std::string_view separator;
        size_t min_length;
        bool quoted;  // the value stands between the separator's quote and a closing quote
    };
    static constexpr Form kForms[] = {
        {"MetadataEquals(", "=", 16, false},
        {"MetadataMatches(", " contains \"", 17, true},
        {"MetadataNumericAtLeast(", " >= ", 24, false},
    };
    if (keys.empty()) return std::string(label);
    for (const Form& f : kForms) {
        if (label.size() < f.min_length || !label.starts_with(f.prefix) || !label.ends_with(')')) continue;
        if (f.quoted && label[label.size() - 2] != '"') continue;
        const std::string_view inner = label.substr(f.prefix.size(), label.size() - f.prefix.size() - 1);
        // The first separator whose preceding text is a redacted key fixes the key, so keys that hold the
        // separator themselves are found too.
        for (size_t at = inner.find(f.separator); at != std::string_view::npos; at = inner.find(f.separator, at + 1)) {
            const std::string_view key = inner.substr(0, at);
            if (!keys.contains(key)) continue;
            std::string out;
            out.reserve(label.size() + 12);
            out.append(f.prefix);
            out.append(key);
            out.append(f.separator);
            out.append("<redacted>");
            out.append(f.quoted ? "\")" : ")");
            return out;
        }
        return std::string(label);
    }
    return std::string(label);
}

std::optional<std::string> redact_report(std::string_view report_text, const RedactionKeys& keys) {
    auto report = json_parse_strict(report_text);
    if (!report || !report->is_object()) return std::nullopt;
    auto stats_it = report->find("clause_stats");
    if (stats_it == report->end() || !stats_it->is_array()) return std::nullopt;
    StatMap merged;
    for (const auto& entry : *stats_it) {
        if (!entry.is_object()) return std::nullopt;
        auto label = entry.find("label");
        if (label == entry.end() || !label->is_string()) return std::nullopt;
        auto& counts = merged[redact_metadata_label(label->get_ref<const std::string&>(), keys)];
        counts.evaluated = saturating_add(counts.evaluated, count_of(entry, "evaluated"));
        counts.matched = saturating_add(counts.matched, count_of(entry, "matched"));
    }
    return report_json(merged, count_of(*report, "matched"), count_of(*report, "total_candidates"));
}

std::optional<std::string> redact_trace(std::string_view trace_text, const RedactionKeys& keys) {
    auto trace = json_parse_strict(trace_text);
    if (!trace) return std::nullopt;
    return json_write_compact(redact_node(*trace, keys));
}

std::optional<std::string> where_header_value(const Predicate& p) {
    std::string value = ::qel::zere::predicate::PredicateWire::from_predicate(p).to_json();
    if (value.size() > kMaxWhereHeaderBytes) return std::nullopt;
    return value;
}

}  // namespace qel::ffi::predicate_debug
