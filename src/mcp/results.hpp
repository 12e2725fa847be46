#pragma once
// The MCP tool result (CallToolResult) with its JSON form, the rule that turns its content into plain
// text, and the bytes a caller signs to invoke a bridged tool.
//
// JSON form: {"content":[...],"isError":<bool>} followed by ,"structuredContent":<value> only when one
// is present; compact. Reading (one value nested at most 128 deep, only white space after it): an
// object whose three keys are optional (an empty list, false, absent; null structured content is
// absent), other keys skipped, a key twice refused; or a list of up to three values read positionally.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace qel::mcp {

struct CallToolResult {
    std::vector<nlohmann::json> content;
    bool is_error = false;
    std::optional<nlohmann::json> structured_content;

    friend bool operator==(const CallToolResult&, const CallToolResult&) = default;
};

// The compact text, or "encode tool result: <message>".
Result<std::string, std::string> encode_call_tool_result(const CallToolResult& result);
Result<CallToolResult, TextError> read_call_tool_result(std::string_view json);

// A result of one text item.
CallToolResult text_result(std::string text, bool is_error);

// The "text" strings of the items whose "type" is exactly "text", joined without separator.
std::string tool_result_text(std::span<const nlohmann::json> content);

// "qel-mcp-invoke-v1" | u32 len | tool id | u32 len | payload | u64 time | u64 counter (little-endian).
std::vector<uint8_t> invocation_signing_bytes(std::string_view tool_id, std::span<const uint8_t> payload,
                                              uint64_t time_secs, uint64_t counter);

}  // namespace qel::mcp
