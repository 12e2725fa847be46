#include "mcp/errors.hpp"

#include <fmt/format.h>

#include "base/json.hpp"

namespace qel::mcp {

std::string McpError::to_string() const {
    switch (kind) {
        case Kind::Spawn: return "failed to spawn MCP server: " + message;
        case Kind::Stdio: return "MCP stdio I/O error: " + message;
        case Kind::TransportClosed: return "MCP transport closed: " + message;
        case Kind::Protocol: return fmt::format("MCP protocol error {}: {}", code, message);
        case Kind::Decode: return "MCP message decode error: " + message;
    }
    return message;
}

std::string CoreError::to_string() const {
    switch (kind) {
        case Kind::ShutDown: return "node has been shut down";
        case Kind::Ingestion: return "ingestion failed: " + reason;
        case Kind::SampledOut: return "event dropped due to sampling";
        case Kind::NoShard: return "event has no routable shard";
        case Kind::Poll: return "poll failed: " + reason;
        case Kind::Adapter: return "adapter error: " + reason;
        case Kind::Serialization: return "serialization error: " + reason;
        case Kind::Configuration: return "invalid configuration: " + reason;
        case Kind::NoTransport: return "zere transport not available";
        case Kind::Backpressure: return "stream backpressure: queue full";
        case Kind::NotConnected: return "stream not connected";
        case Kind::MembershipRefused:
            return "channel membership rejected: " + (has_reason ? "Some(" + reason + ")" : std::string("None"));
    }
    return reason;
}

std::string WrapError::to_string() const {
    switch (kind) {
        case Kind::McpServer: return "wrapped MCP server error: " + cause;
        case Kind::CredentialClassification:
            return "credential classification: --no-credentials lowers the credential status; pass --force to "
                   "confirm";
        case Kind::Announce: return "capability announce failed: " + cause;
        case Kind::ServeFailed: return fmt::format("serving tool {} failed: {}", tool, cause);
        case Kind::DescribeCatalog: return "describe catalog build failed: " + cause;
        case Kind::MissingPaymentGate:
            return fmt::format(
                "config prices {} tool(s) but has no payment_admission gate \u2014 a priced tool cannot serve without "
                "payment verification",
                count);
        case Kind::UnmatchedPricing: {
            std::string list = "[";
            for (std::size_t i = 0; i < keys.size(); ++i) {
                if (i) list += ", ";
                json_append_quoted(list, keys[i]);
            }
            list += "]";
            return "pricing keys matched no discovered tool: " + list +
                   " \u2014 price a tool by its wrapped name (not its sanitized channel id), and check for "
                   "typos/renames";
        }
        case Kind::PricingConflict:
            return "pricing maps disagree between LoweringContext.pricing and WrapConfig.pricing \u2014 supply one "
                   "source of truth (or identical maps)";
        case Kind::RollbackFailed:
            return cause +
                   "; ALSO failed to roll back the announcement (the mesh may still advertise stale tools): " + second;
    }
    return cause;
}

WrapError combine_rollback_error(WrapError first, std::optional<WrapError> rollback_failure) {
    if (!rollback_failure) return first;
    return WrapError::rollback_failed(first.to_string(), rollback_failure->to_string());
}

}  // namespace qel::mcp
