#pragma once
// The provider's signed quote as the engine receives it, decoded and with its requirement entry kept
// both as the exact bytes it came in and parsed: the two content hashes that bind it, its signature
// under the provider, and its document form (canonical JSON, signature included), which is what a
// payer's held approval stores.
//
// Hashes (length-prefixed fields under their tags): terms_hash over "qel.payment.quote@1", capability,
// input_hash ("" when none), the raw requirement bytes, the registry version and hash; quote_id over
// provider, caller, terms_hash (its hex text) and issued_at_ns (u64 LE).

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "payments/envelope/envelope_error.hpp"
#include "payments/registry/asset_registry.hpp"
#include "payments/x402/documents.hpp"
#include "zere/identity/entity_keypair.hpp"

namespace qel::payments::engine {

using envelope::EnvelopeError;

struct PaymentQuote {
    std::string object;
    std::string quote_id;
    zere::EntityId provider{};
    zere::EntityId caller{};
    std::string capability;
    std::optional<std::string> input_hash;
    x402::ValidatedRequirements requirements;
    registry::RegistryRef asset_registry;
    uint64_t issued_at_ns = 0;
    uint64_t expires_at_ns = 0;
    std::string terms_hash;
    std::optional<zere::Signature> signature;
    nlohmann::json extra = nlohmann::json::object();

    // object "qel.payment.quote@1", both hashes computed, no extension members, unsigned.
    static PaymentQuote new_unsigned(const zere::EntityId& provider, const zere::EntityId& caller,
                                     std::string capability, std::optional<std::string> input_hash,
                                     x402::ValidatedRequirements requirements, registry::RegistryRef registry_ref,
                                     uint64_t issued_at_ns, uint64_t expires_at_ns);

    nlohmann::json to_json_value() const;
    const zere::EntityId& signer_id() const noexcept { return provider; }
};

struct QuoteHashes {
    std::string terms_hash;
    std::string quote_id;
};
QuoteHashes quote_hashes(std::string_view capability, const std::optional<std::string>& input_hash,
                         std::string_view raw_requirements, const registry::RegistryRef& ref,
                         const zere::EntityId& provider, const zere::EntityId& caller, uint64_t issued_at_ns);

// The validity window's order, then both hashes ("terms_hash mismatch: envelope says A, content
// derives B", "quote_id mismatch: ..."), as field-invalid errors.
Result<void, EnvelopeError> verify_quote_hashes(const PaymentQuote& quote);
// Unsigned, or a signature that does not verify under `provider`.
Result<void, EnvelopeError> verify_quote_signature(const PaymentQuote& quote);
Result<void, EnvelopeError> sign_quote(PaymentQuote& quote, const zere::EntityKeypair& keypair);
// The quote's document: its canonical JSON with every member, signature included.
Result<std::string, EnvelopeError> quote_document(const PaymentQuote& quote);
// A quote whose document checks passed (its window, both hashes, the provider's signature): the
// engine does not run them again for it.
class CheckedQuote {
public:
    static Result<CheckedQuote, EnvelopeError> check(PaymentQuote quote);
    const PaymentQuote& quote() const noexcept { return quote_; }
    PaymentQuote release() && { return std::move(quote_); }

private:
    explicit CheckedQuote(PaymentQuote quote) : quote_(std::move(quote)) {}
    PaymentQuote quote_;
};
// The quote's canonical JSON, with or without its signature member (the bytes the signature covers).
Result<std::string, EnvelopeError> quote_canonical_json(const PaymentQuote& quote, bool with_signature);

}  // namespace qel::payments::engine
