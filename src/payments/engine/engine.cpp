#include "payments/engine/engine.hpp"

#include <fmt/format.h>
#include <algorithm>

#include "base/base64.hpp"
#include "base/hex.hpp"
#include "payments/domain_tags.hpp"
#include "payments/engine/pay_detail.hpp"
#include "payments/envelope/envelope.hpp"
#include "payments/x402/replay_identity.hpp"

namespace qel::payments::engine {

using billing::BillingEvent;
using pay_detail::add_sat;
using pay_detail::claim_step;
using pay_detail::ClaimInput;
using pay_detail::ClaimKind;
using pay_detail::ClaimResult;
using pay_detail::kChainClockMarginNs;
using pay_detail::kNoChainToAsk;
using pay_detail::reject;

std::string RejectReason::to_string() const {
    switch (kind) {
        case Kind::Expired: return "quote expired";
        case Kind::Frozen: return "quote is frozen: " + text;
        case Kind::Invalid: return "quote invalid: " + text;
        case Kind::RequirementsMismatch: return "payload does not accept the quoted requirements";
        case Kind::PayloadConsumed: return "payload already consumed by another quote";
        case Kind::QuoteHasOtherPayment: return "quote already has a different payment attached";
        case Kind::VerifyRejected: return "facilitator verify rejected: " + text;
        case Kind::SettleFailed: break;
    }
    return "facilitator settle failed: " + text;
}

std::string EngineError::to_string() const {
    if (kind == Kind::AdmissionDenied) return "admission denied: " + message;
    if (kind == Kind::StateInconsistent) return "engine state inconsistent: " + message;
    return message;
}

std::string_view outcome_status(const PayOutcome& o) noexcept {
    static constexpr std::string_view kNames[] = {"served",      "pending_tier", "exception", "invalidated",
                                                  "in_progress", "rejected",     "failure"};
    return kNames[o.index()];
}

namespace {

constexpr std::string_view kVanishedSettle = "record vanished mid-settle";
constexpr std::string_view kVanishedVerify = "record vanished mid-verify";
constexpr std::string_view kServedAndRedeemed = "quote already served and redeemed";
EngineError envelope_error(const envelope::EnvelopeError& e) { return {EngineError::Kind::Envelope, e.to_string()}; }

Result<x402::u128, EngineError> parse_engine_amount(std::string_view text) {
    auto a = x402::AtomicAmount::parse(text);
    if (!a) return std::unexpected(EngineError::inconsistent(a.error().to_string()));
    return a->value;
}

using Extensions = std::vector<std::pair<std::string, std::string>>;

// What a booking step decided, and the event it booked for the billing log.
struct StepOutcome {
    PayOutcome outcome;
    std::optional<BillingEvent> to_publish;
    uint64_t logged_from = 0;  // where a line of it written before would begin
};

// The event the record holds, still to be published (a booking made meanwhile by another attempt).
StepOutcome served_from_record(const QuoteRecord& r) {
    StepOutcome out{Served{*r.billing, best_tier(r.chain)}, {}, r.billing_log_offset.value_or(0)};
    if (!r.billing_published) out.to_publish = r.billing;
    return out;
}

// Appends one event to the record's chain.
Result<void, EngineError> append_event(const EngineConfig& c, QuoteRecord& r, const std::string& qid,
                                       std::optional<std::string> tx, VerificationStatus status, uint64_t now,
                                       const Extensions& ext) {
    auto e = build_verification(*c.provider, r.chain, qid, std::move(tx), VerificationTier::observed(), status,
                                c.facilitator->descriptor(), now, ext);
    if (!e) return std::unexpected(envelope_error(e.error()));
    r.chain.push_back(std::move(*e));
    return {};
}

// Rules 4 to 6 of booking a settled amount.
Result<StepOutcome, EngineError> book_amount(const EngineConfig& c, QuoteRecord& r, const std::string& qid,
                                             const std::optional<std::string>& tx, x402::u128 quoted,
                                             x402::u128 delivered, Extensions ext, VerificationTier required,
                                             uint64_t now) {
    if (delivered < quoted) {
        ext.emplace_back("delivered", x402::format_atomic_amount(delivered));
        if (auto a = append_event(c, r, qid, tx, VerificationStatus::invalidated(InvalidationReason::AmountMismatch),
                                  now, ext);
            !a)
            return std::unexpected(a.error());
        r.frozen = "amount_mismatch";
        return StepOutcome{Invalidated{InvalidationReason::AmountMismatch}, {}};
    }
    if (delivered > quoted) {
        ext.emplace_back("delivered", x402::format_atomic_amount(delivered));
        if (auto a = append_event(c, r, qid, tx, VerificationStatus::overpayment(), now, ext); !a)
            return std::unexpected(a.error());
        return StepOutcome{ExceptionOutcome{ExceptionKind::Overpayment}, {}};
    }
    if (auto a = append_event(c, r, qid, tx, VerificationStatus::verified(), now, ext); !a)
        return std::unexpected(a.error());
    if (!VerificationTier::observed().satisfies(required))
        return StepOutcome{PendingTier{VerificationTier::observed(), required}, {}};
    auto ev = build_billing_event(*c.provider, r, qid, tx.value_or(""), quoted, now);
    if (!ev) return std::unexpected(ev.error());
    r.billing = *ev;
    r.served = true;
    if (!c.billing_log_path) {
        r.billing_published = true;  // no log to write it to
        return StepOutcome{Served{*ev, VerificationTier::observed()}, {}};
    }
    // Any line of this event is appended after this booking is saved, so it begins at or after the
    // log's present size.
    const uint64_t from = billing::BillingLog::size_now(*c.billing_log_path);
    r.billing_log_offset = from;
    return StepOutcome{Served{*ev, VerificationTier::observed()}, std::move(*ev), from};
}

// A settle that was asked before (its record notes it) and whose event already reached the billing
// log: the state file holds the record as it was before the booking that wrote the line (a state
// written by an engine that appended the line before saving its record, or restored from before it).
// The line is the proof that the settlement went through and was booked, so the record takes that
// very event (with a verification record of its transaction at the event's time) and no settle is
// asked again. The quote's event in the log, if any.
Result<std::optional<BillingEvent>, EngineError> find_logged_event(const std::filesystem::path& log,
                                                                   const EngineConfig& c, const PaymentQuote& quote) {
    const std::string event_id = billing::billing_event_id_for(
        billing::derive_idempotency_key(quote.caller, c.provider->entity_id(), quote.capability, quote.quote_id));
    auto found = billing::BillingLog::find_event_now(log, event_id);
    if (!found) return std::unexpected(EngineError{EngineError::Kind::Billing, found.error().to_string()});
    if (!*found || (*found)->quote_id != quote.quote_id || (*found)->payee != c.provider->entity_id())
        return std::optional<BillingEvent>();
    return std::move(*found);
}

// The booking of a logged event into its record.
auto adopt_logged_event(const EngineConfig& c, std::string qid, std::string key, BillingEvent ev) {
    return [&c, qid = std::move(qid), key = std::move(key), ev = std::move(ev)](
               EngineState& s, bool& changed) -> Result<StepOutcome, EngineError> {
        auto it = s.quotes.find(qid);
        if (it == s.quotes.end()) return std::unexpected(EngineError::inconsistent(std::string(kVanishedSettle)));
        QuoteRecord& r = it->second;
        if (r.frozen) return StepOutcome{reject(RejectReason::Kind::Frozen, *r.frozen), {}};
        if (r.payload_hash != key) return StepOutcome{reject(RejectReason::Kind::QuoteHasOtherPayment), {}};
        if (r.billing) return served_from_record(r);  // booked meanwhile
        if (ev.transaction) s.consumed_transactions.emplace(ev.network + "|" + *ev.transaction, qid);
        if (auto a = append_event(c, r, qid, ev.transaction, VerificationStatus::verified(), ev.occurred_at_ns, {}); !a)
            return std::unexpected(a.error());
        r.in_flight = false;
        r.billing = ev;
        r.served = true;
        r.billing_published = true;
        changed = true;
        return StepOutcome{Served{ev, VerificationTier::observed()}, {}};
    };
}

// The booking tail: the step runs under the state's lock and its decision is saved; the event it
// booked is then published with the lock released (the billing log's fdatasync never holds up another
// payment's bookkeeping) and its mark left to the next save. A crash between the save and the line
// leaves the record holding its event unpublished, and the next pay of the quote publishes it; a crash
// between the line and the mark's save, or a second publication meanwhile, finds the line and writes
// none.
template <class Step>
rt::Task<Result<PayOutcome, EngineError>> book_and_publish(const PaymentEngine& engine, std::string qid, Step step) {
    auto booked = co_await update_store_file_if_changed<EngineState>(
        engine.runtime(), engine.config().state_path,
        pay_detail::with_marks(engine.published_marks(), std::move(step)));
    if (!booked) co_return std::unexpected(EngineError::store(booked.error()));
    if (!*booked) co_return std::unexpected(std::move((*booked).error()));
    StepOutcome out = std::move(**booked);
    if (out.to_publish) {
        if (auto p = co_await engine.publish_billing(std::move(*out.to_publish), out.logged_from, std::move(qid)); !p)
            co_return std::unexpected(std::move(p.error()));
    }
    co_return std::move(out.outcome);
}

}  // namespace

Result<BillingEvent, EngineError> build_billing_event(const zere::EntityKeypair& keypair, const QuoteRecord& record,
                                                      const std::string& quote_id, const std::string& transaction,
                                                      x402::u128 amount, uint64_t occurred_at_ns) {
    auto raw = x402::decode_carry(record.requirements_b64);
    if (!raw) return std::unexpected(EngineError::inconsistent(raw.error().message));
    auto req = x402::PaymentRequirements::parse_validated(std::move(*raw));
    if (!req) return std::unexpected(EngineError{EngineError::Kind::Document, req.error().render()});
    auto caller = hex_decode(record.caller_hex);
    if (!caller || caller->size() != 32)
        return std::unexpected(EngineError::inconsistent("caller identity corrupt in record"));
    BillingEvent e;
    if (!record.chain.empty()) {
        auto d = verification_digest(record.chain.back());
        if (!d) return std::unexpected(envelope_error(d.error()));
        e.verification_ref = std::move(*d);
    }
    e.object = std::string(tags::kBillingEvent);
    e.idempotency_key = record.idempotency_key;
    e.billing_event_id = billing::billing_event_id_for(record.idempotency_key);
    e.capability = record.capability;
    e.quote_id = quote_id;
    if (!transaction.empty()) e.transaction = transaction;
    std::copy(caller->begin(), caller->end(), e.payer.begin());
    e.payee = keypair.entity_id();
    e.network = req->requirements.network;
    e.asset = req->requirements.asset;
    e.amount = amount;
    e.occurred_at_ns = occurred_at_ns;
    if (auto s = envelope::sign_envelope(e, keypair); !s) return std::unexpected(envelope_error(s.error()));
    return e;
}

PaymentEngine::PaymentEngine(rt::RuntimeHandle rt, EngineConfig config)
    : rt_(std::move(rt)), config_(std::move(config)), marks_(std::make_shared<pay_detail::PublishedMarks>()) {
    if (config_.billing_log_path) billing_ = std::make_shared<billing::BillingLog>(*config_.billing_log_path);
}

rt::Task<Result<EngineState, EngineError>> PaymentEngine::load_state() const {
    auto s = co_await load_store_file<EngineState>(rt_, config_.state_path);
    if (!s) co_return std::unexpected(EngineError::store(s.error()));
    co_return std::move(*s);
}

rt::Task<Result<void, EngineError>> PaymentEngine::rollback_attempt(std::string quote_id, std::string consumed_key,
                                                                    bool settle_answered_no) const {
    auto change = [quote_id = std::move(quote_id), key = std::move(consumed_key), settle_answered_no](EngineState& s) {
        auto it = s.quotes.find(quote_id);
        if (it == s.quotes.end()) return;
        const QuoteRecord& r = it->second;
        if (!r.chain.empty() || r.billing || r.served || (r.settle_started_ns && !settle_answered_no)) return;
        s.quotes.erase(it);
        s.consumed.erase(key);
    };
    // A rollback before any settle, lost to a machine crash, leaves the claim, which goes stale and is
    // taken over; after a settle refused, a lost rollback would freeze the quote on its resumed settle.
    auto r = co_await update_store_file<EngineState>(rt_, config_.state_path, std::move(change),
                                                     settle_answered_no ? StoreSync::Full : StoreSync::Deferred);
    if (!r) co_return std::unexpected(EngineError::store(r.error()));
    co_return Result<void, EngineError>{};
}

rt::Task<Result<void, EngineError>> PaymentEngine::publish_billing(BillingEvent event, uint64_t logged_from,
                                                                   std::string quote_id) const {
    if (billing_) {
        auto a = co_await billing_->append_once(rt_, event, logged_from);
        if (!a) co_return std::unexpected(EngineError{EngineError::Kind::Billing, a.error().to_string()});
    }
    // The line is down (or was before): the record counts as published from now on, in this engine's
    // steps at once and in the state file from the next save that changes it.
    marks_->add(std::move(quote_id), std::move(event.billing_event_id));
    co_return Result<void, EngineError>{};
}

rt::Task<Result<PayOutcome, EngineError>> PaymentEngine::pay(PaymentQuote quote, x402::DecodedPaymentPayload payload,
                                                             uint64_t now_ns, VerificationTier required) const {
    return pay_quote(std::move(quote), std::move(payload), now_ns, required, false);
}

rt::Task<Result<PayOutcome, EngineError>> PaymentEngine::pay(CheckedQuote quote, x402::DecodedPaymentPayload payload,
                                                             uint64_t now_ns, VerificationTier required) const {
    return pay_quote(std::move(quote).release(), std::move(payload), now_ns, required, true);
}

// A payment runs through the stages below in their letters' order: A checks what touches no state, B
// claims the quote's record, F re-verifies a stored payment (a claim that asks for it ends there), C and
// D verify and settle (or resume a settle asked before), E books the settlement. A stage that ends the
// payment (a refusal, an error, an outcome found on the way) hands back that end instead of going on.
rt::Task<Result<PayOutcome, EngineError>> PaymentEngine::pay_quote(PaymentQuote quote,
                                                                   x402::DecodedPaymentPayload payload, uint64_t now_ns,
                                                                   VerificationTier required,
                                                                   bool document_checked) const {
    auto admitted = co_await admit_payment(quote, payload, now_ns, document_checked);
    if (auto* end = std::get_if<PayResult>(&admitted)) co_return std::move(*end);
    if (start_pass_->pending.load()) (void)co_await start_pass_->running.lock();
    co_return co_await claim_and_settle(quote, payload, std::get<Admitted>(admitted), now_ns, required);
}

rt::Task<PaymentEngine::PayResult> PaymentEngine::claim_and_settle(const PaymentQuote& quote,
                                                                   const x402::DecodedPaymentPayload& payload,
                                                                   const Admitted& a, uint64_t now_ns,
                                                                   VerificationTier required) const {
    // B. claim
    ClaimInput in{&quote, &payload.raw, &a.key, now_ns, &config_, a.valid_before_ns, &life()};
    auto claim_change =
        pay_detail::with_marks(marks_, [in](EngineState& s, bool& changed) { return claim_step(s, changed, in); });
    // Nothing outside has acted on a claim yet (verify moves no money), so a machine crash may lose it:
    // its rename is made durable by the settle note's save.
    auto claimed = co_await update_store_file_if_changed<EngineState>(rt_, config_.state_path, std::move(claim_change),
                                                                      StoreSync::Deferred);
    if (!claimed) co_return std::unexpected(EngineError::store(claimed.error()));
    ClaimResult claim = std::move(*claimed);
    // Housekeeping's records whose line is not known written: looked for (and written when missing)
    // with the state's lock released, then marked; the next claim drops them. A failure here leaves the
    // record as it was, for a later claim to try again; this payment does not depend on it.
    for (auto& u : claim.unmarked) (void)co_await publish_billing(std::move(u.event), u.logged_from, u.quote_id);
    switch (claim.kind) {
        case ClaimKind::InFlight: co_return PayOutcome{InProgress{}};
        case ClaimKind::Frozen: co_return reject(RejectReason::Kind::Frozen, claim.frozen);
        case ClaimKind::ConsumedElsewhere: co_return reject(RejectReason::Kind::PayloadConsumed);
        case ClaimKind::DifferentPayment: co_return reject(RejectReason::Kind::QuoteHasOtherPayment);
        case ClaimKind::Redeemed: co_return reject(RejectReason::Kind::Invalid, std::string(kServedAndRedeemed));
        case ClaimKind::AlreadyBilled: {
            if (!claim.published) {
                if (auto p = co_await publish_billing(*claim.billing, claim.logged_from, quote.quote_id); !p)
                    co_return std::unexpected(p.error());
            }
            co_return PayOutcome{Served{std::move(*claim.billing), claim.tier}};
        }
        case ClaimKind::Reverify: co_return co_await reverify_stored(quote.quote_id, required, now_ns);
        case ClaimKind::SettleUnknown:
        case ClaimKind::Proceed: break;
    }
    auto settled =
        co_await settle_payment(quote, payload, a, claim.kind == ClaimKind::SettleUnknown, claim.resume_settle, now_ns);
    if (auto* end = std::get_if<PayResult>(&settled)) co_return std::move(*end);
    co_return co_await record_settlement(quote, std::get<facilitator::SettlementResponse>(std::move(settled)), required,
                                         now_ns);
}

// A. checks that touch no state.
rt::Task<std::variant<PaymentEngine::Admitted, PaymentEngine::PayResult>> PaymentEngine::admit_payment(
    const PaymentQuote& quote, const x402::DecodedPaymentPayload& payload, uint64_t now_ns,
    bool document_checked) const {
    const EngineConfig& c = config_;
    if (!document_checked) {
        if (auto h = verify_quote_hashes(quote); !h)
            co_return reject(RejectReason::Kind::Invalid, h.error().to_string());
        if (auto s = verify_quote_signature(quote); !s)
            co_return reject(RejectReason::Kind::Invalid, s.error().to_string());
    }
    if (quote.provider != c.provider->entity_id())
        co_return reject(RejectReason::Kind::Invalid, "quote issued by another provider");
    if (!(quote.asset_registry == c.registry_ref))
        co_return reject(RejectReason::Kind::Invalid, "quote pinned to a different registry revision");
    if (auto v = c.registry.validate_requirements(quote.requirements.requirements); !v)
        co_return reject(RejectReason::Kind::Invalid, v.error().to_string());
    const bool expired = now_ns >= add_sat(quote.expires_at_ns, c.expiry_grace_ns);
    const bool accepts = payload.document.accepted == quote.requirements.requirements;
    auto key = accepts ? x402::payment_replay_identity(payload.document) : Result<std::string, PaymentError>{};
    if (expired) {
        // An expired quote goes on only for the payment its record already holds settled (or asked to
        // settle), so that an answer lost to a crash is still booked.
        bool holds = false;
        if (accepts && key) {
            auto state = co_await load_state();
            if (!state) co_return PayResult{std::unexpected(state.error())};
            auto it = state->quotes.find(quote.quote_id);
            holds = it != state->quotes.end() && it->second.payload_hash == *key &&
                    (it->second.settle_started_ns || it->second.billing);
        }
        if (!holds) co_return reject(RejectReason::Kind::Expired);
    }
    if (!accepts) co_return reject(RejectReason::Kind::RequirementsMismatch);
    if (!key) co_return reject(RejectReason::Kind::Invalid, key.error().message);
    Admitted out{std::move(*key), std::nullopt};
    // After validBefore no settlement of the payment's authorization can happen any more.
    if (auto a = facilitator::eip3009_authorization(payload, quote.requirements))
        out.valid_before_ns = pay_detail::valid_before_as_ns(a->valid_before);
    co_return out;
}

// F. re-verification of the stored payment.
rt::Task<PaymentEngine::PayResult> PaymentEngine::reverify_stored(std::string qid, VerificationTier required,
                                                                  uint64_t now_ns) const {
    const EngineConfig& c = config_;
    auto read_record = [qid](EngineState& s, bool&) -> std::optional<QuoteRecord> {
        auto it = s.quotes.find(qid);
        if (it == s.quotes.end()) return std::nullopt;
        return it->second;
    };
    auto rec = co_await update_store_file_if_changed<EngineState>(rt_, c.state_path, std::move(read_record));
    if (!rec) co_return std::unexpected(EngineError::store(rec.error()));
    if (!*rec) co_return reject(RejectReason::Kind::Invalid, "unknown quote");
    const QuoteRecord& r = **rec;
    if (r.frozen) co_return reject(RejectReason::Kind::Frozen, *r.frozen);
    if (r.chain.empty()) co_return reject(RejectReason::Kind::Invalid, "quote has no settlement to re-verify");
    auto req_raw = x402::decode_carry(r.requirements_b64);
    if (!req_raw) co_return std::unexpected(EngineError::inconsistent(req_raw.error().message));
    auto pay_raw = x402::decode_carry(r.payload_b64);
    if (!pay_raw) co_return std::unexpected(EngineError::inconsistent(pay_raw.error().message));
    auto stored_req = x402::PaymentRequirements::parse_validated(std::move(*req_raw));
    if (!stored_req) co_return std::unexpected(EngineError{EngineError::Kind::Document, stored_req.error().render()});
    auto stored_pay = x402::PaymentPayload::decode(std::move(*pay_raw));
    if (!stored_pay) co_return std::unexpected(EngineError{EngineError::Kind::Document, stored_pay.error().render()});
    auto quoted = parse_engine_amount(stored_req->requirements.amount);
    if (!quoted) co_return std::unexpected(quoted.error());
    auto verdict = co_await c.facilitator->verify(*stored_pay, *stored_req);
    if (!verdict) co_return PayOutcome{Failure{verdict.error()}};
    auto step = [&c, qid, v = *verdict, quoted = *quoted, required, now_ns](
                    EngineState& s, bool& changed) -> Result<StepOutcome, EngineError> {
        auto it = s.quotes.find(qid);
        if (it == s.quotes.end()) return std::unexpected(EngineError::inconsistent(std::string(kVanishedVerify)));
        QuoteRecord& r = it->second;
        if (r.frozen) return StepOutcome{reject(RejectReason::Kind::Frozen, *r.frozen), {}};
        const std::optional<std::string> tx = r.chain.empty() ? std::nullopt : r.chain.back().transaction;
        Result<StepOutcome, EngineError> out;
        if (!v.is_valid) {
            const std::string reason = v.invalid_reason.value_or("unspecified");
            const auto cls = classify_invalid_reason(reason);
            if (auto a = append_event(c, r, qid, tx, VerificationStatus::invalidated(cls), now_ns,
                                      {{"facilitator_reason", reason}});
                !a)
                return std::unexpected(a.error());
            r.frozen = reason;
            out = StepOutcome{Invalidated{cls}, {}};
        } else {
            x402::u128 delivered = quoted;
            if (!r.chain.empty() && r.chain.front().extensions.contains("delivered") &&
                r.chain.front().extensions["delivered"].is_string()) {
                auto d = parse_engine_amount(r.chain.front().extensions["delivered"].get<std::string>());
                if (!d) return std::unexpected(d.error());
                delivered = *d;
            }
            out = book_amount(c, r, qid, tx, quoted, delivered, {}, required, now_ns);
        }
        if (out) changed = true;
        return out;
    };
    co_return co_await book_and_publish(*this, std::move(qid), std::move(step));
}

// C and D: the settlement of a claimed payment, or what ends the payment before one is known. A
// settlement not known yet (`unknown`) is looked up, never asked again; a settle asked before whose
// answer was never booked (`resume`) is settled again without a second verify.
rt::Task<std::variant<facilitator::SettlementResponse, PaymentEngine::PayResult>> PaymentEngine::settle_payment(
    const PaymentQuote& quote, const x402::DecodedPaymentPayload& payload, const Admitted& a, bool unknown, bool resume,
    uint64_t now_ns) const {
    const EngineConfig& c = config_;
    const std::string& qid = quote.quote_id;
    if (unknown) {
        // A settlement not known yet: nothing is settled again before validBefore; the chain is
        // looked at again when it can be.
        LostSettle found{LostSettle::Kind::Unknown, {}, std::string(kNoChainToAsk)};
        if (c.chain) found = co_await look_up_settlement(payload, quote.requirements, now_ns, false);
        if (found.kind != LostSettle::Kind::Settled)
            co_return co_await conclude_lost_settle(qid, a.key, std::move(found), a.valid_before_ns, now_ns,
                                                    "settlement unknown");
        co_return std::move(found.settlement);
    }
    if (resume && billing_) {
        auto find = [path = billing_->path(), &c, &quote] { return find_logged_event(path, c, quote); };
        auto found = co_await rt::spawn_blocking(rt_, std::move(find));
        if (!found) co_return PayResult{std::unexpected(found.error())};
        if (*found)
            co_return co_await book_and_publish(*this, qid, adopt_logged_event(c, qid, a.key, std::move(**found)));
    }
    // C. verification (skipped when a settle was already asked: the money may have moved)
    if (!resume) {
        auto verdict = co_await c.facilitator->verify(payload, quote.requirements);
        if (!verdict || !verdict->is_valid) {
            if (auto rb = co_await rollback_attempt(qid, a.key); !rb) co_return PayResult{std::unexpected(rb.error())};
            if (!verdict) co_return PayOutcome{Failure{verdict.error()}};
            co_return reject(RejectReason::Kind::VerifyRejected, verdict->invalid_reason.value_or("unspecified"));
        }
    }
    // The record notes the settle before it is asked, so that a crash after the facilitator answered
    // never frees the quote for a second payment.
    // An attempt taken over while it waited for verify (it went stale) settles nothing: the
    // attempt that holds the record now does.
    enum class Note : uint8_t { Noted, Vanished, Superseded, OtherPayment };
    auto note_settle = [qid, now_ns, key = a.key](EngineState& s, bool& changed) -> Note {
        auto it = s.quotes.find(qid);
        if (it == s.quotes.end()) return Note::Vanished;
        QuoteRecord& r = it->second;
        if (r.payload_hash != key) return Note::OtherPayment;
        if (!r.in_flight || r.in_flight_since_ns != now_ns || r.billing || !r.chain.empty() || r.frozen)
            return Note::Superseded;
        if (!r.settle_started_ns) {
            r.settle_started_ns = now_ns;
            changed = true;
        }
        return Note::Noted;
    };
    auto noted = co_await update_store_file_if_changed<EngineState>(rt_, c.state_path,
                                                                    pay_detail::with_marks(marks_, note_settle));
    if (!noted) co_return PayResult{std::unexpected(EngineError::store(noted.error()))};
    if (*noted == Note::Vanished)
        co_return PayResult{std::unexpected(EngineError::inconsistent(std::string(kVanishedSettle)))};
    if (*noted == Note::OtherPayment) co_return reject(RejectReason::Kind::QuoteHasOtherPayment);
    if (*noted == Note::Superseded) co_return PayOutcome{InProgress{}};

    // D. settlement
    auto answer = co_await c.facilitator->settle(payload, quote.requirements);
    if (answer && answer->success) co_return std::move(*answer);
    const std::string reason = answer ? answer->error_reason.value_or("unspecified") : answer.error().to_string();
    // Only a definite refusal frees the quote. An answer that names a transaction, a settlement still
    // pending, our own settle refused as already done (the repeat of a request that went out before, or
    // another attempt's): the money may have moved, so it is looked up, never taken as a no.
    if (answer && answer->definite_refusal() && !resume) {
        if (auto rb = co_await rollback_attempt(qid, a.key, true); !rb)
            co_return PayResult{std::unexpected(rb.error())};
        co_return reject(RejectReason::Kind::SettleFailed, reason);
    }
    // A first settle that got no answer stays resumable when nothing can tell what became of it: the
    // next claim settles again (the authorization makes it happen at most once).
    const bool first_unanswered = !answer && !resume;
    if (first_unanswered && !(c.chain && a.valid_before_ns)) {
        if (auto o = co_await end_flight(qid); !o) co_return PayResult{std::unexpected(o.error())};
        co_return PayOutcome{Failure{answer.error()}};
    }
    LostSettle found = co_await look_up_settlement(payload, quote.requirements, now_ns, true);
    if (found.kind == LostSettle::Kind::Settled) co_return std::move(found.settlement);
    if (first_unanswered && found.kind == LostSettle::Kind::Unknown) {
        if (auto o = co_await end_flight(qid); !o) co_return PayResult{std::unexpected(o.error())};
        co_return PayOutcome{Failure{answer.error()}};
    }
    co_return co_await conclude_lost_settle(qid, a.key, std::move(found), a.valid_before_ns, now_ns, reason);
}

// E. the settlement's record.
rt::Task<PaymentEngine::PayResult> PaymentEngine::record_settlement(const PaymentQuote& quote,
                                                                    facilitator::SettlementResponse settled,
                                                                    VerificationTier required, uint64_t now_ns) const {
    const EngineConfig& c = config_;
    const std::string& qid = quote.quote_id;
    auto quoted = parse_engine_amount(quote.requirements.requirements.amount);
    if (!quoted) co_return std::unexpected(quoted.error());
    x402::u128 delivered = *quoted;
    if (settled.amount) {
        auto d = parse_engine_amount(*settled.amount);
        if (!d) co_return std::unexpected(d.error());
        delivered = *d;
    }
    auto step = [&c, qid, st = std::move(settled), quote_network = quote.requirements.requirements.network,
                 quoted = *quoted, delivered, required,
                 now_ns](EngineState& s, bool& changed) -> Result<StepOutcome, EngineError> {
        // A settlement found on the chain names no transaction: its authorization, bound to this
        // quote's payment, is what it is known by.
        const std::string tx_key = st.network + "|" + st.transaction;
        auto ct = st.transaction.empty() ? s.consumed_transactions.end() : s.consumed_transactions.find(tx_key);
        auto it = s.quotes.find(qid);
        if (it == s.quotes.end()) return std::unexpected(EngineError::inconsistent(std::string(kVanishedSettle)));
        QuoteRecord& r = it->second;
        r.in_flight = false;
        r.settle_unknown_until_ns.reset();
        if (r.billing) {  // booked meanwhile by another attempt
            changed = true;
            return served_from_record(r);
        }
        const std::optional<std::string> tx =
            st.transaction.empty() ? std::nullopt : std::optional<std::string>(st.transaction);
        Result<StepOutcome, EngineError> out;
        if (ct != s.consumed_transactions.end() && ct->second != qid) {
            if (auto a = append_event(c, r, qid, tx, VerificationStatus::invalidated(InvalidationReason::Replay),
                                      now_ns, {{"transaction_already_satisfies", ct->second}});
                !a)
                return std::unexpected(a.error());
            r.frozen = "settlement transaction replayed across quotes";
            out = StepOutcome{Invalidated{InvalidationReason::Replay}, {}};
        } else {
            if (tx) s.consumed_transactions[tx_key] = qid;
            Extensions ext;
            if (st.payer) ext.emplace_back("payer", *st.payer);
            if (st.network != quote_network) {
                ext.emplace_back("network_mismatch", st.network);
                if (auto a = append_event(c, r, qid, tx, VerificationStatus::invalidated(InvalidationReason::Rejected),
                                          now_ns, ext);
                    !a)
                    return std::unexpected(a.error());
                r.frozen = fmt::format("settlement reported on `{}`, quote is on `{}`", st.network, quote_network);
                out = StepOutcome{Invalidated{InvalidationReason::Rejected}, {}};
            } else {
                out = book_amount(c, r, qid, tx, quoted, delivered, std::move(ext), required, now_ns);
            }
        }
        if (out) changed = true;
        return out;
    };
    co_return co_await book_and_publish(*this, qid, std::move(step));
}

}  // namespace qel::payments::engine
