#include "payments/flow/mcp_gate.hpp"

#include <algorithm>

#include "base/hex.hpp"
#include "mcp/lowering.hpp"
#include "payments/flow/documents.hpp"
#include "payments/store/holder_life.hpp"
#include "payments/store/store.hpp"
#include "runtime/sync.hpp"
#include "runtime/time.hpp"

namespace qel::payments::flow {

namespace {

struct GateRow {
    std::string_view reason;
    std::string_view class_;
    std::string_view actor;
    std::optional<std::string_view> next_action;
    std::string_view funds_moved;
    std::string_view prior_payment;
    bool safe_to_retry;
    bool safe_to_requote;
};

constexpr GateRow kGateRows[] = {
    {"unknown_quote", "new_quote_required", "caller_agent", "request_new_quote", "no", "none", false, true},
    {"binding_malformed", "caller_configuration_error", "caller_operator", "fix_payment_client", "unknown", "unknown",
     false, false},
    {"binding_rejected", "security_violation", "caller_operator", std::nullopt, "unknown", "unknown", false, false},
    {"payer_record_corrupt", "provider_configuration_error", "provider_operator", "contact_provider_operator",
     "unknown", "unknown", false, false},
    {"quote_frozen", "non_recoverable", "caller_operator", std::nullopt, "unknown", "unknown", false, false},
    {"not_settled", "payment_required", "caller_agent", "complete_payment", "no", "none", true, true},
    {"settlement_pending", "automatic_retry", "caller_agent", "retry_after_reverification", "unknown", "pending", true,
     true},
    {"wrong_tool_binding", "security_violation", "caller_operator", std::nullopt, "unknown", "unknown", false, false},
    {"already_redeemed", "new_quote_required", "caller_agent", "request_new_quote", "yes", "consumed", false, true},
    {"binding_required", "caller_configuration_error", "caller_operator", "fix_payment_client", "unknown", "unknown",
     false, false},
    {"engine_unavailable", "provider_configuration_error", "provider_operator", "retry_later", "unknown", "unknown",
     true, true},
};

constexpr std::string_view kFrozenMessage = "quote is frozen \u2014 nothing serves against it";
constexpr std::string_view kUnavailable = "payment engine unavailable (fail-closed)";

}  // namespace

std::string cut_utf8(std::string text, std::size_t max) {
    if (text.size() <= max) return text;
    std::size_t cut = max;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    return text;
}

GateRejection gate_rejection(std::string_view reason, std::string display, std::string_view quote_id,
                             std::string_view tool_id) {
    const GateRow* row = &kGateRows[0];
    for (const auto& r : kGateRows) {
        if (r.reason == reason) row = &r;
    }
    mcp::FailureSchematic s;
    s.object = std::string(mcp::kFailureObject);
    s.code = "payment";
    s.stage = "redeem";
    s.reason = std::string(row->reason);
    s.message = row->reason == "quote_frozen" ? std::string(kFrozenMessage) : cut_utf8(display, kGateMessageMaxBytes);
    s.retryable = row->safe_to_retry;
    s.recovery.class_ = std::string(row->class_);
    s.recovery.actor = std::string(row->actor);
    s.recovery.safe_to_retry = row->safe_to_retry;
    s.recovery.safe_to_requote = row->safe_to_requote;
    if (row->next_action) s.recovery.next_action = std::string(*row->next_action);
    s.handler_executed = false;
    s.funds_moved = std::string(row->funds_moved);
    s.prior_payment = std::string(row->prior_payment);
    s.quote_id = std::string(quote_id);
    s.tool_id = std::string(tool_id);
    return GateRejection{std::move(display), std::move(s)};
}

struct EnginePaymentGate::Decision {
    Seen seen = Seen::Refused;
    std::pair<std::string, std::string> refusal;  // reason, display text (Refused)
    bool server_gone = false;                     // Redeemed: served by a call of a process that no longer runs
};

namespace {
constexpr std::string_view kRedeemed = "quote already redeemed \u2014 one payment, one serve";
}  // namespace

rt::Task<EnginePaymentGate::Decision> EnginePaymentGate::decide(const std::string& tool_id, const std::string& quote_id,
                                                                const std::optional<std::vector<uint8_t>>& binding,
                                                                bool serve_again) const {
    if (require_binding_ && !binding)
        co_return Decision{Seen::Refused,
                           {"binding_required",
                            "this provider requires the invocation binding \u2014 no possession proof was presented"}};
    const std::string& life = engine_->life();
    auto change = [&tool_id, &quote_id, &binding, &life, serve_again](engine::EngineState& state,
                                                                      bool& changed) -> Decision {
        auto refuse = [](std::string_view reason, std::string text) {
            return Decision{Seen::Refused, {std::string(reason), std::move(text)}};
        };
        auto it = state.quotes.find(quote_id);
        if (it == state.quotes.end())
            return refuse("unknown_quote", "unknown quote \u2014 no payment exists for this invocation");
        engine::QuoteRecord& rec = it->second;
        if (binding) {
            if (binding->size() != 64)
                return refuse("binding_malformed", "invocation binding is not a 64-byte signature");
            auto payer = hex_decode(rec.caller_hex);
            if (!payer || payer->size() != 32)
                return refuse("payer_record_corrupt", "payer identity corrupt in record");
            zere::EntityId id{};
            std::copy(payer->begin(), payer->end(), id.begin());
            const std::string bytes = invocation_binding_bytes(quote_id, tool_id);
            if (!zere::verify_ed25519(id, {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, *binding))
                return refuse("binding_rejected",
                              "invocation binding signature does not verify against the paying identity");
        }
        if (rec.frozen)
            return refuse("quote_frozen", "quote is frozen (" + *rec.frozen + ") \u2014 nothing serves against it");
        // A served quote compacted to its tombstone has no billing left, and needs none here: it was
        // paid and served. Its tombstone keeps what a second presentation is decided on (the payer,
        // the capability, the expiry, the marks), so it is decided as its whole record would be: bound
        // to its tool, waited for while a live call serves it, answered with this gate's kept answer,
        // and served once more after another process served it. The compaction can come between that
        // process's end and this gate's next look; a refusal then would make the payer pay again.
        const bool tombstone = rec.is_tombstone();
        if (!tombstone && !rec.billing) {
            if (rec.chain.empty())
                return refuse("not_settled", "quote is not settled/billed \u2014 the payment never completed");
            return refuse("settlement_pending",
                          "quote settlement is recorded but not yet billed \u2014 awaiting verification confidence");
        }
        if (binding_tool_name(rec.capability) != tool_id)
            return refuse("wrong_tool_binding",
                          "quote is bound to capability `" + rec.capability + "`, not to tool `" + tool_id + "`");
        // A call admitted before whose holder lives is serving this payment (its end is waited for);
        // one whose holder died (the provider killed inside the tool) delivered nothing, and the
        // payment is redeemable once more.
        if (rec.serving_owner && holder_is_live(*rec.serving_owner))
            return Decision{*rec.serving_owner == life ? Seen::ServingHere : Seen::ServingElsewhere, {}};
        if ((rec.redeemed || tombstone) && !serve_again) {
            // The answer of a call whose process ended (a provider restarted after serving) ended with
            // it: unless this gate keeps one, the payment is served once more here.
            const bool gone = rec.served_by && *rec.served_by != life && !holder_is_live(*rec.served_by);
            return Decision{Seen::Redeemed, {}, gone};
        }
        rec.serving_owner = life;
        changed = true;
        return Decision{Seen::Admitted, {}};
    };
    // The check and the mark are one step under the state's cross-process lock; the lock waits with
    // the store's own retry and no deadline of the gate's.
    auto decided = co_await update_store_file_if_changed<engine::EngineState>(engine_->runtime(),
                                                                              engine_->config().state_path, change);
    if (!decided) co_return Decision{Seen::Refused, {"engine_unavailable", std::string(kUnavailable)}};
    co_return std::move(*decided);
}

rt::Task<EnginePaymentGate::Decision> EnginePaymentGate::decide_after_elsewhere(
    const std::string& tool_id, const std::string& quote_id, const std::optional<std::vector<uint8_t>>& binding,
    bool serve_again) const {
    // Nothing of the other process tells this one when its call ends: the state is looked at again,
    // soon at first, then every 100 ms.
    const auto give_up = std::chrono::steady_clock::now() + ServedAnswers::kLongestWait;
    for (uint32_t step = 0;; ++step) {
        co_await rt::sleep(std::chrono::milliseconds(std::min<uint32_t>(100, 5u << std::min<uint32_t>(step, 5))));
        Decision d = co_await decide(tool_id, quote_id, binding, serve_again);
        if (d.seen != Seen::ServingElsewhere || std::chrono::steady_clock::now() >= give_up) co_return d;
    }
}

rt::Task<GateResult> EnginePaymentGate::redeem(std::string tool_id, std::string quote_id,
                                               std::optional<std::vector<uint8_t>> binding) const {
    Decision d = co_await decide(tool_id, quote_id, binding);
    if (d.seen == Seen::Admitted) co_return GateAdmitted{};
    if (d.seen != Seen::Refused) d.refusal = {"already_redeemed", std::string(kRedeemed)};
    co_return gate_rejection(d.refusal.first, std::move(d.refusal.second), quote_id, tool_id);
}

rt::Task<void> EnginePaymentGate::finish(std::string quote_id, bool served) const {
    auto change = [&quote_id, served, &life = engine_->life()](engine::EngineState& state, bool& changed) {
        auto it = state.quotes.find(quote_id);
        if (it == state.quotes.end() || it->second.serving_owner != life) return;
        it->second.serving_owner.reset();
        if (served) {
            it->second.redeemed = true;
            it->second.served_by = life;
        }
        changed = true;
    };
    // Tried twice: a mark that cannot be saved leaves the quote held by this live gate (refused to
    // another call), never redeemable twice.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto r = co_await update_store_file_if_changed<engine::EngineState>(engine_->runtime(),
                                                                            engine_->config().state_path, change);
        if (r) break;
    }
}

