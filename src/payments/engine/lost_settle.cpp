// A settle whose answer was lost (no answer, a refused repeat, `nonce_already_used` to our own settle):
// what became of it, asked of the facilitator and then of the chain, and the answer the payer gets
// while it cannot be told (see engine.hpp).

#include <fmt/format.h>

#include "payments/engine/engine.hpp"
#include "payments/engine/pay_detail.hpp"

namespace qel::payments::engine {

using pay_detail::add_sat;
using pay_detail::kChainClockMarginNs;
using pay_detail::kNoChainToAsk;
using pay_detail::reject;

rt::Task<Result<void, EngineError>> PaymentEngine::end_flight(std::string quote_id) const {
    auto change = [quote_id = std::move(quote_id)](EngineState& s, bool& changed) {
        if (auto it = s.quotes.find(quote_id); it != s.quotes.end() && it->second.in_flight) {
            it->second.in_flight = false;
            changed = true;
        }
    };
    auto r = co_await update_store_file_if_changed<EngineState>(rt_, config_.state_path, std::move(change));
    if (!r) co_return std::unexpected(EngineError::store(r.error()));
    co_return Result<void, EngineError>{};
}

rt::Task<PaymentEngine::LostSettle> PaymentEngine::look_up_settlement(const x402::DecodedPaymentPayload& payload,
                                                                      const x402::ValidatedRequirements& requirements,
                                                                      uint64_t now_ns, bool ask_facilitator) const {
    using K = LostSettle::Kind;
    if (ask_facilitator) {
        auto known = co_await config_.facilitator->settlement_of(payload, requirements);
        if (known && *known && (*known)->success) co_return LostSettle{K::Settled, std::move(**known), {}};
    }
    const auto authorization = facilitator::eip3009_authorization(payload, requirements);
    if (!config_.chain) co_return LostSettle{K::Unknown, {}, std::string(kNoChainToAsk)};
    if (!authorization)
        co_return LostSettle{K::Unknown, {}, "the facilitator does not confirm it and the chain cannot be asked"};
    const std::string& network = requirements.requirements.network;
    auto used = co_await config_.chain->authorization_used(network, *authorization);
    if (!used) co_return LostSettle{K::Unknown, {}, "the chain could not be asked: " + used.error().to_string()};
    if (!*used)
        co_return LostSettle{
            K::Unknown,
            {},
            fmt::format("the facilitator does not confirm it and no chain_rpc_url names `{}`", network)};
    if (**used) {
        facilitator::SettlementResponse s;
        s.success = true;
        s.network = network;
        s.payer = authorization->from;
        co_return LostSettle{K::Settled, std::move(s), {}};
    }
    const uint64_t before_ns = authorization->valid_before > UINT64_MAX / 1'000'000'000ULL
                                   ? UINT64_MAX
                                   : authorization->valid_before * 1'000'000'000ULL;
    if (now_ns >= add_sat(before_ns, kChainClockMarginNs))
        co_return LostSettle{K::NotSettled, {}, "the authorization expired unused: no money moved"};
    co_return LostSettle{K::Unknown, {}, "the chain shows the authorization unused; its transfer may still be pending"};
}

rt::Task<Result<PayOutcome, EngineError>> PaymentEngine::conclude_lost_settle(
    std::string quote_id, std::string consumed_key, LostSettle found, std::optional<uint64_t> valid_before_ns,
    uint64_t now_ns, std::string reason) const {
    if (found.kind == LostSettle::Kind::NotSettled) {
        if (auto rb = co_await rollback_attempt(quote_id, std::move(consumed_key), true); !rb)
            co_return std::unexpected(rb.error());
        co_return reject(RejectReason::Kind::SettleFailed, "settlement not made: " + found.why);
    }
    // With a chain to ask, the decision waits for the lookup that can tell "expired unused" apart.
    const std::optional<uint64_t> until =
        valid_before_ns
            ? std::optional<uint64_t>(config_.chain ? add_sat(*valid_before_ns, kChainClockMarginNs) : *valid_before_ns)
            : std::nullopt;
    if (until && now_ns < *until) {
        auto keep = [quote_id, until = *until](EngineState& s, bool& changed) {
            auto it = s.quotes.find(quote_id);
            if (it == s.quotes.end()) return;
            QuoteRecord& r = it->second;
            if (r.in_flight || r.settle_unknown_until_ns != until) changed = true;
            r.in_flight = false;
            r.settle_unknown_until_ns = until;
        };
        auto out = co_await update_store_file_if_changed<EngineState>(rt_, config_.state_path, std::move(keep));
        if (!out) co_return std::unexpected(EngineError::store(out.error()));
        co_return PayOutcome{Failure{FacilitatorError::unavailable(fmt::format(
            "settlement unknown: {}; the payment is kept for presenting again and is decided no later than {} (Unix "
            "time, s)",
            found.why, *until / 1'000'000'000ULL))}};
    }
    auto freeze = [quote_id, reason](EngineState& s, bool& changed) {
        if (auto it = s.quotes.find(quote_id); it != s.quotes.end()) {
            it->second.in_flight = false;
            it->second.settle_unknown_until_ns.reset();
            it->second.frozen = "settlement interrupted and not confirmed: " + reason;
            changed = true;
        }
    };
    auto out = co_await update_store_file_if_changed<EngineState>(rt_, config_.state_path, std::move(freeze));
    if (!out) co_return std::unexpected(EngineError::store(out.error()));
    // Frozen, not "settle failed": the payer must not take it as money that never moved.
    co_return reject(RejectReason::Kind::Frozen, "settlement interrupted and not confirmed: " + reason);
}

}  // namespace qel::payments::engine
