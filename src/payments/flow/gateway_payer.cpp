#include "payments/flow/gateway_payer.hpp"

#include <utility>
#include <vector>

#include "payments/flow/channel.hpp"
#include "payments/registry/asset_registry.hpp"
#include "payments/spend/check.hpp"
#include "runtime/node_clock.hpp"
#include "zere/node/node.hpp"

namespace qel::payments::flow {

mcp::PayerFlowOutcome to_gateway_outcome(PaymentFlowOutcome result) {
    namespace po = outcome;
    namespace go = mcp::payer_outcome;
    if (auto* paid = std::get_if<po::Paid>(&result.value)) {
        mcp::PaymentProof proof;
        proof.quote_id = std::move(paid->quote_id);
        if (paid->invocation_signature)
            proof.invocation_signature =
                std::vector<uint8_t>(paid->invocation_signature->begin(), paid->invocation_signature->end());
        proof.receipt = std::move(paid->receipt);
        return {go::Paid{std::move(proof)}};
    }
    if (auto* held = std::get_if<po::RequiresApproval>(&result.value))
        return {go::RequiresApproval{std::move(held->quote_id), std::move(held->reason), std::move(held->hint)}};
    if (auto* denied = std::get_if<po::Denied>(&result.value))
        return {go::Failed{mcp::GatewayCallError{mcp::GatewayCallError::Kind::Refused, std::move(denied->message)}}};
    auto& down = std::get<po::Unavailable>(result.value);
    return {go::Unavailable{std::move(down.message), down.retryable, std::move(down.held_quote_id),
                            down.allowance_lapses_at_ns}};
}

rt::Task<mcp::PayerFlowOutcome> FlowGatewayPayer::run_payer_flow(const mcp::CapabilityId& id, const std::string& terms,
                                                                 const nlohmann::json& arguments) const {
    (void)arguments;
    const PaymentTarget target{id.provider, id.capability};
    PaymentFlowOutcome paid = co_await flow_->pay(target, terms);
    co_return to_gateway_outcome(std::move(paid));
}

Result<std::shared_ptr<const FlowGatewayPayer>, PaymentError> make_gateway_payer(
    std::shared_ptr<zere::node::ZereNode> node, GatewayPaymentConfig config) {
    auto profile = PaymentProfileParse::parse(config.profile_name);
    if (!profile) return std::unexpected(std::move(profile.error()));
    auto identity = std::make_shared<const zere::EntityKeypair>(node->identity());
    auto clock = rt::system_node_clock();
    PayerFlowConfig flow{
        std::make_shared<const SpendPolicy>(
            node->runtime(), SpendPolicyConfig{config.policy_path, *profile, config.unsafe_mock_auto_allow}),
        registry::AssetRegistry::builtin_default(identity->entity_id()),
        identity,
        std::make_shared<ZerePaymentChannel>(node, identity, clock),
        clock,
        std::move(config.signers)};
    auto engine = std::make_shared<const PayerFlowEngine>(std::move(flow));
    return std::make_shared<const FlowGatewayPayer>(std::move(engine));
}

}  // namespace qel::payments::flow
