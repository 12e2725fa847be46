#pragma once
// The provider's payment engine: turns a signed quote and a payment into exactly one outcome.
//
// A pay call checks the quote (hashes, signature, issuer, registry pin, registry row, expiry, the
// payment's accepted requirements, its replay key) without touching state; then claims the quote in
// the engine state file under its store lock; asks the facilitator to verify and then to settle,
// holding no lock; books the settlement as signed verification records and, when the payment is
// exactly the quoted amount at the required tier, a signed billing event, saved in the quote's record
// with the billing log's size at that moment. The event is then published with the state's lock
// released: under the log's own lock, the lines from that size on are looked at for its billing id and
// the line is appended only when none holds it. The record's mark (written) is kept in memory and laid
// on the state by the engine's next step under the state's lock, saved with the next save that changes
// the state anyway (the next claim): a pay rewrites the state three times, claim, settle note and
// booking. A crash between the booking and the line leaves the event unpublished in its record, and
// the next pay of the quote publishes it; a crash after the line, before its mark is saved, or a second
// attempt publishing meanwhile, finds the line: one event, one line. Housekeeping drops a served,
// redeemed record past its retention only once it is marked: an unmarked one is first looked for in the
// log (its line written when missing), with the state's lock released, and marked; the next claim drops
// it. The two locks are never held together.
//
// Every store step is saved (and unlocked) before the next wait begins, and the time of the call
// (`now_ns`) is read once by the caller. Before settle is asked, the record notes `settle_started_ns`;
// from then on the record is never rolled back: a settlement whose answer was lost (the process died,
// the facilitator errored) is resumed by the next claim. The resumed claim first looks for the
// quote's event in the billing log (a line whose booking was not saved: a state file older than the
// line) and books that event when it is there; otherwise it goes straight to settle, and a resumed settle that
// reports failure freezes the quote ("settlement interrupted and not confirmed: <errorReason>")
// instead of freeing it, since the first settle may have moved the money.
//
// A settle whose answer was lost (no answer, a refused repeat, or `nonce_already_used` to our own
// settle) is looked up: first at the facilitator (`settlement_of`), then, for an exact-EVM payment,
// on the chain (`authorizationState(from, nonce)` over the endpoints of `chain_rpc_url`). Used: the
// settlement is booked, billed and served once. Unused after the authorization's validBefore: nothing
// moved and nothing can, so the quote is released and the payer told. Anything else leaves it
// "settlement unknown" until validBefore: the payer is told and keeps the payment, a claim meanwhile
// is answered at once (the chain looked at again when an endpoint is named), and after validBefore
// the next claim settles once more and decides (frozen when it still cannot be confirmed).

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "payments/billing/event.hpp"
#include "payments/billing/log.hpp"
#include "payments/engine/quote.hpp"
#include "payments/engine/state.hpp"
#include "payments/engine/verification.hpp"
#include "payments/facilitator/chain_state.hpp"
#include "payments/facilitator/facilitator.hpp"
#include "payments/registry/asset_registry.hpp"
#include "payments/store/holder_life.hpp"
#include "payments/store/store.hpp"
#include "payments/x402/documents.hpp"
#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "zere/identity/entity_keypair.hpp"

namespace qel::payments::engine {

namespace pay_detail {
class PublishedMarks;
}

using facilitator::FacilitatorError;

struct RejectReason {
    enum class Kind : uint8_t {
        Expired,
        Frozen,
        Invalid,
        RequirementsMismatch,
        PayloadConsumed,
        QuoteHasOtherPayment,
        VerifyRejected,
        SettleFailed
    };
    Kind kind = Kind::Invalid;
    std::string text;  // Frozen: the freeze text; Invalid: the message; the facilitator's reason

    std::string to_string() const;
    friend bool operator==(const RejectReason&, const RejectReason&) = default;
};

struct EngineError {
    enum class Kind : uint8_t { Store, Envelope, Registry, Document, AdmissionDenied, StateInconsistent, Billing };
    Kind kind = Kind::StateInconsistent;
    std::string message;  // the wrapped error's text, or the message of the last two kinds' texts

