#include "payments/engine/quote.hpp"

#include "base/base64.hpp"
#include "base/hex.hpp"
#include "base/json.hpp"
#include "base/le_bytes.hpp"
#include "base/record_codec.hpp"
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

namespace {

// The canonical JSON of a quote without extension members, written member by member in key order:
// the bytes canonical_json(to_json_value()) gives (the quote tests compare the two), without building
// a JSON value and sorting it. A quote that carries extension members takes the generic path.
bool direct_form(const PaymentQuote& q) noexcept { return !q.extra.is_object() || q.extra.empty(); }

Result<std::string, EnvelopeError> direct_canonical(const PaymentQuote& q, bool with_signature) {
    const std::string requirements = base64_encode(q.requirements.raw);
    for (std::string_view text : {std::string_view(q.capability), std::string_view(q.object),
                                  std::string_view(q.quote_id), std::string_view(q.terms_hash),
                                  std::string_view(q.asset_registry.version), std::string_view(q.asset_registry.hash)})
        if (!utf8_valid(text)) return std::unexpected(EnvelopeError::canonicalize("string is not valid UTF-8"));
    if (q.input_hash && !utf8_valid(*q.input_hash))
        return std::unexpected(EnvelopeError::canonicalize("string is not valid UTF-8"));
    std::string out;
    out.reserve(512 + requirements.size() + q.capability.size());
    out += R"({"asset_registry":{"hash":)";
    json_append_quoted(out, q.asset_registry.hash);
    out += R"(,"version":)";
    json_append_quoted(out, q.asset_registry.version);
    out += R"(},"caller":")";
    out += hex_encode(q.caller);
    out += R"(","capability":)";
    json_append_quoted(out, q.capability);
    out += R"(,"expires_at_ns":)";
    out += std::to_string(q.expires_at_ns);
    if (q.input_hash) {
        out += R"(,"input_hash":)";
        json_append_quoted(out, *q.input_hash);
    }
    out += R"(,"issued_at_ns":)";
    out += std::to_string(q.issued_at_ns);
    out += R"(,"object":)";
    json_append_quoted(out, q.object);
    out += R"(,"provider":")";
    out += hex_encode(q.provider);
    out += R"(","quote_id":)";
    json_append_quoted(out, q.quote_id);
    out += R"(,"requirements":")";
    out += requirements;
    out += '"';
    if (with_signature && q.signature) {
        out += R"(,"signature":")";
        out += hex_encode(*q.signature);
        out += '"';
    }
    out += R"(,"terms_hash":)";
    json_append_quoted(out, q.terms_hash);
    out += '}';
    return out;
}

}  // namespace

Result<std::string, EnvelopeError> quote_canonical_json(const PaymentQuote& q, bool with_signature) {
    if (direct_form(q)) return direct_canonical(q, with_signature);
    return with_signature ? envelope::to_canonical_json(q) : envelope::signing_bytes(q);
}

Result<void, EnvelopeError> verify_quote_signature(const PaymentQuote& q) {
    if (!q.signature) return std::unexpected(EnvelopeError::unsigned_envelope());
    auto bytes = quote_canonical_json(q, false);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return envelope::verify_bytes(q.provider, *q.signature, *bytes);
}

Result<void, EnvelopeError> sign_quote(PaymentQuote& q, const zere::EntityKeypair& keypair) {
    if (!direct_form(q)) return envelope::sign_envelope(q, keypair);
    if (keypair.entity_id() != q.provider)
        return std::unexpected(EnvelopeError::signing("keypair does not match the envelope's signer identity"));
    auto bytes = direct_canonical(q, false);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    auto sig = keypair.try_sign({reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()});
    if (!sig) return std::unexpected(EnvelopeError::signing("keypair is public-only; signing is not available"));
    q.signature = *sig;
    return {};
}

Result<std::string, EnvelopeError> quote_document(const PaymentQuote& q) { return quote_canonical_json(q, true); }

Result<CheckedQuote, EnvelopeError> CheckedQuote::check(PaymentQuote quote) {
    if (auto h = verify_quote_hashes(quote); !h) return std::unexpected(std::move(h.error()));
    if (auto s = verify_quote_signature(quote); !s) return std::unexpected(std::move(s.error()));
    return CheckedQuote(std::move(quote));
}

}  // namespace qel::payments::engine
