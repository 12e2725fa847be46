#pragma once
// Tool schemas read back from their compact texts, their hash (a fingerprint that does not change when
// members are reordered or a "required" list is permuted), and the matcher of known MCP server packages
// behind credential classification.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "mcp/lowering.hpp"

namespace qel::mcp {

// A schema text as one JSON value nested at most 127 deep, only white space after it; a refusal reads
// "bridged tool <tool id> has a malformed <which> schema: <parser message>".
Result<nlohmann::json, std::string> read_schema_text(std::string_view text, std::string_view tool_id,
                                                     std::string_view which);

struct ToolSchemas {
    nlohmann::json input;
    std::optional<nlohmann::json> output;
};
// The descriptor's input schema (absent: the empty object) and output schema (absent stays absent).
Result<ToolSchemas, std::string> read_tool_schemas(const ToolDescriptor& descriptor);

// Members in key order, and the strings of an array of two or more under a key "required" sorted.
nlohmann::json canonicalize_schema(const nlohmann::json& value);

// The first 16 bytes of unkeyed BLAKE2s-256 over the canonical compact text, as 32 lower-case hex.
std::string tool_schema_hash(const nlohmann::json& value);

// True when an ASCII-lowercased copy of `text` holds one of the known outside server packages.
bool match_known_mcp_server(std::string_view text);

}  // namespace qel::mcp
