#pragma once
// The payment gate in front of priced MCP tools: redeems the invocation's paid quote once, under the
// engine's store lock, or refuses with a FailureSchematic ("qel.payment.failure@1", code "payment",
// stage "redeem", the tool's handler not executed). Fail-closed: a state that cannot be locked, read
// or written refuses ("engine_unavailable", its store error not reported).
//
// A quote is redeemed when its service is delivered, not when the call is admitted: admission notes
// the call as serving the quote (a second call meanwhile is refused), and the tool's answer marks it
// redeemed (`finish`). A provider that dies inside the tool leaves the quote redeemable once more, so
// the payer's next invoke is served without a second payment: the tool may then run twice for one
// payment, never be paid twice. Only the gate marks a quote redeemed.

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
    rt::Task<void> finished(std::string tool_id, std::string quote, bool served) override;
    // The end of a call this gate admitted on `quote_id`: served, the quote is redeemed; not served
    // (refused before its tool ran), it is redeemable again.
    rt::Task<void> finish(std::string quote_id, bool served) const;

    // The pricing terms of the tools this gate serves: they stay registered with the engine exactly as
    // long as the gate (which the publication holds), so withdrawn tools are neither quoted nor paid.
    void keep_terms(std::vector<engine::TermsRegistration> terms);

private:
    std::shared_ptr<const engine::PaymentEngine> engine_;
    bool require_binding_;
    std::mutex terms_mu_;
    std::vector<engine::TermsRegistration> terms_;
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
