#pragma once
// The payer flow engine: pays, over the mesh, for one call of a priced capability. Given the target
// and the provider's announced `PricingTerms` text, a run picks the first entry this payer can settle,
// reuses an approved quote or asks the provider for a fresh one, checks it against the terms, the
// payer and the clock, passes the spend gate, has the wallet author the payment, pays through the
// provider's pay service and turns the answer into one `PaymentFlowOutcome`. It never retries and
// sets no deadline; every outcome is a value.
//
// A payment is attached to its quote's reservation before it is sent. A run first looks for such a
// payment of the same capability and entry and re-presents it, so a payer that crashed or met an
// ambiguous answer pays once; a final answer detaches it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "payments/flow/authoring.hpp"
#include "payments/flow/channel.hpp"
#include "payments/flow/documents.hpp"
#include "payments/flow/signers.hpp"
#include "payments/flow/spend_gate.hpp"
#include "payments/registry/asset_registry.hpp"
#include "payments/spend/check.hpp"
#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "zere/identity/entity_keypair.hpp"

namespace qel::payments::flow {

namespace outcome {
struct Paid {
    std::string quote_id;
    std::optional<zere::Signature> invocation_signature;
    nlohmann::json receipt;  // {billing_event, quote_id, transaction}
    friend bool operator==(const Paid&, const Paid&) = default;
};
struct RequiresApproval {
    std::string quote_id;
    std::string reason;
    std::string hint;
    friend bool operator==(const RequiresApproval&, const RequiresApproval&) = default;
};
struct Denied {
    std::string message;
    friend bool operator==(const Denied&, const Denied&) = default;
};
struct Unavailable {
    std::string message;
    bool retryable = false;
    // The payment sent for this quote got no final answer (it may have been paid): it stays attached
    // and the next run presents it again.
    std::optional<std::string> held_quote_id;
    // The provider refused to quote: this payer is over its quote-request allowance there. Set with
    // the wall time (ns) it lapses, or 0 when the provider did not say.
    std::optional<uint64_t> allowance_lapses_at_ns;
    friend bool operator==(const Unavailable&, const Unavailable&) = default;
};
}  // namespace outcome

struct PaymentFlowOutcome {
    std::variant<outcome::Paid, outcome::RequiresApproval, outcome::Denied, outcome::Unavailable> value;
    friend bool operator==(const PaymentFlowOutcome&, const PaymentFlowOutcome&) = default;
};

// The provider's node id as text and the capability's name.
struct PaymentTarget {
    std::string node_id;
    std::string capability;
    // "<node id>/<capability name>".
    std::string capability_id() const { return node_id + "/" + capability; }
};

class PaymentFlow {
public:
    virtual ~PaymentFlow() = default;
    // `terms` is the announced PricingTerms text exactly as published.
    virtual rt::Task<PaymentFlowOutcome> pay(const PaymentTarget& target, const std::string& terms) const = 0;
};

struct PayerFlowConfig {
    std::shared_ptr<const SpendPolicy> policy;  // path, profile, unsafe mock auto-allow
    registry::AssetRegistry registry;
    std::shared_ptr<const zere::EntityKeypair> identity;
    std::shared_ptr<PaymentChannel> channel;
    std::shared_ptr<rt::NodeClock> clock;
    SignerMap signers;
};

class PayerFlowEngine final : public PaymentFlow {
public:
    explicit PayerFlowEngine(PayerFlowConfig config) : config_(std::move(config)) {}
    rt::Task<PaymentFlowOutcome> pay(const PaymentTarget& target, const std::string& terms) const override;
    const PayerFlowConfig& config() const noexcept { return config_; }

private:
    // Step 20 onwards: the answer of the pay service as an outcome, with its releases.
    rt::Task<PaymentFlowOutcome> finish(const PayResponse& answer, const PaymentQuote& quote,
                                        std::optional<std::string> approval_key, const std::string& capability_id,
                                        bool mock) const;
    // A pay call that got no answer (its payment sent): settlement unknown, the payment held.
    rt::Task<PaymentFlowOutcome> pay_call_lost(const PaymentChannelError& error, const PaymentQuote& quote,
                                               const PaymentTake& take, bool mock) const;
    PayerFlowConfig config_;
};

// The "no settleable accepts[] entry" listing: ["(scheme, network)", ...] with debug escapes.
std::string settleable_offers(const std::vector<x402::PaymentRequirements>& accepts);

}  // namespace qel::payments::flow
