#pragma once
// Lowering one MCP tool definition into the mesh's description of it: the tool id (the name itself
// when it is a valid id, else a sanitised name with a hash suffix), the tool descriptor, and the bridge
// metadata under "tool::<tool id>::<suffix>". Pure and total.
//
// Every JSON text made here is compact with object members in ascending byte order of their keys.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "zere/folds/tool_catalogue.hpp"

namespace qel::mcp {

using ToolDescriptor = zere::capability::ToolDescriptor;

// One entry of an MCP server's tools/list answer.
struct Tool {
    std::string name;
    std::optional<std::string> title;
    std::optional<std::string> description;
    nlohmann::json input_schema = nlohmann::json::object();
    std::optional<nlohmann::json> output_schema;
};

// Reads a definition from its JSON object: "name" required, "title", "description", "inputSchema",
// "outputSchema" optional (null counts as absent), other keys skipped, one of the five twice refused.
Result<Tool, TextError> read_tool(std::string_view json);

enum class Substitutability : uint8_t { ProviderLocal, ProviderEquivalent };
enum class CredentialStatus : uint8_t { Credentialed, ExternalApi, Unknown, None };
std::string_view to_string(Substitutability s) noexcept;
std::string_view to_string(CredentialStatus s) noexcept;
std::optional<Substitutability> parse_substitutability(std::string_view text) noexcept;
std::optional<CredentialStatus> parse_credential_status(std::string_view text) noexcept;

struct LoweringContext {
    std::string server_version;
    std::map<std::string, std::string> pricing;  // MCP tool name -> pricing terms JSON text
    Substitutability substitutability = Substitutability::ProviderLocal;
    CredentialStatus credential_status = CredentialStatus::None;
};

struct LoweredTool {
    ToolDescriptor descriptor;
    std::string mcp_name;
    std::map<std::string, std::string> bridge_metadata;
};

inline constexpr std::size_t kMaxToolIdBytes = 200;

// The service through which a node answers what its bridged tools are (mcp/describe.hpp serves it);
// named here, with the ids a node keeps for itself, so the lowering needs nothing of the describe layer.
inline constexpr std::string_view kDescribeService = "mcp.bridge.describe";

// True for the ids of services a node runs itself: every "qel." name, the describe service and the
// aggregator's services.
bool is_reserved_service_id(std::string_view id) noexcept;

// The name when it is a valid tool id that is not a reserved service id, else its sanitised form with
// "_" and six hex digits.
std::string tool_id_for(std::string_view mcp_name);
// The sanitised form alone: the name lowered to [a-z0-9-] (every other character "_"), cut to fit,
// then "_" and six hex digits of its SipHash.
std::string hashed_tool_id(std::string_view mcp_name);
bool is_valid_tool_id(std::string_view name) noexcept;

// `hashed_id` serves the tool under hashed_tool_id even when its name is a valid, unreserved id: the
// publisher asks for it when the name is a service the node already runs (one of the user's own).
LoweredTool lower_tool_descriptor(const Tool& tool, const LoweringContext& context, bool hashed_id = false);

// "tool::<tool id>::<suffix>"
std::string bridge_key(std::string_view tool_id, std::string_view suffix);

}  // namespace qel::mcp
