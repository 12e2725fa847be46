#pragma once
// The tool catalogue: the tools the mesh publishes as this node's capability index sees them, one
// row per (tool_id, version) with the number of distinct nodes that publish it. Nodes publish tools
// as numbered software-axis tags ("software.tool.{i}.{field}=...") and metadata under
// "tool::{tool_id}::{field}"; all versions of one tool in one index entry share that metadata.
//
// The listing walks the index once under its read lock, in memory, without network traffic; a tool
// watch repeats it on every change of the index.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "zere/capability/matcher.hpp"
#include "zere/folds/capability_index.hpp"

namespace qel::zere::capability {

struct ToolDescriptor {
    std::string tool_id;
    std::string name;
    std::string version;  // "1.0.0" when the publisher gave none
    std::optional<std::string> description;
    std::optional<std::string> input_schema;   // a JSON document as text
    std::optional<std::string> output_schema;  // a JSON document as text
    std::vector<std::string> requires_;        // `requires` is a keyword
    uint32_t estimated_time_ms = 0;
    bool stateless = true;
    bool streaming = false;
    std::vector<std::string> tags;
    std::optional<std::string> pricing_terms;
    uint32_t node_count = 0;

    // The fields in declaration order under their own names ("requires" without the underscore);
    // absent description and schemas are null, absent pricing terms are left out.
    nlohmann::ordered_json to_json() const;
    // The same members in a map ordered by name: written out, they come in ascending byte order of
    // their names ("description", "estimated_time_ms", ..., "version").
    nlohmann::json to_sorted_json() const;

    friend bool operator==(const ToolDescriptor&, const ToolDescriptor&) = default;
};

// The catalogue sorted by tool_id, then version, both compared byte by byte. With a matcher, only the
// index entries whose tags it selects take part. A Regex matcher is refused before the index is read.
// When several publishers describe one (tool_id, version) differently, the row shows one of them.
Result<std::vector<ToolDescriptor>, TagMatcherError> list_tools(const folds::CapabilityFold& fold,
                                                                const std::optional<TagMatcher>& matcher = {});

// As above with an already compiled matcher (or none); never fails.
std::vector<ToolDescriptor> list_tools_compiled(const folds::CapabilityFold& fold, const CompiledTagMatcher* matcher);

// The listing as one JSON text: an array of descriptor objects in listing order.
std::string tool_list_json(const std::vector<ToolDescriptor>& tools);

// Leading and trailing Unicode white space removed (the White_Space characters, UTF-8 encoded).
std::string_view trim_unicode_space(std::string_view text) noexcept;

}  // namespace qel::zere::capability
