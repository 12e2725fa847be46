#include "payments/flow/payer_flow.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <atomic>

#include "payments/billing/event.hpp"
#include "payments/facilitator/responses.hpp"
#include "payments/flow/http402.hpp"
#include "payments/flow/spend_before_quote.hpp"
#include "payments/flow/spend_gate.hpp"

namespace qel::payments::flow {

namespace payer_flow_detail {

PaymentFlowOutcome flow_denied(std::string m) { return {outcome::Denied{std::move(m)}}; }
PaymentFlowOutcome flow_unavailable(std::string m, bool retryable) {
    return {outcome::Unavailable{std::move(m), retryable}};
}

bool flow_mock_network(std::string_view network) noexcept { return network.starts_with("mock:"); }

constexpr std::string_view kSettleFailed = "facilitator settle failed: ";

// How long a run's claim on the payment it sends lasts: beyond the longest pay call (120 s) twice,
// so that only a run that died leaves it; a dead process's claim is free at once.
constexpr uint64_t kTakeLeaseNs = 300'000'000'000ULL;

std::atomic<uint64_t>& mesh_run_counter() {
    static std::atomic<uint64_t> n{0};
    return n;
}

// A provider's settle refusal whose reason leaves open whether money moved (a settlement pending, a
// nonce already used, no reason): the payment stays held and is presented again.
bool settle_left_open(std::string_view reason) noexcept {
    return reason.starts_with(kSettleFailed) &&
           !facilitator::settle_refusal_is_definite(reason.substr(kSettleFailed.size()));
}

// A provider's refusal that says the payment moved no money (verify refused it, the settle was
// refused for certain, the quote or the payload was not acceptable).
bool nothing_moved(std::string_view reason) noexcept {
    if (reason.starts_with(kSettleFailed)) return !settle_left_open(reason);
    for (std::string_view p : {"facilitator verify rejected: ", "quote invalid: ",
                               "payload does not accept the quoted requirements", "quote expired"})
        if (reason.starts_with(p)) return true;
    return false;
}

// An answer after which the payment is not presented again.
bool final_answer(const PayResponse& answer) noexcept {
    if (const auto* r = std::get_if<pay::Rejected>(&answer.value)) return !settle_left_open(r->reason);
    return std::holds_alternative<pay::Served>(answer.value) ||
           std::holds_alternative<pay::Invalidated>(answer.value) ||
           std::holds_alternative<pay::Exception>(answer.value);
}

void append_debug_quoted(std::string& out, std::string_view s) {
    out.push_back('"');
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f)
                    out += fmt::format("\\u{{{:x}}}", c);
                else
                    out.push_back(static_cast<char>(c));
        }
    }
    out.push_back('"');
}

// Checks of a quote in hand (fresh, approved or re-presented), in order; the expiry is the caller's.
std::optional<PaymentFlowOutcome> check_quote(const PaymentQuote& quote, const zere::EntityId& me,
                                              const std::string& capability_id, const PricingTerms& terms,
                                              const x402::ValidatedRequirements& entry) {
    if (quote.caller != me) return flow_denied("quote was issued to a different caller");
    if (quote.capability != capability_id) return flow_denied("quote binds a different capability");
    if (quote.provider != terms.provider)
        return flow_denied("quote provider does not match the announced terms provider");
    if (quote.requirements.raw != entry.raw)
        return flow_denied("quote deviates from the announced terms — never pay more than discovery showed");
    return std::nullopt;
}

