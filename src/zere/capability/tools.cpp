#include "zere/capability/tools.hpp"

#include <algorithm>
#include <map>

#include "zere/capability/sets.hpp"
#include "zere/capability/views.hpp"

namespace qel::zere::capability {

namespace {

std::vector<std::string> split_commas(std::string_view value) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        const size_t comma = value.find(',', start);
        out.emplace_back(value.substr(start, comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

std::string join_commas(const std::vector<std::string>& items) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        out += items[i];
    }
    return out;
}

bool is_tool_tag(const Tag& t) { return t.is_axis() && t.axis() == TagAxis::Software && t.key().starts_with("tool."); }

}  // namespace

std::vector<ToolCapability> decode_tools(std::span<const Tag> tags) {
    std::map<uint32_t, ToolCapability> by_index;
    for (const Tag& t : tags) {
        if (!is_tool_tag(t) || t.key().size() <= 5) continue;
        const std::string_view rest = t.key().substr(5);
        const size_t dot = rest.find('.');
        if (dot == std::string_view::npos) continue;
        const auto index = parse_tag_number(rest.substr(0, dot), UINT32_MAX);
        if (!index) continue;
        ToolCapability& tool = by_index[static_cast<uint32_t>(*index)];
        const std::string_view field = rest.substr(dot + 1);
        const std::string_view value = t.value();
        if (field == "tool_id")
            tool.tool_id = value;
        else if (field == "name")
            tool.name = value;
        else if (field == "version")
            tool.version = value;
        else if (field == "requires") {
            if (!value.empty()) tool.requires_ = split_commas(value);
        } else if (field == "stateless")
            tool.stateless = value == "true";
        else if (field == "estimated_time_ms") {
            tool.estimated_time_ms = static_cast<uint32_t>(parse_tag_number(value, UINT32_MAX).value_or(0));
        }
    }
    std::vector<ToolCapability> out;
    out.reserve(by_index.size());
    for (auto& [_, tool] : by_index) out.push_back(std::move(tool));
    return out;
}

CapabilitySet& CapabilitySet::encode_tool_tags(const std::vector<ToolCapability>& tools) {
    std::erase_if(tags, is_tool_tag);
    std::vector<std::string_view> ids;
    ids.reserve(tools.size());
    for (const auto& tool : tools) ids.push_back(tool.tool_id);
    // Only the schema entries of the listed tools are rewritten here; every other "tool::<id>::" entry
    // (a description, a bridge's classification) belongs to whoever wrote it and stays.
    std::erase_if(metadata, [&](const auto& entry) {
        std::string_view key = entry.first;
        if (!key.starts_with("tool::")) return false;
        key.remove_prefix(6);
        const std::size_t sep = key.find("::");
        if (sep == std::string_view::npos) return false;
        const std::string_view field = key.substr(sep + 2);
        if (field != "input_schema" && field != "output_schema") return false;
        return std::find(ids.begin(), ids.end(), key.substr(0, sep)) != ids.end();
    });
    for (size_t i = 0; i < tools.size(); ++i) {
        const ToolCapability& tool = tools[i];
        const std::string p = "tool." + std::to_string(i) + ".";
        auto put = [&](const char* field, std::string value) {
            tags.insert(Tag::axis_value(TagAxis::Software, p + field, std::move(value)));
        };
        if (!tool.tool_id.empty()) put("tool_id", tool.tool_id);
        if (!tool.name.empty()) put("name", tool.name);
        if (!tool.version.empty()) put("version", tool.version);
        if (!tool.requires_.empty()) put("requires", join_commas(tool.requires_));
        if (tool.estimated_time_ms != 0) put("estimated_time_ms", std::to_string(tool.estimated_time_ms));
        put("stateless", tool.stateless ? "true" : "false");
    }
    // Tools sharing an id share the metadata keys: the later tool's schema wins.
    for (const ToolCapability& tool : tools) {
        if (tool.input_schema) metadata["tool::" + tool.tool_id + "::input_schema"] = *tool.input_schema;
        if (tool.output_schema) metadata["tool::" + tool.tool_id + "::output_schema"] = *tool.output_schema;
    }
    return *this;
}

CapabilitySet& CapabilitySet::extend_tools(const std::vector<ToolCapability>& more) {
    std::vector<ToolCapability> all;
    {
        TagView view(*this);
        all = view.tools();
    }
    all.insert(all.end(), more.begin(), more.end());
    return encode_tool_tags(all);
}

CapabilitySet& CapabilitySet::add_tool(const ToolCapability& tool) { return extend_tools({tool}); }

}  // namespace qel::zere::capability
