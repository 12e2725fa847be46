#include "mcp/gateway/capability_describe.hpp"

#include <fmt/format.h>

#include "mcp/gateway/describe_cache.hpp"
#include "mcp/gateway/describe_client.hpp"
#include "mcp/gateway/grouping.hpp"
#include "mcp/gateway/invoke.hpp"

namespace qel::mcp {

namespace capability_describe_detail {

CapabilityDescription description_of(const CapabilityRef& ref, const BridgedToolInfo& t) {
    CapabilityDescription d;
    d.provider = ref.provider;
    d.capability = ref.capability;
    d.name = t.name;
    d.compat_tier = t.compat_tier;
    d.credential_status = t.credential_status;
    d.substitutability = t.substitutability;
    d.version = t.version;
    d.description = t.description;
    d.pricing_terms = t.pricing_terms;
    d.input_schema = t.input_schema;
    d.output_schema = t.output_schema;
    return d;
}

}  // namespace capability_describe_detail

rt::Task<Result<std::shared_ptr<const BridgedToolInfo>, GatewayCallError>> capability_record(
    std::shared_ptr<ZereGateway> gateway, CapabilityRef ref) {
    auto node = parse_node_id(ref.provider);
    if (!node) co_return std::unexpected(std::move(node.error()));
    // The stamp is read before the describe goes out: an announcement that lands meanwhile makes
    // the stored record stale at once rather than keeping an older answer under a newer stamp.
    const auto stamp = announcement_stamp(*gateway->node(), *node);
    if (stamp)
        if (auto kept = gateway->describe_cache.find(*node, ref.capability, *stamp)) co_return kept;
    auto tools = co_await describe_node(*gateway, *node, ref.capability);
    if (tools) {
        for (const auto& t : *tools) {
            if (t.tool_id != ref.capability) continue;
            co_await record_fingerprint(*gateway, ref.capability, *node, t);
            auto record = std::make_shared<const BridgedToolInfo>(t);
            if (stamp) gateway->describe_cache.store(*node, ref.capability, *stamp, record);
            co_return record;
        }
        gateway->describe_cache.forget(*node, ref.capability);
        co_return std::unexpected(GatewayCallError::not_found(ref.provider + "/" + ref.capability));
    }
    gateway->describe_cache.forget(*node, ref.capability);
    if (tools.error().kind != GatewayCallError::Kind::Unreachable) co_return std::unexpected(std::move(tools.error()));
    auto alternates = co_await find_equivalent_providers(gateway, *node, ref.capability);
    if (!alternates.empty()) co_return std::make_shared<const BridgedToolInfo>(std::move(alternates.front().second));
    co_return std::unexpected(GatewayCallError::unreachable(
        fmt::format("no reachable provider for `{}/{}` ({})", ref.provider, ref.capability, tools.error().message)));
}

rt::Task<Result<CapabilityDescription, GatewayCallError>> describe_capability(std::shared_ptr<ZereGateway> gateway,
                                                                              CapabilityRef ref) {
    auto record = co_await capability_record(std::move(gateway), ref);
    if (!record) co_return std::unexpected(std::move(record.error()));
    co_return capability_describe_detail::description_of(ref, **record);
}

}  // namespace qel::mcp