// What the `Served` answer makes: the receipt and the invocation signature.
PaymentFlowOutcome served(const pay::Served& s, const PaymentQuote& quote, const zere::EntityKeypair& identity,
                          std::string_view capability_id) {
    nlohmann::json event = nullptr;
    if (auto parsed = billing::BillingEvent::parse_verified(s.billing_event);
        parsed && parsed->quote_id == quote.quote_id && parsed->payer == identity.entity_id() &&
        parsed->payee == quote.provider)
        event = s.billing_event;
    nlohmann::json receipt = nlohmann::json::object();  // ordered by key
    receipt["billing_event"] = std::move(event);
    receipt["quote_id"] = quote.quote_id;
    receipt["transaction"] = s.transaction ? nlohmann::json(*s.transaction) : nlohmann::json(nullptr);
    const std::string binding = invocation_binding_bytes(quote.quote_id, binding_tool_name(capability_id));
    std::optional<zere::Signature> sig =
        identity.try_sign({reinterpret_cast<const uint8_t*>(binding.data()), binding.size()});
    return {outcome::Paid{quote.quote_id, sig, std::move(receipt)}};
}

// A spend admission other than `Allowed` as the flow's outcome.
PaymentFlowOutcome flow_admission_outcome(const SpendAdmission& admitted) {
    if (auto* a = std::get_if<admission::ApprovalNeeded>(&admitted))
        return {outcome::RequiresApproval{a->quote_id, a->reason, a->hint}};
    if (auto* d = std::get_if<admission::Denied>(&admitted)) return flow_denied(d->reason);
    return flow_unavailable(std::get<admission::StoreFailure>(admitted).error.to_string(), false);
}

// A failed quote call; a provider's refusal of a payer over its quote-request allowance says when it
// lapses, on this payer's clock.
PaymentFlowOutcome flow_quote_failed(const PaymentChannelError& e, uint64_t now_ns) {
    PaymentFlowOutcome o = flow_unavailable(e.message, e.retryable);
    if (e.over_allowance) {
        uint64_t at = 0;
        if (const auto ms = e.over_allowance->lapses_in_ms) {
            const uint64_t span = *ms > UINT64_MAX / 1'000'000 ? UINT64_MAX : *ms * 1'000'000;
            at = now_ns > UINT64_MAX - span ? UINT64_MAX : now_ns + span;
        }
        std::get<outcome::Unavailable>(o.value).allowance_lapses_at_ns = at;
    }
    return o;
}

}  // namespace payer_flow_detail
using namespace payer_flow_detail;

std::string settleable_offers(const std::vector<x402::PaymentRequirements>& accepts) {
    std::string out = "[";
    for (std::size_t i = 0; i < accepts.size(); ++i) {
        if (i) out += ", ";
        append_debug_quoted(out, fmt::format("({}, {})", accepts[i].scheme, accepts[i].network));
    }
    out += "]";
    return out;
}

