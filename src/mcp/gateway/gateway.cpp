#include "mcp/gateway/gateway.hpp"

#include "mcp/gateway/describe_client.hpp"
#include "mcp/gateway/signed_call.hpp"
#include "sdk/delegation/chain.hpp"
#include "zere/node/node.hpp"
#include "zere/rpc/node_parts.hpp"

namespace qel::mcp {

Result<std::shared_ptr<ZereGateway>, std::string> ZereGateway::create(
    std::shared_ptr<zere::node::ZereNode> node,
    std::optional<std::pair<zere::EntityKeypair, std::vector<uint8_t>>> delegation, GatewaySettings settings) {
    // Every gateway call runs under its own time limit per attempt (signed_call.hpp), which the node's
    // default deadline for calls that name none (30 s unless configured) must not cut short: the
    // gateway's calls take no default.
    auto core = zere::rpc::ZereRpc::build_core(zere::rpc::RpcNodeParts::of(*node));
    core->default_deadline_ns = 0;
    zere::rpc::ZereRpc rpc(std::move(core));
    std::shared_ptr<ZereGateway> gw(new ZereGateway(node, std::move(rpc)));
    gw->settings_ = settings;
    // A call under one of the gateway's own time limits waits on the node's one deadline timer, as a
    // call under the node's default does: no timer task is raced against each call.
    for (const auto limit : {settings.call_timeout, kDescribeTimeout}) {
        if (limit.count() <= 0 || gw->rpc_within(limit)) continue;
        auto limited = zere::rpc::ZereRpc::build_core(zere::rpc::RpcNodeParts::of(*node));
        limited->default_deadline_ns = static_cast<uint64_t>(std::chrono::nanoseconds(limit).count());
        gw->limited_.emplace_back(limit, zere::rpc::ZereRpc(std::move(limited)));
    }
    if (delegation) {
        auto& [leaf, chain_bytes] = *delegation;
        if (leaf.is_read_only())
            return std::unexpected(std::string(
                "delegation leaf keypair is public-only; a gateway needs the secret half to sign invocations"));
        auto chain = sdk::delegation::DelegationChain::from_bytes(chain_bytes);
        if (!chain) return std::unexpected(std::string("malformed delegation chain"));
        if (chain->leaf() != leaf.entity_id())
            return std::unexpected(std::string("delegation chain leaf is not the delegation leaf keypair's identity"));
        gw->signer_ = std::make_unique<DelegationSigner>(leaf, chain_bytes, initial_nonce_counter());
    }
    return gw;
}

}  // namespace qel::mcp
