#pragma once
// The payment gate in front of priced MCP tools: redeems the invocation's paid quote once, under the
// engine's store lock, or refuses with a FailureSchematic ("qel.payment.failure@1", code "payment",
// stage "redeem", the tool's handler not executed). Fail-closed: a state that cannot be locked, read
// or written refuses ("engine_unavailable", its store error not reported).
//
// A quote is redeemed when its service is delivered, not when the call is admitted: admission notes
// the call as serving the quote, and the tool's answer marks it redeemed (`finish`). A provider that
// dies inside the tool leaves the quote redeemable once more, so the payer's next invoke is served
// without a second payment: the tool may then run twice for one payment, never be paid twice. Only
// the gate marks a quote redeemed.
//
// The gate keeps the answers of the calls it serves (in memory, bounded): a payment presented again
// while this gate serves it waits for that call's answer, and one presented again after it was served
// (the payer's answer lost on the way) is given the answer kept, with no second run. A payment
// presented while another live process sharing the state file serves it waits (polling the state,
// bounded by kLongestWait) for that call to end, then is decided again: left unserved there, it is
// served here; served there (its record compacted since or not), it is given this gate's kept answer
// when there is one, else served here once more (that answer stays in the other process; the tool runs twice for one
// payment, never is it paid twice; each process serves one payment at most once while it keeps the answer). A quote
// whose answer is no longer kept, presented after its service ended, is refused as redeemed.

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "mcp/failure.hpp"
#include "payments/engine/engine.hpp"
#include "runtime/runtime.hpp"

namespace qel::payments::flow {

inline constexpr std::string_view kQuoteMetadataKey = "qel-payment-quote";
inline constexpr std::string_view kQuoteSignatureMetadataKey = "qel-payment-quote-sig";
inline constexpr std::size_t kGateMessageMaxBytes = 512;

struct GateRejection {
    std::string description;  // the reason's display text in full
    mcp::FailureSchematic schematic;
    friend bool operator==(const GateRejection&, const GateRejection&) = default;
};
struct GateAdmitted {
    friend bool operator==(const GateAdmitted&, const GateAdmitted&) = default;
};
using GateResult = std::variant<GateAdmitted, GateRejection>;

// The refusal of `reason` (one of the gate's eleven), with its display text and the identifiers.
GateRejection gate_rejection(std::string_view reason, std::string display, std::string_view quote_id,
                             std::string_view tool_id);
// Cut to at most `max` bytes, moved back to the start of a UTF-8 character.
std::string cut_utf8(std::string text, std::size_t max);

class PaymentGate {
public:
    virtual ~PaymentGate() = default;
    virtual rt::Task<GateResult> redeem(std::string tool_id, std::string quote_id,
                                        std::optional<std::vector<uint8_t>> binding_signature) const = 0;
};

// The engine's gate; `require_invocation_binding` refuses an invocation without a signature.
class EnginePaymentGate final : public PaymentGate, public mcp::PaymentAdmission {
public:
    explicit EnginePaymentGate(std::shared_ptr<const engine::PaymentEngine> engine,
                               bool require_invocation_binding = true)
        : engine_(std::move(engine)), require_binding_(require_invocation_binding) {}

    rt::Task<GateResult> redeem(std::string tool_id, std::string quote_id,
                                std::optional<std::vector<uint8_t>> binding_signature) const override;
    // The MCP handler's admission: the refusal's body is its description text.
    rt::Task<mcp::PaymentAdmissionResult> admit(std::string tool_id, std::string quote,
                                                std::optional<std::vector<uint8_t>> signature) override;
    rt::Task<void> finished(std::string tool_id, std::string quote, std::optional<mcp::PaidAnswer> answer) override;
    void abandoned(std::string tool_id, std::string quote) override;
    // The end of a call this gate admitted on `quote_id`: served, the quote is redeemed; not served
    // (refused before its tool ran), it is redeemable again.
    rt::Task<void> finish(std::string quote_id, bool served) const;

    // The pricing terms of the tools this gate serves: they stay registered with the engine exactly as
    // long as the gate (which the publication holds), so withdrawn tools are neither quoted nor paid.
    void keep_terms(std::vector<engine::TermsRegistration> terms);

    // The answers of this gate's calls, by quote id.
    class ServedAnswers {
    public:
        static constexpr std::size_t kMaxKept = 1024;             // ended calls kept, oldest dropped first
        static constexpr std::chrono::hours kKeptFor{1};          // and none longer than this
        static constexpr std::chrono::seconds kLongestWait{300};  // a second presentation's wait

        // A call admitted on `quote` begins (an earlier entry of that quote is replaced).
        void begin(const std::string& quote);
        // It ended, with the tool's answer or without one (refused before its tool ran).
        void end(const std::string& quote, std::optional<mcp::PaidAnswer> answer);
        // The kept answer of an ended call of `quote`.
        std::optional<mcp::PaidAnswer> kept(const std::string& quote);
        // Waits for the running call of `quote` to end: its answer, or nothing when it ended without
        // one, had no entry here or did not end within kLongestWait.
        rt::Task<std::optional<mcp::PaidAnswer>> wait_for_end(std::string quote);

    private:
        struct Entry {
            bool ended = false;
            std::optional<mcp::PaidAnswer> answer;
            std::shared_ptr<rt::Notify> on_end;
            std::chrono::steady_clock::time_point at;
        };
        void drop_old_locked(std::chrono::steady_clock::time_point now);
        std::mutex mu_;
        std::map<std::string, Entry> entries_;
        std::deque<std::string> ended_order_;  // quotes of ended entries, oldest first
    };

private:
    enum class Seen { Admitted, Refused, Redeemed, ServingHere, ServingElsewhere };
    struct Decision;
    // `serve_again`: a quote redeemed (served by another process) is admitted once more.
    rt::Task<Decision> decide(const std::string& tool_id, const std::string& quote_id,
                              const std::optional<std::vector<uint8_t>>& binding, bool serve_again = false) const;
    // decide() again until no other live process serves the quote, or kLongestWait has passed.
    rt::Task<Decision> decide_after_elsewhere(const std::string& tool_id, const std::string& quote_id,
                                              const std::optional<std::vector<uint8_t>>& binding,
                                              bool serve_again) const;

    std::shared_ptr<const engine::PaymentEngine> engine_;
    bool require_binding_;
    std::mutex terms_mu_;
    std::vector<engine::TermsRegistration> terms_;
    std::shared_ptr<ServedAnswers> answers_ = std::make_shared<ServedAnswers>();
};

// The tools of a paid publication that have no pricing entry (each would publish free), in the order
// given: a paid publication prices every tool.
std::vector<std::string> unpriced_tools(const std::vector<std::string>& tool_names,
                                        const std::map<std::string, std::string>& pricing);

// Registers each tool's announced accepts[] (`pricing`: tool name -> qel.pricing.terms@1 text) with the
// engine under its name and under its tool id (the name the payer's capability id carries when the two
// differ), for as long as the returned registrations live. Terms that do not parse register nothing: no
// quote is issued for that tool.
std::vector<engine::TermsRegistration> register_priced_tools(const engine::PaymentEngine& engine,
                                                             const std::map<std::string, std::string>& pricing);

}  // namespace qel::payments::flow
