#include "payments/engine/engine.hpp"

#include <fmt/format.h>
#include <algorithm>

#include "base/base64.hpp"
#include "base/hex.hpp"
#include "payments/domain_tags.hpp"
#include "payments/envelope/envelope.hpp"
#include "payments/x402/replay_identity.hpp"

namespace qel::payments::engine {

using billing::BillingEvent;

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
constexpr std::string_view kNoChainToAsk =
    "the facilitator does not confirm it and no chain_rpc_url is configured to look it up";
// A chain's block times and this clock may differ: an authorization counts as expired unused only
// this long after its validBefore.
constexpr uint64_t kChainClockMarginNs = 60'000'000'000ULL;

uint64_t add_sat(uint64_t a, uint64_t b) noexcept { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

PayOutcome reject(RejectReason::Kind kind, std::string text = {}) {
    return Rejected{RejectReason{kind, std::move(text)}};
}

EngineError envelope_error(const envelope::EnvelopeError& e) { return {EngineError::Kind::Envelope, e.to_string()}; }

enum class ClaimKind : uint8_t {
    Proceed,
    SettleUnknown,
    Reverify,
    AlreadyBilled,
    InFlight,
    Frozen,
    ConsumedElsewhere,
    DifferentPayment
};

struct ClaimResult {
    ClaimKind kind = ClaimKind::Proceed;
    bool resume_settle = false;  // a settle was asked before and its answer never booked
    std::optional<BillingEvent> billing;
    bool published = false;
    VerificationTier tier;
    std::string frozen;
};

struct ClaimInput {
    const PaymentQuote* quote;
    const std::string* payload_raw;
    const std::string* key;
    uint64_t now_ns;
    const EngineConfig* config;
    std::optional<uint64_t> valid_before_ns;  // the authorization's, for a payment that has one
};

void housekeeping(EngineState& s, const EngineConfig& c, uint64_t now, bool& changed) {
    if (!c.quote_retention_ns) return;
    for (auto it = s.quotes.begin(); it != s.quotes.end();) {
        const QuoteRecord& q = it->second;
        const bool done =
            q.expires_at_ns && !q.frozen && q.billing && q.billing_published && q.redeemed && !q.in_flight;
        if (done && add_sat(add_sat(*q.expires_at_ns, *c.quote_retention_ns), c.expiry_grace_ns) <= now) {
            auto con = s.consumed.find(q.payload_hash);
            if (con != s.consumed.end() && con->second == it->first) s.consumed.erase(con);
            it = s.quotes.erase(it);
            changed = true;
        } else {
            ++it;
        }
    }
}

void rebind(EngineState& s, QuoteRecord& r, const std::string& qid, const ClaimInput& in) {
    s.consumed.erase(r.payload_hash);
    r.payload_hash = *in.key;
    r.payload_b64 = base64_encode(*in.payload_raw);
    s.consumed[*in.key] = qid;
    r.in_flight = true;
    r.in_flight_since_ns = in.now_ns;
}

ClaimResult claim_step(EngineState& s, bool& changed, const ClaimInput& in) {
    housekeeping(s, *in.config, in.now_ns, changed);
    const std::string& qid = in.quote->quote_id;
    const std::string& key = *in.key;
    auto con = s.consumed.find(key);
    const bool elsewhere = con != s.consumed.end() && con->second != qid;
    auto it = s.quotes.find(qid);
    if (it == s.quotes.end()) {
        if (elsewhere) return {ClaimKind::ConsumedElsewhere};
        QuoteRecord r;
        r.idempotency_key = billing::derive_idempotency_key(in.quote->caller, in.config->provider->entity_id(),
                                                            in.quote->capability, qid);
        r.payload_hash = key;
        r.capability = in.quote->capability;
        r.caller_hex = hex_encode(in.quote->caller);
        r.requirements_b64 = base64_encode(in.quote->requirements.raw);
        r.payload_b64 = base64_encode(*in.payload_raw);
        r.expires_at_ns = in.quote->expires_at_ns;
        r.in_flight = true;
        r.in_flight_since_ns = in.now_ns;
        s.quotes.emplace(qid, std::move(r));
        s.consumed[key] = qid;
        changed = true;
        return {ClaimKind::Proceed};
    }
    QuoteRecord& r = it->second;
    if (r.frozen) return {ClaimKind::Frozen, false, {}, false, {}, *r.frozen};
    if (r.billing) {
        if (r.payload_hash != key) return {ClaimKind::DifferentPayment};
        return {ClaimKind::AlreadyBilled, false, r.billing, r.billing_published, best_tier(r.chain)};
    }
    if (!r.chain.empty()) return {r.payload_hash == key ? ClaimKind::Reverify : ClaimKind::DifferentPayment};
    const bool fresh =
        r.in_flight && r.in_flight_since_ns &&
        (in.now_ns > *r.in_flight_since_ns ? in.now_ns - *r.in_flight_since_ns : 0) < in.config->in_flight_stale_ns;
    if (r.settle_started_ns) {
        // A settle was asked and never booked: only this payment may finish it, and only by settling.
        if (r.payload_hash != key) return {ClaimKind::DifferentPayment};
        // An attempt in flight is waited for no longer than the authorization is valid: no settle it
        // asked can complete after that.
        if (fresh && !(in.valid_before_ns && in.now_ns >= *in.valid_before_ns)) return {ClaimKind::InFlight};
        if (r.settle_unknown_until_ns && in.now_ns < *r.settle_unknown_until_ns) {
            // Not settled again before validBefore; the chain, when one is named, is asked by one
            // attempt at a time.
            if (!in.config->chain) return {ClaimKind::SettleUnknown};
            r.in_flight = true;
            r.in_flight_since_ns = in.now_ns;
            changed = true;
            return {ClaimKind::SettleUnknown};
        }
        r.in_flight = true;
        r.in_flight_since_ns = in.now_ns;
        changed = true;
        return {ClaimKind::Proceed, true};
    }
    if (fresh) return {ClaimKind::InFlight};
    changed = true;
    if (r.payload_hash == key) {
        r.in_flight = true;
        r.in_flight_since_ns = in.now_ns;
        return {ClaimKind::Proceed};
    }
    if (elsewhere) {
        changed = false;
        return {ClaimKind::ConsumedElsewhere};
    }
    rebind(s, r, qid, in);
    return {ClaimKind::Proceed};
}

Result<x402::u128, EngineError> parse_engine_amount(std::string_view text) {
    auto a = x402::AtomicAmount::parse(text);
    if (!a) return std::unexpected(EngineError::inconsistent(a.error().to_string()));
    return a->value;
}

using Extensions = std::vector<std::pair<std::string, std::string>>;

struct StepOutcome {
    PayOutcome outcome;
    std::optional<BillingEvent> to_publish;
    std::optional<EngineError> publish_error;  // the line could not be written; the record keeps it unpublished
};

// A booked event goes to the billing log before the record that holds it is saved, so that one save
// both stores it and marks it written. A crash between the line and the save leaves the record with
// its settle asked and no event: the resumed payment finds the line and adopts it (see pay_quote).
// When the line cannot be written, the record is saved with the event unpublished, and a later pay
// of the quote publishes it.
void publish_before_save(const std::shared_ptr<billing::BillingLog>& log, QuoteRecord& r,
                         Result<StepOutcome, EngineError>& out) {
    if (!log || !out || !out->to_publish) return;
    if (auto a = log->append_now(*out->to_publish); !a) {
        out->publish_error = EngineError{EngineError::Kind::Billing, a.error().to_string()};
        return;
    }
    r.billing_published = true;
    out->to_publish.reset();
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
    return StepOutcome{Served{*ev, VerificationTier::observed()}, std::move(*ev)};
}

// A settle that was asked before (its record notes it) and whose event already reached the billing
// log: the process stopped between the line and the save of the record that holds it. The line is
// the proof that the settlement went through and was booked, so the record takes that very event
// (with a verification record of its transaction at the event's time) and no settle is asked again.
// The quote's event in the log, if any.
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
        if (r.billing) {  // booked meanwhile
            std::optional<BillingEvent> pending;
            if (!r.billing_published) pending = r.billing;
            return StepOutcome{Served{*r.billing, best_tier(r.chain)}, std::move(pending)};
        }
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
    : rt_(std::move(rt)), config_(std::move(config)) {
    if (config_.billing_log_path) billing_ = std::make_shared<billing::BillingLog>(*config_.billing_log_path);
}

uint64_t PaymentEngine::put_terms(std::string capability, std::vector<x402::ValidatedRequirements> accepts) const {
    RegisteredTerms t;
    t.accepts_raw.reserve(accepts.size());
    for (auto& a : accepts) t.accepts_raw.push_back(std::move(a.raw));
    std::lock_guard lk(terms_->mu);
    t.generation = terms_->next_generation++;
    const uint64_t g = t.generation;
    terms_->by_capability.insert_or_assign(std::move(capability), std::move(t));
    return g;
}

void PaymentEngine::register_terms(std::string capability, std::vector<x402::ValidatedRequirements> accepts) const {
    (void)put_terms(std::move(capability), std::move(accepts));
}

TermsRegistration PaymentEngine::register_terms_while_held(std::string capability,
                                                           std::vector<x402::ValidatedRequirements> accepts) const {
    const uint64_t g = put_terms(capability, std::move(accepts));
    std::weak_ptr<TermsTable> table = terms_;
    return TermsRegistration([table, capability = std::move(capability), g] {
        auto t = table.lock();
        if (!t) return;
        std::lock_guard lk(t->mu);
        auto it = t->by_capability.find(capability);
        if (it != t->by_capability.end() && it->second.generation == g) t->by_capability.erase(it);
    });
}

void PaymentEngine::withdraw_terms(std::string_view capability) const {
    std::lock_guard lk(terms_->mu);
    if (auto it = terms_->by_capability.find(capability); it != terms_->by_capability.end())
        terms_->by_capability.erase(it);
}

std::optional<RegisteredTerms> PaymentEngine::registered_terms(std::string_view capability) const {
    std::lock_guard lk(terms_->mu);
    auto it = terms_->by_capability.find(capability);
    if (it == terms_->by_capability.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> PaymentEngine::admit_quote(const zere::EntityId& caller, std::string_view capability) const {
    if (!config_.quote_admission) return std::nullopt;
    return config_.quote_admission(caller, capability);
}

uint64_t PaymentEngine::next_quote_issue_ns(uint64_t now) const noexcept {
    uint64_t last = last_quote_issued_ns_->load(std::memory_order_relaxed);
    for (;;) {
        // At the end of time the clock's reading is kept: nothing later is representable.
        const uint64_t issued = now > last || last == UINT64_MAX ? now : last + 1;
        if (last_quote_issued_ns_->compare_exchange_weak(last, std::max(last, issued), std::memory_order_relaxed))
            return issued;
    }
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
        if (!r.chain.empty() || r.billing || (r.settle_started_ns && !settle_answered_no)) return;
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

rt::Task<Result<void, EngineError>> PaymentEngine::publish_billing(std::optional<BillingEvent> event,
                                                                   std::string quote_id) const {
    if (!event || !billing_) co_return Result<void, EngineError>{};
    {
        auto a = co_await billing_->append(rt_, *event);
        if (!a) co_return std::unexpected(EngineError{EngineError::Kind::Billing, a.error().to_string()});
    }  // the log's lock is released before the state's is taken
    auto change = [quote_id = std::move(quote_id)](EngineState& s) {
        if (auto it = s.quotes.find(quote_id); it != s.quotes.end()) it->second.billing_published = true;
    };
    auto r = co_await update_store_file<EngineState>(rt_, config_.state_path, std::move(change));
    if (!r) co_return std::unexpected(EngineError::store(r.error()));
    co_return Result<void, EngineError>{};
}

rt::Task<Result<void, EngineError>> PaymentEngine::ensure_facilitator_settles(
    std::vector<x402::PaymentRequirements> reqs) const {
    auto supported = co_await config_.facilitator->supported();
    if (!supported)
        co_return std::unexpected(
            EngineError::inconsistent("facilitator /supported: " + supported.error().to_string()));
    if (!*supported || reqs.empty()) co_return Result<void, EngineError>{};
    const auto& kinds = (*supported)->kinds;
    for (const auto& req : reqs) {
        bool found = false;
        for (const auto& k : kinds) found = found || (k.scheme == req.scheme && k.network == req.network);
        if (found) continue;
        std::string offers;
        for (std::size_t i = 0; i < kinds.size(); ++i) {
            if (i) offers += ", ";
            offers += fmt::format("({}, {})", kinds[i].scheme, kinds[i].network);
        }
        co_return std::unexpected(EngineError::inconsistent(fmt::format(
            "the settlement backend does not settle ({}, {}) \u2014 refusing to announce a price it cannot honour. It "
            "offers: [{}]",
            req.scheme, req.network, offers)));
    }
    co_return Result<void, EngineError>{};
}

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

rt::Task<Result<PayOutcome, EngineError>> PaymentEngine::pay(PaymentQuote quote, x402::DecodedPaymentPayload payload,
                                                             uint64_t now_ns, VerificationTier required) const {
    return pay_quote(std::move(quote), std::move(payload), now_ns, required, false);
}

rt::Task<Result<PayOutcome, EngineError>> PaymentEngine::pay(CheckedQuote quote, x402::DecodedPaymentPayload payload,
                                                             uint64_t now_ns, VerificationTier required) const {
    return pay_quote(std::move(quote).release(), std::move(payload), now_ns, required, true);
}

rt::Task<Result<PayOutcome, EngineError>> PaymentEngine::pay_quote(PaymentQuote quote,
                                                                   x402::DecodedPaymentPayload payload, uint64_t now_ns,
                                                                   VerificationTier required,
                                                                   bool document_checked) const {
    using R = Result<PayOutcome, EngineError>;
    const EngineConfig& c = config_;
    // A. checks that touch no state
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
            if (!state) co_return std::unexpected(state.error());
            auto it = state->quotes.find(quote.quote_id);
            holds = it != state->quotes.end() && it->second.payload_hash == *key &&
                    (it->second.settle_started_ns || it->second.billing);
        }
        if (!holds) co_return reject(RejectReason::Kind::Expired);
    }
    if (!accepts) co_return reject(RejectReason::Kind::RequirementsMismatch);
    if (!key) co_return reject(RejectReason::Kind::Invalid, key.error().message);
    const std::string qid = quote.quote_id;
    // After validBefore no settlement of the payment's authorization can happen any more.
    std::optional<uint64_t> valid_before_ns;
    if (auto a = facilitator::eip3009_authorization(payload, quote.requirements))
        valid_before_ns =
            a->valid_before > UINT64_MAX / 1'000'000'000ULL ? UINT64_MAX : a->valid_before * 1'000'000'000ULL;

    // B. claim
    ClaimInput in{&quote, &payload.raw, &*key, now_ns, &c, valid_before_ns};
    auto claim_change = [in](EngineState& s, bool& changed) { return claim_step(s, changed, in); };
    // Nothing outside has acted on a claim yet (verify moves no money), so a machine crash may lose it:
    // its rename is made durable by the settle note's save.
    auto claimed = co_await update_store_file_if_changed<EngineState>(rt_, c.state_path, std::move(claim_change),
                                                                      StoreSync::Deferred);
    if (!claimed) co_return std::unexpected(EngineError::store(claimed.error()));
    ClaimResult claim = std::move(*claimed);
    switch (claim.kind) {
        case ClaimKind::InFlight: co_return PayOutcome{InProgress{}};
        case ClaimKind::Frozen: co_return reject(RejectReason::Kind::Frozen, claim.frozen);
        case ClaimKind::ConsumedElsewhere: co_return reject(RejectReason::Kind::PayloadConsumed);
        case ClaimKind::DifferentPayment: co_return reject(RejectReason::Kind::QuoteHasOtherPayment);
        case ClaimKind::AlreadyBilled: {
            if (!claim.published) {
                if (auto p = co_await publish_billing(claim.billing, qid); !p) co_return std::unexpected(p.error());
            }
            co_return PayOutcome{Served{std::move(*claim.billing), claim.tier}};
        }
        case ClaimKind::SettleUnknown:
        case ClaimKind::Reverify:
        case ClaimKind::Proceed: break;
    }

    std::optional<BillingEvent> to_publish;
    PayOutcome outcome;
    if (claim.kind == ClaimKind::Reverify) {
        // F. re-verification of the stored payment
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
        if (!stored_req)
            co_return std::unexpected(EngineError{EngineError::Kind::Document, stored_req.error().render()});
        auto stored_pay = x402::PaymentPayload::decode(std::move(*pay_raw));
        if (!stored_pay)
            co_return std::unexpected(EngineError{EngineError::Kind::Document, stored_pay.error().render()});
        auto quoted = parse_engine_amount(stored_req->requirements.amount);
        if (!quoted) co_return std::unexpected(quoted.error());
        auto verdict = co_await c.facilitator->verify(*stored_pay, *stored_req);
        if (!verdict) co_return PayOutcome{Failure{verdict.error()}};
        auto step = [&c, log = billing_, qid, v = *verdict, quoted = *quoted, required, now_ns](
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
                publish_before_save(log, r, out);
            }
            if (out) changed = true;
            return out;
        };
        auto booked = co_await update_store_file_if_changed<EngineState>(rt_, c.state_path, std::move(step));
        if (!booked) co_return std::unexpected(EngineError::store(booked.error()));
        if (!*booked) co_return std::unexpected((*booked).error());
        if ((*booked)->publish_error) co_return std::unexpected(std::move(*(*booked)->publish_error));
        outcome = std::move((*booked)->outcome);
        to_publish = std::move((*booked)->to_publish);
    } else {
        std::optional<facilitator::SettlementResponse> settled;
        if (claim.kind == ClaimKind::SettleUnknown) {
            // A settlement not known yet: nothing is settled again before validBefore; the chain is
            // looked at again when it can be.
            LostSettle found{LostSettle::Kind::Unknown, {}, std::string(kNoChainToAsk)};
            if (c.chain) found = co_await look_up_settlement(payload, quote.requirements, now_ns, false);
            if (found.kind != LostSettle::Kind::Settled)
                co_return co_await conclude_lost_settle(qid, *key, std::move(found), valid_before_ns, now_ns,
                                                        "settlement unknown");
            settled = std::move(found.settlement);
        } else {
            if (claim.resume_settle && billing_) {
                auto find = [path = billing_->path(), &c, &quote] { return find_logged_event(path, c, quote); };
                auto found = co_await rt::spawn_blocking(rt_, std::move(find));
                if (!found) co_return std::unexpected(found.error());
                if (*found) {
                    auto adopt = adopt_logged_event(c, qid, *key, std::move(**found));
                    auto adopted =
                        co_await update_store_file_if_changed<EngineState>(rt_, c.state_path, std::move(adopt));
                    if (!adopted) co_return std::unexpected(EngineError::store(adopted.error()));
                    if (!*adopted) co_return std::unexpected((*adopted).error());
                    if ((*adopted)->to_publish) {
                        if (auto p = co_await publish_billing(std::move((*adopted)->to_publish), qid); !p)
                            co_return std::unexpected(p.error());
                    }
                    co_return R{std::move((*adopted)->outcome)};
                }
            }
            // C. verification (skipped when a settle was already asked: the money may have moved)
            if (!claim.resume_settle) {
                auto verdict = co_await c.facilitator->verify(payload, quote.requirements);
                if (!verdict || !verdict->is_valid) {
                    if (auto rb = co_await rollback_attempt(qid, *key); !rb) co_return std::unexpected(rb.error());
                    if (!verdict) co_return PayOutcome{Failure{verdict.error()}};
                    co_return reject(RejectReason::Kind::VerifyRejected,
                                     verdict->invalid_reason.value_or("unspecified"));
                }
            }
            // The record notes the settle before it is asked, so that a crash after the facilitator answered
            // never frees the quote for a second payment.
            // An attempt taken over while it waited for verify (it went stale) settles nothing: the
            // attempt that holds the record now does.
            enum class Note : uint8_t { Noted, Vanished, Superseded, OtherPayment };
            auto note_settle = [qid, now_ns, key = *key](EngineState& s, bool& changed) -> Note {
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
            auto noted = co_await update_store_file_if_changed<EngineState>(rt_, c.state_path, std::move(note_settle));
            if (!noted) co_return std::unexpected(EngineError::store(noted.error()));
            if (*noted == Note::Vanished)
                co_return std::unexpected(EngineError::inconsistent(std::string(kVanishedSettle)));
            if (*noted == Note::OtherPayment) co_return reject(RejectReason::Kind::QuoteHasOtherPayment);
            if (*noted == Note::Superseded) co_return PayOutcome{InProgress{}};

            // D. settlement
            auto answer = co_await c.facilitator->settle(payload, quote.requirements);
            if (answer && answer->success) {
                settled = std::move(*answer);
            } else {
                const std::string reason =
                    answer ? answer->error_reason.value_or("unspecified") : answer.error().to_string();
                // Our own settle refused as already done: the repeat of a request that went out before
                // (or another attempt's). The money may have moved: it is looked up, never taken as a no.
                const bool nonce_used = answer && reason.find("nonce_already_used") != std::string::npos;
                if (answer && !nonce_used && !claim.resume_settle) {
                    if (auto rb = co_await rollback_attempt(qid, *key, true); !rb)
                        co_return std::unexpected(rb.error());
                    co_return reject(RejectReason::Kind::SettleFailed, reason);
                }
                // A first settle that got no answer stays resumable when nothing can tell what became of
                // it: the next claim settles again (the authorization makes it happen at most once).
                const bool first_unanswered = !answer && !claim.resume_settle;
                if (first_unanswered && !(c.chain && valid_before_ns)) {
                    if (auto o = co_await end_flight(qid); !o) co_return std::unexpected(o.error());
                    co_return PayOutcome{Failure{answer.error()}};
                }
                LostSettle found = co_await look_up_settlement(payload, quote.requirements, now_ns, true);
                if (found.kind == LostSettle::Kind::Settled) {
                    settled = std::move(found.settlement);
                } else if (first_unanswered && found.kind == LostSettle::Kind::Unknown) {
                    if (auto o = co_await end_flight(qid); !o) co_return std::unexpected(o.error());
                    co_return PayOutcome{Failure{answer.error()}};
                } else {
                    co_return co_await conclude_lost_settle(qid, *key, std::move(found), valid_before_ns, now_ns,
                                                            reason);
                }
            }
        }
        auto quoted = parse_engine_amount(quote.requirements.requirements.amount);
        if (!quoted) co_return std::unexpected(quoted.error());
        x402::u128 delivered = *quoted;
        if (settled->amount) {
            auto d = parse_engine_amount(*settled->amount);
            if (!d) co_return std::unexpected(d.error());
            delivered = *d;
        }
        // E. settlement record
        auto step = [&c, log = billing_, qid, st = *settled, quote_network = quote.requirements.requirements.network,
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
                std::optional<BillingEvent> pending;
                if (!r.billing_published) pending = r.billing;
                changed = true;
                return StepOutcome{Served{*r.billing, best_tier(r.chain)}, std::move(pending)};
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
                    if (auto a = append_event(
                            c, r, qid, tx, VerificationStatus::invalidated(InvalidationReason::Rejected), now_ns, ext);
                        !a)
                        return std::unexpected(a.error());
                    r.frozen = fmt::format("settlement reported on `{}`, quote is on `{}`", st.network, quote_network);
                    out = StepOutcome{Invalidated{InvalidationReason::Rejected}, {}};
                } else {
                    out = book_amount(c, r, qid, tx, quoted, delivered, std::move(ext), required, now_ns);
                    publish_before_save(log, r, out);
                }
            }
            if (out) changed = true;
            return out;
        };
        auto booked = co_await update_store_file_if_changed<EngineState>(rt_, c.state_path, std::move(step));
        if (!booked) co_return std::unexpected(EngineError::store(booked.error()));
        if (!*booked) co_return std::unexpected((*booked).error());
        if ((*booked)->publish_error) co_return std::unexpected(std::move(*(*booked)->publish_error));
        outcome = std::move((*booked)->outcome);
        to_publish = std::move((*booked)->to_publish);
    }

    // G. publication
    if (to_publish) {
        if (auto p = co_await publish_billing(std::move(to_publish), qid); !p) co_return std::unexpected(p.error());
    }
    co_return R{std::move(outcome)};
}

}  // namespace qel::payments::engine
