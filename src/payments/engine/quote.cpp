#include "payments/engine/quote.hpp"

#include "base/base64.hpp"
#include "base/hex.hpp"
#include "base/le_bytes.hpp"
#include "payments/domain_tags.hpp"
#include "payments/envelope/envelope.hpp"
#include "payments/envelope/tagged_hash.hpp"

namespace qel::payments::engine {

QuoteHashes quote_hashes(std::string_view capability, const std::optional<std::string>& input_hash,
                         std::string_view raw_requirements, const registry::RegistryRef& ref,
                         const zere::EntityId& provider, const zere::EntityId& caller, uint64_t issued_at_ns) {
    QuoteHashes h;
    h.terms_hash = envelope::hash_fields_hex(
        tags::kQuoteTermsHash,
        {tags::kQuote, capability, input_hash ? std::string_view(*input_hash) : std::string_view(), raw_requirements,
         ref.version, ref.hash});
    uint8_t issued[8];
    le::put64(issued, issued_at_ns);
    h.quote_id = envelope::hash_fields_hex(tags::kQuoteId,
                                           {envelope::id_bytes(provider), envelope::id_bytes(caller), h.terms_hash,
                                            std::string_view(reinterpret_cast<const char*>(issued), sizeof issued)});
    return h;
}

PaymentQuote PaymentQuote::new_unsigned(const zere::EntityId& provider, const zere::EntityId& caller,
                                        std::string capability, std::optional<std::string> input_hash,
                                        x402::ValidatedRequirements requirements, registry::RegistryRef registry_ref,
                                        uint64_t issued_at_ns, uint64_t expires_at_ns) {
    PaymentQuote q;
    q.object = std::string(tags::kQuote);
    q.provider = provider;
    q.caller = caller;
    q.capability = std::move(capability);
    q.input_hash = std::move(input_hash);
    q.requirements = std::move(requirements);
    q.asset_registry = std::move(registry_ref);
    q.issued_at_ns = issued_at_ns;
    q.expires_at_ns = expires_at_ns;
    auto h =
        quote_hashes(q.capability, q.input_hash, q.requirements.raw, q.asset_registry, provider, caller, issued_at_ns);
    q.terms_hash = std::move(h.terms_hash);
    q.quote_id = std::move(h.quote_id);
    return q;
}

nlohmann::json PaymentQuote::to_json_value() const {
    nlohmann::json v = extra.is_object() ? extra : nlohmann::json::object();
    v["object"] = object;
    v["quote_id"] = quote_id;
    v["provider"] = hex_encode(provider);
    v["caller"] = hex_encode(caller);
    v["capability"] = capability;
    if (input_hash) v["input_hash"] = *input_hash;
    v["requirements"] = base64_encode(requirements.raw);
    v["asset_registry"] = asset_registry.to_value();
    v["issued_at_ns"] = issued_at_ns;
    v["expires_at_ns"] = expires_at_ns;
    v["terms_hash"] = terms_hash;
    if (signature) v["signature"] = hex_encode(*signature);
    return v;
}

Result<void, EnvelopeError> verify_quote_hashes(const PaymentQuote& q) {
    if (q.issued_at_ns >= q.expires_at_ns)
        return std::unexpected(EnvelopeError::field_invalid("quote expires before (or at) issuance"));
    auto h = quote_hashes(q.capability, q.input_hash, q.requirements.raw, q.asset_registry, q.provider, q.caller,
                          q.issued_at_ns);
    if (h.terms_hash != q.terms_hash)
        return std::unexpected(EnvelopeError::field_invalid("terms_hash mismatch: envelope says " + q.terms_hash +
                                                            ", content derives " + h.terms_hash));
    // quote_id binds the stored terms_hash
    auto id = quote_hashes(q.capability, q.input_hash, q.requirements.raw, q.asset_registry, q.provider, q.caller,
                           q.issued_at_ns)
                  .quote_id;
    if (id != q.quote_id)
        return std::unexpected(
            EnvelopeError::field_invalid("quote_id mismatch: envelope says " + q.quote_id + ", content derives " + id));
    return {};
}

Result<void, EnvelopeError> verify_quote_signature(const PaymentQuote& q) { return envelope::verify_envelope(q); }

Result<void, EnvelopeError> sign_quote(PaymentQuote& q, const zere::EntityKeypair& keypair) {
    return envelope::sign_envelope(q, keypair);
}

Result<std::string, EnvelopeError> quote_document(const PaymentQuote& q) { return envelope::to_canonical_json(q); }

}  // namespace qel::payments::engine