rt::Task<void> EnginePaymentGate::finished(std::string tool_id, std::string quote,
                                           std::optional<mcp::PaidAnswer> answer) {
    (void)tool_id;
    const bool served = answer.has_value();
    // The mark first: a call waiting on this one that finds it ended unserved decides again on the
    // state this leaves.
    co_await finish(quote, served);
    answers_->end(quote, std::move(answer));
}

void EnginePaymentGate::abandoned(std::string tool_id, std::string quote) {
    rt::spawn(engine_->runtime(), finished(std::move(tool_id), std::move(quote), std::nullopt)).detach();
}

rt::Task<mcp::PaymentAdmissionResult> EnginePaymentGate::admit(std::string tool_id, std::string quote,
                                                               std::optional<std::vector<uint8_t>> signature) {
    auto refused = [&](std::string_view reason, std::string text) {
        auto rej = gate_rejection(reason, std::move(text), quote, tool_id);
        mcp::PaymentRefusal refusal{std::vector<uint8_t>(rej.description.begin(), rej.description.end()),
                                    std::move(rej.schematic)};
        return mcp::PaymentAdmissionResult{std::move(refusal)};
    };
    // A call of this gate serving the payment: its answer is this call's too. One that ended
    // without an answer (refused before its tool ran) left the payment redeemable: decided again.
    // A call of another process serving it: waited out, then decided again; one it served is served
    // here once more unless this gate keeps an answer of its own for it.
    bool serve_again = false;
    for (int round = 0; round < 3; ++round) {
        Decision d = co_await decide(tool_id, quote, signature, serve_again);
        const bool elsewhere = d.seen == Seen::ServingElsewhere;
        if (elsewhere) d = co_await decide_after_elsewhere(tool_id, quote, signature, serve_again);
        if (d.seen == Seen::Admitted) {
            answers_->begin(quote);
            co_return mcp::PaymentAdmissionResult{std::monostate{}};
        }
        if (d.seen == Seen::Refused) co_return refused(d.refusal.first, std::move(d.refusal.second));
        if (d.seen == Seen::Redeemed) {
            if (auto kept = answers_->kept(quote)) co_return mcp::PaymentAdmissionResult{std::move(*kept)};
            // A call of this gate ends by marking the quote redeemed first and recording its answer
            // after: between the two, its answer is waited for as while it serves.
            if (auto answer = co_await answers_->wait_for_end(quote))
                co_return mcp::PaymentAdmissionResult{std::move(*answer)};
            if (!elsewhere && !d.server_gone) co_return refused("already_redeemed", std::string(kRedeemed));
            serve_again = true;
            continue;
        }
        if (d.seen == Seen::ServingElsewhere) break;  // still served there after the longest wait
        auto answer = co_await answers_->wait_for_end(quote);
        if (answer) co_return mcp::PaymentAdmissionResult{std::move(*answer)};
    }
    co_return refused("already_redeemed", std::string(kRedeemed));
}