    static EngineError store(const StoreError& e) { return {Kind::Store, e.to_string()}; }
    static EngineError inconsistent(std::string m) { return {Kind::StateInconsistent, std::move(m)}; }
    std::string to_string() const;
    friend bool operator==(const EngineError&, const EngineError&) = default;
};

struct Served {
    billing::BillingEvent billing;
    VerificationTier tier;
};
struct PendingTier {
    VerificationTier reached;
    VerificationTier required;
};
struct ExceptionOutcome {
    ExceptionKind kind = ExceptionKind::Overpayment;
};
struct Invalidated {
    InvalidationReason reason = InvalidationReason::Rejected;
};
struct InProgress {};
struct Rejected {
    RejectReason reason;
};
struct Failure {
    FacilitatorError error;
};
using PayOutcome = std::variant<Served, PendingTier, ExceptionOutcome, Invalidated, InProgress, Rejected, Failure>;
// "served", "pending_tier", "exception", "invalidated", "in_progress", "rejected", "failure"
std::string_view outcome_status(const PayOutcome& o) noexcept;

// The payment clock: wall nanoseconds since the Unix epoch (0 before 1970), from the node clock.
class SystemClock {
public:
    explicit SystemClock(std::shared_ptr<rt::NodeClock> clock = rt::system_node_clock()) : clock_(std::move(clock)) {}
    uint64_t now_ns() const noexcept { return clock_->wall_ns(); }

private:
    std::shared_ptr<rt::NodeClock> clock_;
};

// How long the record of a served and redeemed quote is kept past the quote's expiry: six hours.
inline constexpr uint64_t kDefaultQuoteRetentionNs = 21'600'000'000'000ULL;
// How many served and redeemed quotes keep their record whole (within that retention), the most
// recently billed first; older ones are compacted to tombstones while their quote can still be
// presented, and dropped after. So the state file holds these, the quotes in progress and the
// tombstones of the last quote lifetime, however many calls were served.
inline constexpr std::size_t kKeptServedQuotes = 128;

struct EngineConfig {
    // Nothing: records are kept for ever (only when the caller asks for that).
    std::optional<uint64_t> quote_retention_ns = kDefaultQuoteRetentionNs;
    // How many served and redeemed quotes keep their record whole (kKeptServedQuotes).
    std::size_t kept_served_quotes = kKeptServedQuotes;
    registry::AssetRegistry registry;
    registry::RegistryRef registry_ref;
    std::shared_ptr<const zere::EntityKeypair> provider;
    std::filesystem::path state_path;
    std::shared_ptr<const facilitator::Facilitator> facilitator;
    std::optional<std::filesystem::path> billing_log_path;
    uint64_t expiry_grace_ns = 0;
    uint64_t in_flight_stale_ns = 300'000'000'000ULL;
    // Where a lost settle answer is looked up on the chain (built from `chain_rpc_url`); none: a
    // settlement the facilitator cannot confirm stays "settlement unknown" until validBefore.
    std::shared_ptr<const facilitator::ChainState> chain;
    // Whether `caller` may be quoted `capability`: nothing, or the refusal's reason. None: everyone.
    std::function<std::optional<std::string>(const zere::EntityId& caller, std::string_view capability)>
        quote_admission;
};

// The accepts[] entries a provider announced for one capability, as their exact bytes: a quote is
// only issued on one of them, so a payer cannot have any other template priced.
struct RegisteredTerms {
    std::vector<std::string> accepts_raw;
    uint64_t generation = 0;  // which registration put them there
};

// Terms that stay registered while this lives: the publication that announced them holds it, so the
// terms leave with it (a later registration of the same capability is left alone).
class TermsRegistration {
public:
    TermsRegistration() = default;
    TermsRegistration(std::function<void()> withdraw) : withdraw_(std::move(withdraw)) {}
    TermsRegistration(TermsRegistration&& o) noexcept : withdraw_(std::exchange(o.withdraw_, nullptr)) {}
    TermsRegistration& operator=(TermsRegistration&& o) noexcept {
        if (this != &o) {
            release();
            withdraw_ = std::exchange(o.withdraw_, nullptr);
        }
        return *this;
    }
    TermsRegistration(const TermsRegistration&) = delete;
    TermsRegistration& operator=(const TermsRegistration&) = delete;
    ~TermsRegistration() { release(); }
    // Withdraws the terms now.
    void release() {
        if (auto w = std::exchange(withdraw_, nullptr)) w();
    }

private:
    std::function<void()> withdraw_;
};

class PaymentEngine {
public:
    PaymentEngine(rt::RuntimeHandle rt, EngineConfig config);

