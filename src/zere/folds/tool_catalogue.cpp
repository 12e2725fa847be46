#include "zere/folds/tool_catalogue.hpp"

#include <map>
#include <shared_mutex>
#include <utility>

#include <boost/unordered/unordered_flat_set.hpp>

#include "base/json.hpp"
#include "zere/capability/tools.hpp"

namespace qel::zere::capability {

namespace {

// Decodes one UTF-8 character at the front (or back) of `s`; 0 bytes when it is not well formed.
struct Char {
    uint32_t cp = 0;
    size_t len = 0;
};

Char decode_front(std::string_view s) noexcept {
    if (s.empty()) return {};
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) return {b0, 1};
    size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
    if (len == 0 || s.size() < len) return {};
    uint32_t cp = b0 & (0x7F >> len);
    for (size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if ((b & 0xC0) != 0x80) return {};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, len};
}

Char decode_back(std::string_view s) noexcept {
    // A character is at most four bytes; step back over continuation bytes to its lead byte.
    for (size_t len = 1; len <= 4 && len <= s.size(); ++len) {
        const auto b = static_cast<unsigned char>(s[s.size() - len]);
        if ((b & 0xC0) == 0x80) continue;
        Char c = decode_front(s.substr(s.size() - len));
        return c.len == len ? c : Char{};
    }
    return {};
}

// The Unicode White_Space property.
bool is_unicode_space(uint32_t cp) noexcept {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// The metadata "tool::{tool_id}::tags" split at every ',', each part trimmed, empty parts dropped.
std::vector<std::string> split_tool_tags(std::string_view value) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        const size_t comma = value.find(',', start);
        const std::string_view part = trim_unicode_space(
            value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (!part.empty()) out.emplace_back(part);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

std::optional<std::string> metadata_value(const std::map<std::string, std::string>& metadata, const std::string& key) {
    auto it = metadata.find(key);
    if (it == metadata.end()) return std::nullopt;
    return it->second;
}

ToolDescriptor describe_tool(ToolCapability&& tool, const std::map<std::string, std::string>& metadata) {
    const std::string prefix = "tool::" + tool.tool_id + "::";
    ToolDescriptor d;
    d.description = metadata_value(metadata, prefix + "description");
    d.input_schema = metadata_value(metadata, prefix + "input_schema");
    d.output_schema = metadata_value(metadata, prefix + "output_schema");
    d.pricing_terms = metadata_value(metadata, prefix + "pricing_terms");
    // Only the one-character "1" turns streaming on ("true", "01", " 1" do not).
    const auto streaming = metadata_value(metadata, prefix + "streaming");
    d.streaming = streaming && *streaming == "1";
    if (auto tags = metadata_value(metadata, prefix + "tags")) d.tags = split_tool_tags(*tags);
    d.tool_id = std::move(tool.tool_id);
    d.name = std::move(tool.name);
    d.version = std::move(tool.version);
    d.requires_ = std::move(tool.requires_);
    d.estimated_time_ms = tool.estimated_time_ms;
    d.stateless = tool.stateless;
    return d;
}

struct Group {
    ToolDescriptor descriptor;
    boost::unordered_flat_set<uint64_t> publishers;
};

nlohmann::ordered_json optional_text(const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) noexcept {
    while (!text.empty()) {
        Char c = decode_front(text);
        if (c.len == 0 || !is_unicode_space(c.cp)) break;
        text.remove_prefix(c.len);
    }
    while (!text.empty()) {
        Char c = decode_back(text);
        if (c.len == 0 || !is_unicode_space(c.cp)) break;
        text.remove_suffix(c.len);
    }
    return text;
}

nlohmann::ordered_json ToolDescriptor::to_json() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["tool_id"] = tool_id;
    j["name"] = name;
    j["version"] = version;
    j["description"] = optional_text(description);
    j["input_schema"] = optional_text(input_schema);
    j["output_schema"] = optional_text(output_schema);
    j["requires"] = requires_;
    j["estimated_time_ms"] = estimated_time_ms;
    j["stateless"] = stateless;
    j["streaming"] = streaming;
    j["tags"] = tags;
    if (pricing_terms) j["pricing_terms"] = *pricing_terms;
    j["node_count"] = node_count;
    return j;
}

nlohmann::json ToolDescriptor::to_sorted_json() const {
    const nlohmann::ordered_json ordered = to_json();
    nlohmann::json j = nlohmann::json::object();
    for (const auto& [key, value] : ordered.items()) j[key] = value;
    return j;
}

std::string tool_list_json(const std::vector<ToolDescriptor>& tools) {
    nlohmann::ordered_json arr = nlohmann::ordered_json::array();
    for (const auto& t : tools) arr.push_back(t.to_json());
    return json_write_record(arr);
}

std::vector<ToolDescriptor> list_tools_compiled(const folds::CapabilityFold& fold, const CompiledTagMatcher* matcher) {
    // Ordered by (tool_id, version) byte by byte, so the result comes out sorted.
    std::map<std::pair<std::string, std::string>, Group> groups;
    std::vector<Tag> parsed;
    {
        auto& state = fold.state();
        std::shared_lock lock(state.mu);
        for (const auto& [key, entry] : state.entries) {
            const auto& tags = entry.content.tags;
            if (matcher && !matcher->matches_any(tags)) continue;
            parsed.clear();
            for (const auto& text : tags) {
                if (auto t = Tag::parse(text)) parsed.push_back(std::move(*t));
            }
            for (ToolCapability& tool : decode_tools(parsed)) {
                ToolDescriptor d = describe_tool(std::move(tool), entry.content.metadata);
                Group& group = groups[{d.tool_id, d.version}];
                // The descriptor seen last stands for the key; the publishers accumulate.
                group.descriptor = std::move(d);
                group.publishers.insert(key.publisher);
            }
        }
    }
    std::vector<ToolDescriptor> out;
    out.reserve(groups.size());
    for (auto& [_, g] : groups) {
        g.descriptor.node_count = static_cast<uint32_t>(g.publishers.size());
        out.push_back(std::move(g.descriptor));
    }
    return out;
}

Result<std::vector<ToolDescriptor>, TagMatcherError> list_tools(const folds::CapabilityFold& fold,
                                                                const std::optional<TagMatcher>& matcher) {
    if (!matcher) return list_tools_compiled(fold, nullptr);
    auto compiled = matcher->compile();
    if (!compiled) return std::unexpected(compiled.error());
    return list_tools_compiled(fold, &*compiled);
}

}  // namespace qel::zere::capability
