#pragma once
// One invocation of a capability "<provider>/<tool id>" through the gateway: the provider's node id,
// the arguments as compact JSON, the payment headers, a signed call, the answer turned into a tool
// result or a GatewayCallError, and failover to equivalent providers when the primary cannot be
// reached. A call that carries a payment quote never fails over: the quote was issued by the primary
// and must not reach another provider. The gateway's invoke deadline, when it has one, bounds the
// whole invoke: the primary's attempts and the failovers share it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "mcp/describe.hpp"
#include "mcp/gateway/gateway.hpp"
#include "mcp/gateway/signed_call.hpp"
#include "mcp/results.hpp"

namespace qel::mcp {

// Decimal or 0x/0X hexadecimal after trimming Unicode white space, one leading "+" allowed; else
// NotFound "provider `<provider>` is not a node id" with the untrimmed text.
Result<uint64_t, GatewayCallError> parse_node_id(std::string_view provider);

// The mapping of one answer: Ok (the body read as a result), an RpcError (a status or no answer).
Result<CallToolResult, GatewayCallError> map_provider_answer(
    const Result<zere::rpc::UnaryReply, zere::rpc::RpcError>& answer);

// The schematic of a refusal: exactly one header named "qel-failure-schematic" (ASCII case ignored)
// that reads as a schematic of the object "qel.payment.failure@1"; else none.
std::optional<FailureSchematic> schematic_of(std::span<const zere::rpc::RpcHeader> headers);

struct GatewayCall {
    std::string provider;
    std::string tool_id;
    nlohmann::json arguments = nlohmann::json::object();
    std::optional<std::string> quote;
    std::optional<std::vector<uint8_t>> quote_signature;
    bool retry_unrouted_only = false;  // the retry flag: repeat only when there was no route
};

rt::Task<Result<CallToolResult, GatewayCallError>> call_provider(
    std::shared_ptr<ZereGateway> gateway, uint64_t node, std::string tool_id, Bytes body,
    std::vector<zere::rpc::RpcHeader> headers, RetryRule retry,
    std::optional<std::chrono::steady_clock::time_point> deadline = {});

rt::Task<std::vector<std::pair<uint64_t, BridgedToolInfo>>> find_equivalent_providers(
    std::shared_ptr<ZereGateway> gateway, uint64_t primary, std::string tool_id);

rt::Task<Result<CallToolResult, GatewayCallError>> invoke_capability(std::shared_ptr<ZereGateway> gateway,
                                                                     GatewayCall call);

// The argument type checks of the Python gateway.
bool json_type_matches(std::string_view type_name, const nlohmann::json& value);
std::string declared_type_text(const nlohmann::json& type_value);

// The first failure of a caller's arguments against a tool's input schema (as its provider announced
// it), as the text the caller is shown; none when they pass. Only a schema that declares an object
// (its "type" is "object" or a list holding it, or it has "properties" or "required") is checked:
// the "required" names in their order, then each property that has an argument, in byte order of
// the names, against its declared "type" (a name, or a list of names of which one must match).
std::optional<std::string> check_tool_arguments(const nlohmann::json& schema, const nlohmann::json& arguments);

}  // namespace qel::mcp