    rt::Task<Result<PayOutcome, EngineError>> pay(PaymentQuote quote, x402::DecodedPaymentPayload payload,
                                                  uint64_t now_ns, VerificationTier required_tier) const;
    // The same for a quote whose document checks already passed (they are not run twice).
    rt::Task<Result<PayOutcome, EngineError>> pay(CheckedQuote quote, x402::DecodedPaymentPayload payload,
                                                  uint64_t now_ns, VerificationTier required_tier) const;

    // Undoes a claim that left no trace: removes the record (when its chain is empty, it has no billing,
    // and no settle was asked unless `settle_answered_no`) and the named consumed entry.
    rt::Task<Result<void, EngineError>> rollback_attempt(std::string quote_id, std::string consumed_key,
                                                         bool settle_answered_no = false) const;
    // Appends the event to the billing log (when one is configured) unless a line from byte
    // `logged_from` on holds it already, then notes the quote's record published, a mark that the
    // engine's next state change saves. Takes no state lock.
    rt::Task<Result<void, EngineError>> publish_billing(billing::BillingEvent event, uint64_t logged_from,
                                                        std::string quote_id) const;
    // Before a price is announced: the facilitator must settle every requirement's (scheme, network).
    rt::Task<Result<void, EngineError>> ensure_facilitator_settles(std::vector<x402::PaymentRequirements> reqs) const;

    // Settles the claims a provider's earlier life left in flight, so that none waits for its payer:
    // every record whose settle was asked and never booked, held by a holder that is gone (a process
    // killed inside the settle), is taken up as that payer's retry would take it (its billing log line,
    // the settle asked again, the facilitator and the chain asked), and ends booked, "settlement
    // unknown" until validBefore, frozen or released. Its answer is the number of claims taken up.
    rt::Task<Result<std::size_t, EngineError>> resolve_left_claims(std::shared_ptr<const rt::NodeClock> clock,
                                                                   VerificationTier required) const;
    // Runs resolve_left_claims on the engine's runtime; every pay waits until it has ended, so a retry
    // is answered from what it found. Called once, when the provider starts.
    static void start_resolving_left_claims(std::shared_ptr<const PaymentEngine> engine,
                                            std::shared_ptr<const rt::NodeClock> clock, VerificationTier required);

    const EngineConfig& config() const noexcept { return config_; }
    rt::Task<Result<EngineState, EngineError>> load_state() const;

    // Records (or replaces) the pricing terms of `capability`; done where priced tools are published.
    void register_terms(std::string capability, std::vector<x402::ValidatedRequirements> accepts) const;
    // The same, for as long as the returned registration lives.
    [[nodiscard]] TermsRegistration register_terms_while_held(std::string capability,
                                                              std::vector<x402::ValidatedRequirements> accepts) const;
    // Removes the terms of `capability`: no quote is issued and no payment taken for it afterwards.
    void withdraw_terms(std::string_view capability) const;
    // The terms of `capability`, if registered.
    std::optional<RegisteredTerms> registered_terms(std::string_view capability) const;
    // The quote-admission hook's answer for `caller` and `capability` (nothing: admitted).
    std::optional<std::string> admit_quote(const zere::EntityId& caller, std::string_view capability) const;
    // The issue time of a quote made at `now`: `now`, or one past the last issue time handed out when
    // the clock has not moved past it. Quote ids derive from the parties, the terms and this time, so two
    // quotes issued to one caller within one clock reading get distinct ids.
    uint64_t next_quote_issue_ns(uint64_t now) const noexcept;
    const rt::RuntimeHandle& runtime() const noexcept { return rt_; }
    // The holder text of this engine's claims and of its gate's calls in the state file: a claim left
    // by a holder that died (the process killed) is taken over at once.
    const std::string& life() const noexcept { return life_->text(); }
    // The publications not yet marked in the state file (for the engine's own steps).
    const std::shared_ptr<pay_detail::PublishedMarks>& published_marks() const noexcept { return marks_; }

private:
    struct TermsTable {
        mutable std::mutex mu;
        std::map<std::string, RegisteredTerms, std::less<>> by_capability;
        uint64_t next_generation = 1;
    };
    uint64_t put_terms(std::string capability, std::vector<x402::ValidatedRequirements> accepts) const;
    rt::RuntimeHandle rt_;
    EngineConfig config_;
    std::shared_ptr<billing::BillingLog> billing_;
    std::shared_ptr<pay_detail::PublishedMarks> marks_;
    std::shared_ptr<HolderLife> life_ = std::make_shared<HolderLife>();
    // Held by the start pass of resolve_left_claims while it runs.
    struct StartPass {
        rt::AsyncMutex running;
        std::atomic<bool> pending{false};
    };
    std::shared_ptr<StartPass> start_pass_ = std::make_shared<StartPass>();

