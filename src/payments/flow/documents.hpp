#pragma once
// The payment documents of the flows: the provider's unsigned `PricingTerms`, the payer's signed
// `QuoteRequest` and the provider's signed `PaymentQuote` (the engine's record, read here from its
// quote bytes with every document-level check), plus quote issuing, the invocation binding that ties
// a paid tool call to its quote, and which requirement entries a payer can settle.
//
// Members a document does not name are kept in `extra`, written back and signed. A requirement
// entry is kept as the exact bytes it came in; everything that hashes or signs it uses those bytes.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "payments/engine/engine.hpp"
#include "payments/engine/quote.hpp"
#include "payments/envelope/envelope_error.hpp"
#include "payments/envelope/tagged_hash.hpp"
#include "payments/error.hpp"
#include "payments/flow/signers.hpp"
#include "payments/registry/asset_registry.hpp"
#include "payments/x402/documents.hpp"
#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "zere/identity/entity_keypair.hpp"

namespace qel::payments::flow {

using engine::PaymentQuote;
using envelope::EnvelopeError;
using envelope::hash_fields_hex;
using x402::u128;

// The payer's signed request for a quote. `template_hash` is the plain BLAKE3-256 hex of the raw
// template bytes sent beside it.
struct QuoteRequest {
    std::string object;
    zere::EntityId provider{};
    zere::EntityId caller{};
    std::string capability;
    std::string template_hash;
    uint64_t issued_at_ns = 0;
    uint64_t expires_at_ns = 0;
    std::string nonce;
    std::optional<zere::Signature> signature;
    nlohmann::json extra = nlohmann::json::object();

    nlohmann::json to_json_value() const;
    const zere::EntityId& signer_id() const noexcept { return caller; }

    Result<std::string, EnvelopeError> signing_bytes() const;
    // The canonical JSON of the whole request, signature included.
    Result<std::string, EnvelopeError> canonical_bytes() const;
    // Signs in place with the caller's keypair (the keypair must be the caller's).
    Result<void, EnvelopeError> sign(const zere::EntityKeypair& keypair);
    // The document from JSON text (any member order; unknown members kept).
    static Result<QuoteRequest, TextError> parse(std::string_view text);
};

// The provider's announcement of what a capability costs (unsigned, carried verbatim).
struct PricingTerms {
    std::string object;
    zere::EntityId provider{};
    std::string capability;
    std::vector<x402::ValidatedRequirements> accepts;
    registry::RegistryRef asset_registry;
    nlohmann::json extra = nlohmann::json::object();

    nlohmann::json to_json_value() const;
    Result<std::string, EnvelopeError> canonical_bytes() const;
    // Reads the text, checks the object tag and refuses an empty accepts[] ("qel.pricing.terms@1 with
    // an empty accepts[] prices nothing"). A read error is the canonicalisation error.
    static Result<PricingTerms, EnvelopeError> parse(std::string_view text);
};

// Reads quote bytes and runs every document-level check: the reader, the object tag, the window
// order and both hashes, the provider's signature. Clock, caller and capability are the caller's.
Result<PaymentQuote, EnvelopeError> quote_from_signed_bytes(std::string_view bytes);
// The same, kept as a checked quote (the engine then does not check its document again).
Result<engine::CheckedQuote, EnvelopeError> checked_quote_from_signed_bytes(std::string_view bytes);
// The reader alone (no check), for callers that only need the members.
Result<PaymentQuote, TextError> read_quote(std::string_view bytes);
// The quote bytes: canonical JSON with the signature.
Result<std::string, EnvelopeError> quote_canonical_bytes(const PaymentQuote& quote);

// The provider context shared by the quote and pay services.
struct QuoteIssueContext {
    engine::VerificationTier required_tier = engine::VerificationTier::observed();
    std::shared_ptr<const engine::PaymentEngine> engine;
    std::shared_ptr<rt::NodeClock> clock;
    uint64_t quote_lifetime_ns = 60'000'000'000ULL;
};

// Issues and signs a quote of `capability` for `caller` on `template_entry`; the quote bytes or the
// refusal (Refused: admission, no terms, a template not announced, an entry outside the registry;
// Internal: signing or encoding). The template must be byte-equal to one of the accepts[] entries
// registered for the capability with the engine.
rt::Task<Result<std::string, PaymentError>> issue_quote(const QuoteIssueContext& ctx, zere::EntityId caller,
                                                        std::string capability,
                                                        x402::ValidatedRequirements template_entry);
// The same on the calling thread: issuing waits for nothing, so a caller already on the runtime (the
// quote service) issues without a hop.
Result<std::string, PaymentError> issue_quote_now(const QuoteIssueContext& ctx, const zere::EntityId& caller,
                                                  std::string capability, x402::ValidatedRequirements template_entry);

// Whether the payer's signers can settle `requirements`: any "mock:" network; else scheme "exact"
// on an eip155, solana or xrpl network whose namespace has a signer.
bool signer_supports(const SignerMap& signers, const x402::PaymentRequirements& requirements);

// "qel.payments.invocation_binding@1" || u64 LE len || quote id || u64 LE len || tool name.
std::string invocation_binding_bytes(std::string_view quote_id, std::string_view tool_name);
// The capability's part after its first "/" (the whole text when it has none).
std::string_view binding_tool_name(std::string_view capability) noexcept;

// Decimal digits of an atomic amount ("0" for zero).
std::string format_amount(u128 amount);

// The plain BLAKE3-256 of `bytes` as 64 lower-case hex characters.
std::string blake3_hex(std::string_view bytes);

}  // namespace qel::payments::flow
