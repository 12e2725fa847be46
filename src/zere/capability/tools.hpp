#pragma once
// Tool descriptors. A set carries its tools as numbered software-axis tags
// "software.tool.{i}.{field}={value}" and the two JSON schemas as metadata under
// "tool::{tool_id}::input_schema" and "tool::{tool_id}::output_schema".

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zere/capability/tags.hpp"

namespace qel::zere::capability {

struct ToolCapability {
    std::string tool_id;
    std::string name;
    std::string version = "1.0.0";
    std::vector<std::string> requires_;  // `requires` is a keyword
    std::optional<std::string> input_schema;
    std::optional<std::string> output_schema;
    uint32_t estimated_time_ms = 0;
    bool stateless = true;

    friend bool operator==(const ToolCapability&, const ToolCapability&) = default;
};

// The tools held in `tags`, one per index in ascending numeric order, schemas absent. Only
// software-axis tags "tool.{index}.{field}" count; an index is a decimal u32 (leading zeros and one
// '+' allowed). When two tags set one field of one index, the later one in `tags` wins.
std::vector<ToolCapability> decode_tools(std::span<const Tag> tags);

}  // namespace qel::zere::capability