rt::Task<PaymentFlowOutcome> PayerFlowEngine::pay(const PaymentTarget& target, const std::string& terms_text) const {
    const PayerFlowConfig& c = config_;
    const SpendPolicy& policy = *c.policy;
    const zere::EntityId me = c.identity->entity_id();

    // Terms and entry.
    const std::string capability_id = target.capability_id();
    auto terms = PricingTerms::parse(terms_text);
    if (!terms)
        co_return flow_denied(fmt::format("announced pricing terms are invalid: {}", terms.error().to_string()));
    const x402::ValidatedRequirements* entry = nullptr;
    for (const auto& e : terms->accepts)
        if (signer_supports(c.signers, e.requirements)) {
            entry = &e;
            break;
        }
    if (!entry) {
        std::vector<x402::PaymentRequirements> offered;
        for (const auto& e : terms->accepts) offered.push_back(e.requirements);
        co_return flow_denied(fmt::format(
            "no settleable accepts[] entry: terms offer {}; this caller settles mock:* always and exact/eip155 when a "
            "signer is configured",
            settleable_offers(offered)));
    }
    const bool mock = flow_mock_network(entry->requirements.network);

    // Quote: an approved one, a payment held for this capability and entry, or a fresh one.
    std::optional<std::string> approval_key;
    std::string quote_bytes;
    auto approved = co_await find_approved_quote(policy, capability_id);
    if (!approved) co_return flow_unavailable(approved.error().to_string(), false);
    if (*approved) {
        auto decoded = quote_from_signed_bytes((*approved)->quote);
        if (decoded && c.clock->wall_ns() < decoded->expires_at_ns) {
            approval_key = (*approved)->key;
            quote_bytes = (*approved)->quote;
        } else {
            (void)co_await policy.consume_approval((*approved)->key);
        }
    }

    // This run's claim on the payment it sends: a run beside it (another call of this payer) never
    // presents that payment too, and buys its own. The lease outlives the pay call's wait.
    const uint64_t started = c.clock->wall_ns();
    const PaymentTake take{fmt::format("{}:{}:mesh-{}", process_tag(), static_cast<long long>(::getpid()),
                                       mesh_run_counter().fetch_add(1, std::memory_order_relaxed)),
                           started, started > UINT64_MAX - kTakeLeaseNs ? UINT64_MAX : started + kTakeLeaseNs};

    // A payment this payer attached earlier and never saw a final answer for is presented again.
    if (!approval_key) {
        auto held = co_await find_held_payment(policy, capability_id, entry->raw, take);
        if (held && *held) {
            auto quote = quote_from_signed_bytes((*held)->quote);
            if (!quote) {
                (void)co_await release_payment_take(policy, (*held)->quote_id, take.holder);
                co_return flow_denied(fmt::format("provider quote failed verification: {}", quote.error().to_string()));
            }
            if (auto refused = check_quote(*quote, me, capability_id, *terms, *entry)) {
                (void)co_await release_payment_take(policy, quote->quote_id, take.holder);
                co_return std::move(*refused);
            }
            auto answer = co_await c.channel->pay((*held)->quote, (*held)->payload);
            if (!answer) co_return co_await pay_call_lost(answer.error(), *quote, take, mock);
            auto* rejected = std::get_if<pay::Rejected>(&answer->value);
            if (rejected && rejected->reason == "quote expired") {
                // Never claimed by the provider: give it back and buy afresh.
                (void)co_await detach_payment(policy, quote->quote_id, c.clock->wall_ns());
                (void)co_await release_reservation(policy, *quote, c.clock->wall_ns());
            } else {
                if (final_answer(*answer))
                    (void)co_await detach_payment(policy, quote->quote_id, c.clock->wall_ns());
                else
                    (void)co_await release_payment_take(policy, quote->quote_id, take.holder);
                co_return co_await finish(*answer, *quote, std::nullopt, capability_id, mock);
            }
        }
    }

    if (!approval_key) {
        // A call the policy refuses or holds spends no quote request of the provider's allowance.
        if (auto before = co_await admit_before_quote(policy, capability_id, *entry, c.clock->wall_ns(), c.registry))
            co_return flow_admission_outcome(*before);
        auto fresh = co_await c.channel->quote(me, terms->provider, capability_id, entry->raw);
        if (!fresh) co_return flow_quote_failed(fresh.error(), c.clock->wall_ns());
        quote_bytes = std::move(*fresh);
    }

    // Checks of the quote.
    auto quote = quote_from_signed_bytes(quote_bytes);
    if (!quote) co_return flow_denied(fmt::format("provider quote failed verification: {}", quote.error().to_string()));
    if (auto refused = check_quote(*quote, me, capability_id, *terms, *entry)) co_return std::move(*refused);
    const uint64_t now = c.clock->wall_ns();
    if (now >= quote->expires_at_ns) co_return flow_unavailable("provider quote arrived already expired", true);

    // Spending.
    auto admitted = co_await admit_spend(policy, *quote, now, c.registry);
    if (!std::holds_alternative<admission::Allowed>(admitted)) co_return flow_admission_outcome(admitted);

    // Paying: the payment attached first to this reservation is the one sent.
    const PayerContext payer{c.signers, me};
    auto authored = co_await author_payment(payer, *quote, PaymentFlowKind::Mesh);
    if (!authored) {
        (void)co_await release_reservation(policy, *quote, now);
        co_return flow_unavailable(authored.error().to_string(), false);
    }
    std::string payload = std::move(authored->bytes);
    if (auto kept = co_await attach_payment(policy, *quote, quote_bytes, payload, take)) {
        // Another run sends the payment attached first to this quote (an approved quote both use).
        if (kept->busy) {
            (void)co_await release_reservation(policy, *quote, now);
            co_return flow_unavailable("another attempt on this quote is in flight", true);
        }
        payload = std::move(kept->payload);
    }
    auto answer = co_await c.channel->pay(quote_bytes, payload);
    if (!answer) co_return co_await pay_call_lost(answer.error(), *quote, take, mock);
    if (final_answer(*answer))
        (void)co_await detach_payment(policy, quote->quote_id, c.clock->wall_ns());
    else
        (void)co_await release_payment_take(policy, quote->quote_id, take.holder);
    co_return co_await finish(*answer, *quote, approval_key, capability_id, mock);
}