// ---- the answers of served calls

void EnginePaymentGate::ServedAnswers::drop_old_locked(std::chrono::steady_clock::time_point now) {
    while (!ended_order_.empty()) {
        auto it = entries_.find(ended_order_.front());
        const bool stale = it == entries_.end() || !it->second.ended;
        if (!stale && ended_order_.size() <= kMaxKept && now - it->second.at < kKeptFor) break;
        if (!stale) entries_.erase(it);
        ended_order_.pop_front();
    }
}

void EnginePaymentGate::ServedAnswers::begin(const std::string& quote) {
    std::lock_guard lock(mu_);
    Entry& e = entries_[quote];
    e = Entry{false, std::nullopt, std::make_shared<rt::Notify>(), std::chrono::steady_clock::now()};
}

void EnginePaymentGate::ServedAnswers::end(const std::string& quote, std::optional<mcp::PaidAnswer> answer) {
    std::shared_ptr<rt::Notify> on_end;
    {
        std::lock_guard lock(mu_);
        auto it = entries_.find(quote);
        if (it == entries_.end() || it->second.ended) return;
        const auto now = std::chrono::steady_clock::now();
        it->second.ended = true;
        it->second.answer = std::move(answer);
        it->second.at = now;
        on_end = std::move(it->second.on_end);
        if (it->second.answer) {
            ended_order_.push_back(quote);
        } else {
            entries_.erase(it);  // nothing to keep: the payment is redeemable again
        }
        drop_old_locked(now);
    }
    if (on_end) on_end->notify_all();
}

