#pragma once
// The invocation service of one bridged tool. Each request is checked in this order, the first
// failing check answering:
//   1. delegation, when the tool has a verifier and the request carries "qel-delegation" (the first
//      header of each byte-exact name): no "qel-delegation-sig" or a refused chain -> 0x8005;
//   2. owner scope, for calls that are not delegated -> 0x8001;
//   3. arguments: an empty body is {}, otherwise one JSON object nested at most 128 deep -> 0x8002;
//   4. payment, for a priced tool: the payment failure response (0x8006 with its schematic header);
//   5. the invocation check -> 0x8007 with its text;
//   6. the tool: an MCP-layer failure -> 0x8003, an application error as given, a result with isError
//      -> 0x8004 carrying the result's JSON text, otherwise status 0 with that text.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "mcp/describe.hpp"
#include "mcp/errors.hpp"
#include "mcp/failure.hpp"
#include "mcp/results.hpp"
#include "runtime/runtime.hpp"
#include "sdk/delegation/invocation_verifier.hpp"
#include "zere/rpc/server/call.hpp"

namespace qel::mcp {

inline constexpr uint16_t kStatusMcpFailure = 0x8003;
inline constexpr uint16_t kStatusToolError = 0x8004;
inline constexpr uint16_t kStatusDelegationRefused = 0x8005;
inline constexpr uint16_t kStatusCheckRefused = 0x8007;
inline constexpr std::string_view kPaymentQuoteHeader = "qel-payment-quote";
inline constexpr std::string_view kPaymentQuoteSigHeader = "qel-payment-quote-sig";

struct ApplicationError {
    uint16_t code = 0;
    std::string message;
};
using InvokeOutcome = std::variant<CallToolResult, ApplicationError, McpError>;

// Runs a tool by its MCP name with a JSON object of arguments.
class ToolInvoker {
public:
    virtual ~ToolInvoker() = default;
    virtual rt::Task<InvokeOutcome> invoke(std::string tool_name, nlohmann::json arguments) = 0;
};

// (tool id, caller origin hash, delegated) -> nothing to admit, or the refusal text.
using InvocationCheck = std::function<rt::Task<std::optional<std::string>>(std::string, uint64_t, bool)>;

struct BridgedToolState {
    std::string tool_name;
    std::string tool_id;
    OriginSet owner_scope;
    bool allow_any_caller = false;
    std::shared_ptr<ToolInvoker> invoker;
    std::shared_ptr<sdk::delegation::InvocationVerifier> delegation_verifier;
    std::shared_ptr<const InvocationCheck> invocation_check;
    std::shared_ptr<PaymentAdmission> payment_admission;
    bool priced = false;
};

// The value of the first header named exactly `name`.
const std::vector<uint8_t>* find_request_header(std::span<const zere::rpc::RpcHeader> headers, std::string_view name);

rt::Task<zere::rpc::UnaryOutcome> invoke_bridged_tool(std::shared_ptr<const BridgedToolState> state,
                                                      zere::rpc::RpcCallContext ctx);

std::shared_ptr<zere::rpc::UnaryHandler> bridged_tool_handler(std::shared_ptr<const BridgedToolState> state);

}  // namespace qel::mcp
