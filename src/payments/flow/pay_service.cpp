#include "payments/flow/pay_service.hpp"

#include "payments/flow/quote_service.hpp"
#include "zere/node/node.hpp"
#include "zere/rpc/node_parts.hpp"
#include "zere/rpc/serve_loop/serve_loop.hpp"

namespace qel::payments::flow {

Result<PayResponse, PaymentError> pay_response_for(const engine::PayOutcome& outcome) {
    return std::visit(
        [](const auto& o) -> Result<PayResponse, PaymentError> {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, engine::Served>) {
                auto text = o.billing.to_canonical_json();
                if (!text) return std::unexpected(PaymentError::internal(text.error().to_string()));
                return PayResponse{pay::Served{std::move(*text), o.billing.transaction}};
            } else if constexpr (std::is_same_v<T, engine::PendingTier>) {
                return PayResponse{pay::PendingTier{tier_text(o.reached), tier_text(o.required)}};
            } else if constexpr (std::is_same_v<T, engine::ExceptionOutcome>) {
                return PayResponse{pay::Exception{"Overpayment"}};
            } else if constexpr (std::is_same_v<T, engine::Invalidated>) {
                return PayResponse{pay::Invalidated{std::string(engine::reason_name(o.reason))}};
            } else if constexpr (std::is_same_v<T, engine::InProgress>) {
                return PayResponse{pay::InProgress{}};
            } else if constexpr (std::is_same_v<T, engine::Rejected>) {
                return PayResponse{pay::Rejected{o.reason.to_string()}};
            } else {
                // The facilitator's message alone, never its display form.
                return PayResponse{pay::Failure{o.error.retryable, o.error.message}};
            }
        },
        outcome);
}

rt::Task<Result<PayResponse, PaymentError>> PayService::handle(PayWireRequest wire) const {
    auto quote_bytes = b64_decode(wire.quote_b64);
    if (!quote_bytes)
        co_return std::unexpected(PaymentError::malformed("quote is not base64: " + quote_bytes.error().message));
    auto payload_bytes = b64_decode(wire.payload_b64);
    if (!payload_bytes)
        co_return std::unexpected(PaymentError::malformed("payload is not base64: " + payload_bytes.error().message));
    auto payload = x402::PaymentPayload::decode(std::move(*payload_bytes));
    if (!payload) co_return std::unexpected(x402::payment_error_of(payload.error()));
    auto quote = checked_quote_from_signed_bytes(*quote_bytes);
    if (!quote) co_return std::unexpected(PaymentError::invalid(quote.error().to_string()));
    // A tool whose publication was withdrawn takes no payment: nothing is settled for it.
    const std::string& capability = quote->quote().capability;
    if (!ctx_.engine->registered_terms(capability) && !ctx_.engine->registered_terms(binding_tool_name(capability)))
        co_return PayResponse{pay::Rejected{"no pricing terms for `" + capability + "`"}};
    const uint64_t now = ctx_.clock->wall_ns();
    auto outcome = co_await ctx_.engine->pay(std::move(*quote), std::move(*payload), now, ctx_.required_tier);
    if (!outcome) co_return std::unexpected(PaymentError::internal(outcome.error().to_string()));
    co_return pay_response_for(*outcome);
}

namespace {
// A handler error travels as its text.
rt::Task<sdk::TypedHandlerResult<PayResponse>> handle_pay(std::shared_ptr<const PayService> service,
                                                          PayWireRequest req) {
    auto r = co_await service->handle(std::move(req));
    if (!r) co_return std::unexpected(std::move(r.error().message));
    co_return std::move(*r);
}
}  // namespace

std::shared_ptr<zere::rpc::UnaryHandler> pay_service_handler(std::shared_ptr<const PayService> service) {
    sdk::TypedHandlerFn<PayWireRequest, PayResponse> fn = [service](PayWireRequest req, zere::rpc::RpcCallContext) {
        return handle_pay(service, std::move(req));
    };
    return sdk::typed_handler<PayWireRequest, PayResponse>(std::move(fn));
}

Result<std::vector<zere::rpc::serve::ServeHandle>, PaymentError> serve_payment_services(
    const std::shared_ptr<zere::node::ZereNode>& node, QuoteIssueContext ctx) {
    const auto parts = zere::rpc::RpcNodeParts::of(*node);
    const auto engine = ctx.engine;
    const auto clock = ctx.clock;
    const auto tier = ctx.required_tier;
    auto quotes = std::make_shared<QuoteService>(ctx);
    auto pays = std::make_shared<const PayService>(std::move(ctx));
    std::vector<zere::rpc::serve::ServeHandle> handles;
    auto q = zere::rpc::serve::serve_service(parts, std::string(kQuoteService), quote_service_handler(quotes));
    if (!q) return std::unexpected(PaymentError::setup(q.error().to_string()));
    handles.push_back(std::move(*q));
    auto p = zere::rpc::serve::serve_service(parts, std::string(kPayService), pay_service_handler(pays));
    if (!p) return std::unexpected(PaymentError::setup(p.error().to_string()));
    handles.push_back(std::move(*p));
    // Claims an earlier life of this provider left in the middle of a settle are settled now, and the
    // payments served meanwhile wait for them.
    engine::PaymentEngine::start_resolving_left_claims(engine, clock, tier);
    return handles;
}

}  // namespace qel::payments::flow