std::optional<mcp::PaidAnswer> EnginePaymentGate::ServedAnswers::kept(const std::string& quote) {
    std::lock_guard lock(mu_);
    drop_old_locked(std::chrono::steady_clock::now());
    auto it = entries_.find(quote);
    if (it == entries_.end() || !it->second.ended) return std::nullopt;
    return it->second.answer;
}

rt::Task<std::optional<mcp::PaidAnswer>> EnginePaymentGate::ServedAnswers::wait_for_end(std::string quote) {
    std::optional<rt::Notified> ended;
    {
        std::lock_guard lock(mu_);
        auto it = entries_.find(quote);
        if (it == entries_.end()) co_return std::nullopt;
        if (it->second.ended) co_return it->second.answer;
        ended.emplace(it->second.on_end->notified());
    }
    auto waited = co_await rt::timeout(kLongestWait, ended->wait());
    if (!waited) co_return std::nullopt;
    co_return kept(quote);
}

void EnginePaymentGate::keep_terms(std::vector<engine::TermsRegistration> terms) {
    std::lock_guard lk(terms_mu_);
    for (auto& t : terms) terms_.push_back(std::move(t));
}

std::vector<std::string> unpriced_tools(const std::vector<std::string>& tool_names,
                                        const std::map<std::string, std::string>& pricing) {
    std::vector<std::string> out;
    for (const auto& name : tool_names)
        if (!pricing.contains(name)) out.push_back(name);
    return out;
}

std::vector<engine::TermsRegistration> register_priced_tools(const engine::PaymentEngine& engine,
                                                             const std::map<std::string, std::string>& pricing) {
    std::vector<engine::TermsRegistration> held;
    for (const auto& [name, text] : pricing) {
        auto terms = PricingTerms::parse(text);
        if (!terms) continue;
        held.push_back(engine.register_terms_while_held(name, terms->accepts));
        const std::string tool_id = mcp::tool_id_for(name);
        if (tool_id != name) held.push_back(engine.register_terms_while_held(tool_id, terms->accepts));
    }
    return held;
}

}  // namespace qel::payments::flow