    rt::Task<Result<PayOutcome, EngineError>> pay_quote(PaymentQuote quote, x402::DecodedPaymentPayload payload,
                                                        uint64_t now_ns, VerificationTier required,
                                                        bool document_checked) const;
    // The stages of a payment (engine.cpp says what each does); a stage that ends the payment hands
    // back that end.
    using PayResult = Result<PayOutcome, EngineError>;
    // What the checks hand on: the payment's replay identity and its authorization's validBefore.
    struct Admitted {
        std::string key;
        std::optional<uint64_t> valid_before_ns;
    };
    // B to E: the claim of an admitted payment and what follows it.
    rt::Task<PayResult> claim_and_settle(const PaymentQuote& quote, const x402::DecodedPaymentPayload& payload,
                                         const Admitted& a, uint64_t now_ns, VerificationTier required) const;
    rt::Task<std::variant<Admitted, PayResult>> admit_payment(const PaymentQuote& quote,
                                                              const x402::DecodedPaymentPayload& payload,
                                                              uint64_t now_ns, bool document_checked) const;
    rt::Task<PayResult> reverify_stored(std::string quote_id, VerificationTier required, uint64_t now_ns) const;
    rt::Task<std::variant<facilitator::SettlementResponse, PayResult>> settle_payment(
        const PaymentQuote& quote, const x402::DecodedPaymentPayload& payload, const Admitted& admitted, bool unknown,
        bool resume, uint64_t now_ns) const;
    rt::Task<PayResult> record_settlement(const PaymentQuote& quote, facilitator::SettlementResponse settled,
                                          VerificationTier required, uint64_t now_ns) const;
    // What became of a settle whose answer was lost, asked of the facilitator and the chain.
    struct LostSettle {
        enum class Kind : uint8_t { Settled, NotSettled, Unknown } kind = Kind::Unknown;
        facilitator::SettlementResponse settlement;  // Settled
        std::string why;                             // NotSettled, Unknown
    };
    rt::Task<LostSettle> look_up_settlement(const x402::DecodedPaymentPayload& payload,
                                            const x402::ValidatedRequirements& requirements, uint64_t now_ns,
                                            bool ask_facilitator) const;
    // The answer to a lost settle that was not found settled: released when nothing moved, else kept
    // "settlement unknown" until validBefore, or frozen once that has passed.
    rt::Task<Result<PayOutcome, EngineError>> conclude_lost_settle(std::string quote_id, std::string consumed_key,
                                                                   LostSettle found,
                                                                   std::optional<uint64_t> valid_before_ns,
                                                                   uint64_t now_ns, std::string reason) const;
    // The record is no longer in flight (its settle stays asked).
    rt::Task<Result<void, EngineError>> end_flight(std::string quote_id) const;
    std::shared_ptr<TermsTable> terms_ = std::make_shared<TermsTable>();
    std::shared_ptr<std::atomic<uint64_t>> last_quote_issued_ns_ = std::make_shared<std::atomic<uint64_t>>(0);
};

// What the provider's operator does about a frozen quote: nothing serves against it any more, and the
// payment behind it may have moved money that no service answered.
inline constexpr const char* kFrozenQuoteAdvice =
    "nothing serves against this quote any more. When a settle was asked (settle_asked), the payer's money may "
    "have moved: look the authorization up on its network (the token's authorizationState of from and nonce); "
    "if it was used, the payer paid and was not served: serve or refund them outside this system. Configure "
    "chain_rpc_url so that an unconfirmed settle is looked up on the chain instead of frozen.";

// The frozen quotes of a provider's state, oldest quote id order, each as one JSON text: `quote_id`,
// `capability`, `payer` (entity id, hex), `frozen` (the reason), `settle_asked`, `network`, `asset` and
// `amount` (from the quoted requirements, when they read back), `authorization` ({`from`, `nonce`,
// `valid_before`, `token`} of an exact-EVM payment) and `what_to_do` (kFrozenQuoteAdvice).
std::vector<std::string> frozen_quote_texts(const EngineState& state);

// Builds and signs the billing event of a quote record.
Result<billing::BillingEvent, EngineError> build_billing_event(const zere::EntityKeypair& keypair,
                                                               const QuoteRecord& record, const std::string& quote_id,
                                                               const std::string& transaction, x402::u128 amount,
                                                               uint64_t occurred_at_ns);

}  // namespace qel::payments::engine
