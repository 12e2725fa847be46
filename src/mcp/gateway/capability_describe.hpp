#pragma once
// The full contract of one capability "<provider>/<capability>" as its provider states it now, with
// failover to an equivalent provider when the named one cannot be reached.

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "mcp/gateway/gateway.hpp"

namespace qel::mcp {

struct CapabilityRef {
    std::string provider;
    std::string capability;
};

struct CapabilityDescription {
    std::string provider;
    std::string capability;
    std::string name;
    std::string compat_tier;
    std::string credential_status;
    std::string substitutability;
    std::string version;
    std::optional<std::string> description;
    std::optional<std::string> pricing_terms;
    nlohmann::json input_schema;
    std::optional<nlohmann::json> output_schema;
};

rt::Task<Result<CapabilityDescription, GatewayCallError>> describe_capability(std::shared_ptr<ZereGateway> gateway,
                                                                              CapabilityRef ref);

// The provider's record of the capability that describe_capability reads, shared with the gateway's
// cache rather than copied (a steady invoke looks it up on every call).
rt::Task<Result<std::shared_ptr<const BridgedToolInfo>, GatewayCallError>> capability_record(
    std::shared_ptr<ZereGateway> gateway, CapabilityRef ref);

}  // namespace qel::mcp
