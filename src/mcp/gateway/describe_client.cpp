#include "mcp/gateway/describe_client.hpp"

#include <fmt/format.h>

#include "mcp/gateway/signed_call.hpp"

namespace qel::mcp {

GatewayCallError describe_failure(uint64_t node, const zere::rpc::RpcError& error) {
    using K = zere::rpc::RpcError::Kind;
    switch (error.kind) {
        case K::NoRoute:
            return GatewayCallError::unreachable(
                fmt::format("node {} does not serve the describe service (not a bridge provider, or withdrawn)", node));
        case K::Timeout:
            return GatewayCallError::unreachable(
                fmt::format("describe on node {} timed out after {}ms", node, error.elapsed_ms));
        case K::ServerError:
            if (error.status == kStatusNotAdmitted) return GatewayCallError::refused(error.message);
            [[fallthrough]];
        default: return GatewayCallError::unreachable(error.to_string());
    }
}

rt::Task<Result<DescribedTools, GatewayCallError>> describe_node(const ZereGateway& gateway, uint64_t node,
                                                                 std::optional<std::string> tool_id) {
    SignedCallRequest request;
    request.target = node;
    request.service = std::string(kDescribeService);
    request.body = Bytes::copy_from(encode_describe_request(tool_id));
    request.timeout = kDescribeTimeout;
    request.retry = retry_transient;
    request.sign = false;
    auto reply = co_await call_with_retry(gateway, std::move(request));
    if (!reply) co_return std::unexpected(describe_failure(node, reply.error()));
    const auto body = reply->body.span();
    if (auto same = gateway.describe_answers.find(node, tool_id, body)) co_return std::move(*same);
    auto tools = read_describe_response(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    if (!tools)
        co_return std::unexpected(GatewayCallError::codec("decode describe response: " + tools.error().message));
    DescribedTools read(std::make_shared<const std::vector<BridgedToolInfo>>(std::move(*tools)));
    // A copy: the answer's own storage may be a reassembly buffer kept for reuse.
    gateway.describe_answers.store(node, tool_id, Bytes::copy_from(body), read);
    co_return read;
}

}  // namespace qel::mcp
