#pragma once
// The describe service "mcp.bridge.describe": the records of the bridged tools a caller may use, the
// request and response bodies, the catalog the service answers from, and its handler.
//
// BridgedToolInfo members, in the order they are written: "tool_id", "name", "description" (when
// present), "input_schema", "output_schema" (when present), "version", "compat_tier",
// "credential_status", "substitutability", "visibility", "invocation_scope", "schema_hash",
// "pricing_terms" (when present). Reading: any order, unknown members skipped, a member twice refused,
// null in the three optional members counts as absent, a missing "schema_hash" reads as "", the array
// of the 13 values in that order is accepted too; nesting at most 128 deep.

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_set.hpp>
#include <nlohmann/json.hpp>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "mcp/lowering.hpp"
#include "zere/rpc/server/rpc_server.hpp"

namespace qel::mcp {

inline constexpr uint16_t kStatusNotAdmitted = 0x8001;
inline constexpr uint16_t kStatusBadRequest = 0x8002;
inline constexpr std::string_view kOwnerScopeRefusal = "caller root identity does not match owner scope";

struct BridgedToolInfo {
    std::string tool_id;
    std::string name;
    std::optional<std::string> description;
    nlohmann::json input_schema;
    std::optional<nlohmann::json> output_schema;
    std::string version;
    std::string compat_tier;
    std::string credential_status;
    std::string substitutability;
    std::string visibility;
    std::string invocation_scope;
    std::string schema_hash;
    std::optional<std::string> pricing_terms;

    void write(std::string& out) const;
    friend bool operator==(const BridgedToolInfo&, const BridgedToolInfo&) = default;
};

// The record of a lowered tool, or the schema error ("bridged tool <id> has a malformed ...").
Result<BridgedToolInfo, std::string> build_bridged_tool_info(const LoweredTool& tool);

// {} without a filter, {"tool_id":"<id>"} with one.
std::string encode_describe_request(const std::optional<std::string>& tool_id);
// The server's reading: an object (unknown members skipped) or an array of at most the one value.
Result<std::optional<std::string>, TextError> read_describe_request(std::string_view body);

std::string encode_describe_response(const std::vector<BridgedToolInfo>& tools);
Result<std::vector<BridgedToolInfo>, TextError> read_describe_response(std::string_view body);

using OriginSet = boost::unordered_flat_set<uint64_t>;

struct BridgedToolGroup {
    std::vector<BridgedToolInfo> tools;
    OriginSet owner_origins;
    bool allow_any_caller = false;
    // Each record's compact text, written once when the group enters a catalog: a describe request
    // copies them instead of writing the schemas again.
    std::vector<std::string> written;

    bool admits(uint64_t origin) const { return allow_any_caller || owner_origins.contains(origin); }
};

// The node's groups as one immutable snapshot; publishing swaps in a whole new one.
class BridgeCatalog {
public:
    using Snapshot = std::shared_ptr<const std::vector<BridgedToolGroup>>;
    Snapshot snapshot() const;
    // The groups and the whole answer to a caller every group admits, asking for no one tool: written
    // once per publication change, shared by every such request.
    std::pair<Snapshot, Bytes> snapshot_with_body() const;
    // Writes every record's text and the whole answer, then swaps the groups in.
    void replace(std::shared_ptr<std::vector<BridgedToolGroup>> next);

private:
    mutable std::shared_mutex mu_;
    Snapshot groups_ = std::make_shared<const std::vector<BridgedToolGroup>>();
    Bytes everything_ = Bytes::copy_from(std::string_view("{\"tools\":[]}"));
};

// One request: owner-scope admission (0x8001) before the body is read, then the body (0x8002), then
// {"tools":[...]} of every admitting group, filtered on the named tool.
zere::rpc::UnaryOutcome handle_describe(const BridgeCatalog& catalog, uint64_t caller_origin,
                                        std::span<const uint8_t> body);

std::shared_ptr<zere::rpc::UnaryHandler> describe_handler(std::shared_ptr<BridgeCatalog> catalog);

}  // namespace qel::mcp
