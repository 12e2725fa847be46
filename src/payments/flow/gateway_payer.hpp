#pragma once
// The payer behind a capability gateway: the mesh payer flow engine seen through the gateway's payer
// interface, and its assembly from a gateway's payment configuration. The payer of every gateway
// payment is the node itself; its quotes and payments travel over the node's mesh.

#include <filesystem>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "mcp/gateway/consent_gate.hpp"
#include "payments/flow/payer_flow.hpp"
#include "payments/flow/signers.hpp"

namespace qel::zere::node {
class ZereNode;
}

namespace qel::payments::flow {

// The flow's outcome as the gateway reads it: a refusal becomes a `Refused` gateway error (status
// "denied"), the other outcomes keep their data.
mcp::PayerFlowOutcome to_gateway_outcome(PaymentFlowOutcome result);

class FlowGatewayPayer final : public mcp::GatewayPayer {
public:
    explicit FlowGatewayPayer(std::shared_ptr<const PaymentFlow> flow) : flow_(std::move(flow)) {}
    // The arguments reach the payer; the mesh flow prices per call, so it does not read them.
    rt::Task<mcp::PayerFlowOutcome> run_payer_flow(const mcp::CapabilityId& id, const std::string& terms,
                                                   const nlohmann::json& arguments) const override;
    const std::shared_ptr<const PaymentFlow>& flow() const noexcept { return flow_; }

private:
    std::shared_ptr<const PaymentFlow> flow_;
};

struct GatewayPaymentConfig {
    std::filesystem::path policy_path;
    std::string profile_name = "production";
    bool unsafe_mock_auto_allow = false;
    SignerMap signers;
};

// The payer flow over `node`: the spend policy at the configured path and profile, the built-in
// default registry, the node's own identity, the mesh quote-and-pay channel and the system clock.
// Unsupported: a profile name that is not one of the known ones (the profile message).
Result<std::shared_ptr<const FlowGatewayPayer>, PaymentError> make_gateway_payer(
    std::shared_ptr<zere::node::ZereNode> node, GatewayPaymentConfig config);

}  // namespace qel::payments::flow