rt::Task<PaymentFlowOutcome> PayerFlowEngine::pay_call_lost(const PaymentChannelError& error, const PaymentQuote& quote,
                                                            const PaymentTake& take, bool mock) const {
    const SpendPolicy& policy = *config_.policy;
    (void)co_await release_payment_take(policy, quote.quote_id, take.holder);
    if (mock) co_return flow_unavailable(error.message, error.retryable);
    // The payment was sent and no answer came back: whether it settled is not known. It stays
    // attached, is listed as held from now on and is presented again by the next run.
    PaymentFlowOutcome o = flow_unavailable(
        fmt::format("settlement unknown: the pay call got no answer ({}); the payment is kept and presented again",
                    error.message),
        true);
    std::get<outcome::Unavailable>(o.value).held_quote_id = quote.quote_id;
    co_return o;
}

rt::Task<PaymentFlowOutcome> PayerFlowEngine::finish(const PayResponse& answer, const PaymentQuote& quote,
                                                     std::optional<std::string> approval_key,
                                                     const std::string& capability_id, bool mock) const {
    const SpendPolicy& policy = *config_.policy;
    const uint64_t now = config_.clock->wall_ns();
    if (const auto* s = std::get_if<pay::Served>(&answer.value)) {
        if (approval_key) (void)co_await policy.consume_approval(*approval_key);
        co_return served(*s, quote, *config_.identity, capability_id);
    }
    // The answers below leave the payment attached (on a real network: the mock releases it).
    auto held = [&](PaymentFlowOutcome o) {
        if (!mock) std::get<outcome::Unavailable>(o.value).held_quote_id = quote.quote_id;
        return o;
    };
    if (const auto* p = std::get_if<pay::PendingTier>(&answer.value))
        co_return held(flow_unavailable(
            fmt::format("settled but confidence pending (reached {}, provider requires {})", p->reached, p->required),
            true));
    if (const auto* r = std::get_if<pay::Rejected>(&answer.value); r && !mock && settle_left_open(r->reason))
        co_return held(flow_unavailable(fmt::format("provider rejected the payment: {}", r->reason), true));
    if (const auto* r = std::get_if<pay::Rejected>(&answer.value)) {
        // The day's counter keeps only what may have moved: a payment refused before or at settlement
        // gives its amount back; a frozen quote (money perhaps moved) keeps it.
        if (mock || nothing_moved(r->reason)) (void)co_await release_reservation(policy, quote, now);
        co_return flow_denied(fmt::format("provider rejected the payment: {}", r->reason));
    }
    if (const auto* i = std::get_if<pay::Invalidated>(&answer.value))
        co_return flow_unavailable(fmt::format("payment invalidated: {}", i->reason), false);
    if (const auto* e = std::get_if<pay::Exception>(&answer.value))
        co_return flow_unavailable(
            fmt::format("verification exception ({}) — provider policy handles manually", e->kind), false);
    if (std::holds_alternative<pay::InProgress>(answer.value))
        co_return held(flow_unavailable("another attempt on this quote is in flight", true));
    const auto& f = std::get<pay::Failure>(answer.value);
    if (mock) (void)co_await release_reservation(policy, quote, now);
    co_return held(flow_unavailable(f.message, f.retryable));
}

}  // namespace qel::payments::flow
