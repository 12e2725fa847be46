// A settle whose answer was lost (no answer, a refused repeat, `nonce_already_used` to our own settle):
// what became of it, asked of the facilitator and then of the chain, and the answer the payer gets
// while it cannot be told (see engine.hpp).

#include <fmt/format.h>

#include "base/hex.hpp"
#include "base/json.hpp"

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
    const uint64_t before_ns = pay_detail::valid_before_as_ns(authorization->valid_before);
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

namespace {

// The payment a left claim holds, rebuilt from its record: the quote as far as the claim and the
// settle read it (its id, parties, capability and requirements), and the payment presented.
struct LeftPayment {
    PaymentQuote quote;
    x402::DecodedPaymentPayload payload;
};

std::optional<LeftPayment> left_payment(const EngineConfig& c, const std::string& qid, const QuoteRecord& r) {
    auto req_raw = x402::decode_carry(r.requirements_b64);
    auto pay_raw = x402::decode_carry(r.payload_b64);
    auto caller = hex_decode(r.caller_hex);
    if (!req_raw || !pay_raw || !caller || caller->size() != 32) return std::nullopt;
    auto requirements = x402::PaymentRequirements::parse_validated(std::move(*req_raw));
    auto payload = x402::PaymentPayload::decode(std::move(*pay_raw));
    if (!requirements || !payload) return std::nullopt;
    LeftPayment out{PaymentQuote{}, std::move(*payload)};
    out.quote.quote_id = qid;
    out.quote.provider = c.provider->entity_id();
    std::copy(caller->begin(), caller->end(), out.quote.caller.begin());
    out.quote.capability = r.capability;
    out.quote.requirements = std::move(*requirements);
    out.quote.asset_registry = c.registry_ref;
    out.quote.expires_at_ns = r.expires_at_ns.value_or(0);
    return out;
}

}  // namespace

rt::Task<Result<std::size_t, EngineError>> PaymentEngine::resolve_left_claims(
    std::shared_ptr<const rt::NodeClock> clock, VerificationTier required) const {
    auto state = co_await load_state();
    if (!state) co_return std::unexpected(state.error());
    std::size_t taken = 0;
    for (const auto& [qid, r] : state->quotes) {
        const bool left = r.in_flight && r.settle_started_ns && !r.billing && r.chain.empty() && !r.frozen &&
                          r.in_flight_owner && !holder_is_live(*r.in_flight_owner);
        if (!left) continue;
        // A record that does not read back is left for the payer's retry, which reports what is wrong.
        auto payment = left_payment(config_, qid, r);
        if (!payment) continue;
        Admitted a{r.payload_hash, std::nullopt};
        if (auto auth = facilitator::eip3009_authorization(payment->payload, payment->quote.requirements))
            a.valid_before_ns = pay_detail::valid_before_as_ns(auth->valid_before);
        ++taken;
        // Whatever it ends in is in the record now, for the payer's retry to be answered from.
        (void)co_await claim_and_settle(payment->quote, payment->payload, a, clock->wall_ns(), required);
    }
    co_return taken;
}

void PaymentEngine::start_resolving_left_claims(std::shared_ptr<const PaymentEngine> engine,
                                                std::shared_ptr<const rt::NodeClock> clock, VerificationTier required) {
    auto held = engine->start_pass_->running.try_lock();
    if (!held) return;  // a pass runs already
    engine->start_pass_->pending = true;
    auto pass = [](std::shared_ptr<const PaymentEngine> engine, rt::MutexGuard held,
                   std::shared_ptr<const rt::NodeClock> clock, VerificationTier required) -> rt::Task<void> {
        (void)co_await engine->resolve_left_claims(std::move(clock), required);
        engine->start_pass_->pending = false;
        held.unlock();
    };
    const rt::RuntimeHandle runtime = engine->rt_;
    rt::spawn(runtime, pass(std::move(engine), std::move(*held), std::move(clock), required)).detach();
}

std::vector<std::string> frozen_quote_texts(const EngineState& state) {
    std::vector<std::string> out;
    for (const auto& [qid, r] : state.quotes) {
        if (!r.frozen) continue;
        nlohmann::json j{{"quote_id", qid},
                         {"capability", r.capability},
                         {"payer", r.caller_hex},
                         {"frozen", *r.frozen},
                         {"settle_asked", r.settle_started_ns.has_value()},
                         {"what_to_do", kFrozenQuoteAdvice}};
        // What no longer reads back is left out; the reason and the parties are always there.
        auto req_raw = x402::decode_carry(r.requirements_b64);
        auto requirements = req_raw ? x402::PaymentRequirements::parse_validated(std::move(*req_raw))
                                    : std::unexpected(x402::X402DocumentError{});
        if (requirements) {
            j["network"] = requirements->requirements.network;
            j["asset"] = requirements->requirements.asset;
            j["amount"] = requirements->requirements.amount;
            auto pay_raw = x402::decode_carry(r.payload_b64);
            auto payload = pay_raw ? x402::PaymentPayload::decode(std::move(*pay_raw))
                                   : std::unexpected(x402::X402DocumentError{});
            if (payload)
                if (auto a = facilitator::eip3009_authorization(*payload, *requirements))
                    j["authorization"] = {
                        {"from", a->from}, {"nonce", a->nonce}, {"token", a->token}, {"valid_before", a->valid_before}};
        }
        out.push_back(json_write_compact(j));
    }
    return out;
}

}  // namespace qel::payments::engine
