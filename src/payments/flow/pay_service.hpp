#pragma once
// The provider's "qel.payments.pay.v1": decodes the quote and the payment, reads the payment, checks
// the quote as a signed quote of any provider (the engine refuses another provider's), hands both to
// the engine and writes its outcome as a PayResponse. Every outcome is a status-0 answer; an engine
// error and an unreadable request member are handler errors.

#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "payments/flow/documents.hpp"
#include "payments/flow/wire.hpp"
#include "runtime/runtime.hpp"
#include "sdk/json_call.hpp"
#include "zere/rpc/serve_loop/serve_loop.hpp"

namespace qel::zere::node {
class ZereNode;
}

namespace qel::payments::flow {

// The answer for one engine outcome (the served event as canonical JSON, or its envelope error as
// Internal).
Result<PayResponse, PaymentError> pay_response_for(const engine::PayOutcome& outcome);

class PayService {
public:
    explicit PayService(QuoteIssueContext ctx) : ctx_(std::move(ctx)) {}
    // Malformed: a member that is not base64 or a payment that does not read; Invalid: a quote that
    // does not check (also Unsupported: an x402 version this build does not speak); Internal: an
    // engine error.
    rt::Task<Result<PayResponse, PaymentError>> handle(PayWireRequest request) const;

private:
    QuoteIssueContext ctx_;
};

std::shared_ptr<zere::rpc::UnaryHandler> pay_service_handler(std::shared_ptr<const PayService> service);

// Serves both services on the node (over one shared context); the handles keep them served. Setup:
// a service the node would not serve. Starts the engine's pass over the claims an earlier life of the
// provider left in a settle (PaymentEngine::start_resolving_left_claims): pays wait for it.
Result<std::vector<zere::rpc::serve::ServeHandle>, PaymentError> serve_payment_services(
    const std::shared_ptr<zere::node::ZereNode>& node, QuoteIssueContext ctx);

}  // namespace qel::payments::flow
