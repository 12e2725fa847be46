#include "payments/flow/documents.hpp"

#include <array>

#include "base/base64.hpp"
#include "base/hex.hpp"
#include "base/json_record_text.hpp"
#include "base/le_bytes.hpp"
#include "crypto/blake3.hpp"
#include "payments/domain_tags.hpp"
#include "payments/envelope/canonical_json.hpp"
#include "payments/envelope/envelope.hpp"

namespace qel::payments::flow {

using json_record::TextReader;

namespace {

inline constexpr std::string_view kBindingTag = "qel.payments.invocation_binding@1";
static_assert(kBindingTag.size() == 33);

// Reads an object whose named members go to `read_field(i)` and the rest into `extra`.
template <class ReadField>
Result<void, TextError> read_document(TextReader& rd, std::string_view expecting,
                                      std::span<const json_record::TextField> fields, nlohmann::json& extra,
                                      ReadField&& read_field) {
    return json_record::read_object_fields(
        rd, expecting, fields, std::forward<ReadField>(read_field),
        [&](std::string key) { return envelope::keep_member(rd, extra, std::move(key)); });
}

template <class T>
Result<T, TextError> doc_whole_text(std::string_view text, Result<T, TextError> (*read)(TextReader&)) {
    TextReader rd(text, json_record::kRecordMaxDepth, json::Utf8Check::AtByte);
    auto v = read(rd);
    if (!v) return v;
    if (auto f = rd.finish(); !f) return std::unexpected(f.error());
    return v;
}

Result<QuoteRequest, TextError> read_request(TextReader& rd) {
    static constexpr json_record::TextField fields[] = {{"object"},        {"provider"},      {"caller"},
                                                        {"capability"},    {"template_hash"}, {"issued_at_ns"},
                                                        {"expires_at_ns"}, {"nonce"},         {"signature", false}};
    QuoteRequest q;
    auto r = read_document(rd, "struct QuoteRequest", fields, q.extra, [&](std::size_t i) {
        switch (i) {
            case 0: return json_record::read_string_to(rd, q.object);
            case 1: return envelope::read_entity_id_to(rd, q.provider);
            case 2: return envelope::read_entity_id_to(rd, q.caller);
            case 3: return json_record::read_string_to(rd, q.capability);
            case 4: return json_record::read_string_to(rd, q.template_hash);
            case 5: return json_record::read_u64_to(rd, q.issued_at_ns);
            case 6: return json_record::read_u64_to(rd, q.expires_at_ns);
            case 7: return json_record::read_string_to(rd, q.nonce);
            default: return envelope::read_signature_to(rd, q.signature);
        }
    });
    if (!r) return std::unexpected(r.error());
    return q;
}

Result<PaymentQuote, TextError> read_quote_at(TextReader& rd) {
    static constexpr json_record::TextField fields[] = {{"object"},        {"quote_id"},       {"provider"},
                                                        {"caller"},        {"capability"},     {"input_hash", false},
                                                        {"requirements"},  {"asset_registry"}, {"issued_at_ns"},
                                                        {"expires_at_ns"}, {"terms_hash"},     {"signature", false}};
    PaymentQuote q;
    auto r = read_document(rd, "struct PaymentQuote", fields, q.extra, [&](std::size_t i) -> Result<void, TextError> {
        switch (i) {
            case 0: return json_record::read_string_to(rd, q.object);
            case 1: return json_record::read_string_to(rd, q.quote_id);
            case 2: return envelope::read_entity_id_to(rd, q.provider);
            case 3: return envelope::read_entity_id_to(rd, q.caller);
            case 4: return json_record::read_string_to(rd, q.capability);
            case 5: return json_record::read_optional_string_to(rd, q.input_hash);
            case 6: {
                auto v = x402::read_requirements_b64(rd);
                if (!v) return std::unexpected(v.error());
                q.requirements = std::move(*v);
                return {};
            }
            case 7: {
                auto v = registry::RegistryRef::read(rd);
                if (!v) return std::unexpected(v.error());
                q.asset_registry = std::move(*v);
                return {};
            }
            case 8: return json_record::read_u64_to(rd, q.issued_at_ns);
            case 9: return json_record::read_u64_to(rd, q.expires_at_ns);
            case 10: return json_record::read_string_to(rd, q.terms_hash);
            default: return envelope::read_signature_to(rd, q.signature);
        }
    });
    if (!r) return std::unexpected(r.error());
    return q;
}

Result<PricingTerms, TextError> read_terms(TextReader& rd) {
    static constexpr json_record::TextField fields[] = {
        {"object"}, {"provider"}, {"capability"}, {"accepts"}, {"asset_registry"}};
    PricingTerms t;
    auto r = read_document(rd, "struct PricingTerms", fields, t.extra, [&](std::size_t i) -> Result<void, TextError> {
        switch (i) {
            case 0: return json_record::read_string_to(rd, t.object);
            case 1: return envelope::read_entity_id_to(rd, t.provider);
            case 2: return json_record::read_string_to(rd, t.capability);
            case 3: {
                if (auto b = rd.begin_list(); !b) return std::unexpected(b.error());
                t.accepts.clear();
                for (;;) {
                    auto more = rd.next_element();
                    if (!more) return std::unexpected(more.error());
                    if (!*more) break;
                    auto v = x402::read_requirements_b64(rd);
                    if (!v) return std::unexpected(v.error());
                    t.accepts.push_back(std::move(*v));
                }
                return {};
            }
            default: {
                auto v = registry::RegistryRef::read(rd);
                if (!v) return std::unexpected(v.error());
                t.asset_registry = std::move(*v);
                return {};
            }
        }
    });
    if (!r) return std::unexpected(r.error());
    return t;
}

}  // namespace

// ---- QuoteRequest

nlohmann::json QuoteRequest::to_json_value() const {
    nlohmann::json v = extra.is_object() ? extra : nlohmann::json::object();
    v["object"] = object;
    v["provider"] = hex_encode(provider);
    v["caller"] = hex_encode(caller);
    v["capability"] = capability;
    v["template_hash"] = template_hash;
    v["issued_at_ns"] = issued_at_ns;
    v["expires_at_ns"] = expires_at_ns;
    v["nonce"] = nonce;
    if (signature)
        v["signature"] = hex_encode(*signature);
    else
        v.erase("signature");
    return v;
}

Result<std::string, EnvelopeError> QuoteRequest::signing_bytes() const { return envelope::signing_bytes(*this); }
Result<std::string, EnvelopeError> QuoteRequest::canonical_bytes() const { return envelope::to_canonical_json(*this); }
Result<void, EnvelopeError> QuoteRequest::sign(const zere::EntityKeypair& keypair) {
    return envelope::sign_envelope(*this, keypair);
}
Result<QuoteRequest, TextError> QuoteRequest::parse(std::string_view text) {
    return doc_whole_text(text, &read_request);
}

// ---- PricingTerms

nlohmann::json PricingTerms::to_json_value() const {
    nlohmann::json v = extra.is_object() ? extra : nlohmann::json::object();
    v["object"] = object;
    v["provider"] = hex_encode(provider);
    v["capability"] = capability;
    nlohmann::json a = nlohmann::json::array();
    for (const auto& e : accepts) a.push_back(base64_encode(e.raw));
    v["accepts"] = std::move(a);
    v["asset_registry"] = asset_registry.to_value();
    return v;
}

Result<std::string, EnvelopeError> PricingTerms::canonical_bytes() const {
    return envelope::canonical_json(to_json_value());
}

Result<PricingTerms, EnvelopeError> PricingTerms::parse(std::string_view text) {
    auto t = doc_whole_text(text, &read_terms);
    if (!t) return std::unexpected(EnvelopeError::canonicalize(t.error().message));
    if (auto c = envelope::check_object_tag(tags::kPricingTerms, t->object); !c)
        return std::unexpected(EnvelopeError::object_tag(std::move(c.error())));
    if (t->accepts.empty())
        return std::unexpected(
            EnvelopeError::field_invalid("qel.pricing.terms@1 with an empty accepts[] prices nothing"));
    return std::move(*t);
}

// ---- PaymentQuote

Result<PaymentQuote, TextError> read_quote(std::string_view bytes) { return doc_whole_text(bytes, &read_quote_at); }

Result<engine::CheckedQuote, EnvelopeError> checked_quote_from_signed_bytes(std::string_view bytes) {
    auto q = read_quote(bytes);
    if (!q) return std::unexpected(EnvelopeError::canonicalize(q.error().message));
    if (auto c = envelope::check_object_tag(tags::kQuote, q->object); !c)
        return std::unexpected(EnvelopeError::object_tag(std::move(c.error())));
    return engine::CheckedQuote::check(std::move(*q));
}

Result<PaymentQuote, EnvelopeError> quote_from_signed_bytes(std::string_view bytes) {
    auto q = checked_quote_from_signed_bytes(bytes);
    if (!q) return std::unexpected(std::move(q.error()));
    return std::move(*q).release();
}

Result<std::string, EnvelopeError> quote_canonical_bytes(const PaymentQuote& quote) {
    return engine::quote_document(quote);
}

// ---- issuing

rt::Task<Result<std::string, PaymentError>> issue_quote(const QuoteIssueContext& ctx, zere::EntityId caller,
                                                        std::string capability,
                                                        x402::ValidatedRequirements template_entry) {
    co_return issue_quote_now(ctx, caller, std::move(capability), std::move(template_entry));
}

Result<std::string, PaymentError> issue_quote_now(const QuoteIssueContext& ctx, const zere::EntityId& caller,
                                                  std::string capability, x402::ValidatedRequirements template_entry) {
    x402::ValidatedRequirements tmpl = std::move(template_entry);
    const uint64_t now = ctx.clock->wall_ns();
    const auto& engine = *ctx.engine;
    if (auto refused = engine.admit_quote(caller, capability))
        return std::unexpected(PaymentError::refused("admission denied: " + *refused));
    // Only an entry the provider announced for this capability is priced: a payer cannot have
    // another template (a lower amount, its own payTo) quoted and then redeem the priced tool with it.
    // Terms are registered under the capability's own name; the payer names it "<node id>/<name>".
    auto terms = engine.registered_terms(capability);
    if (!terms) terms = engine.registered_terms(binding_tool_name(capability));
    if (!terms) return std::unexpected(PaymentError::refused("no pricing terms for `" + capability + "`"));
    bool announced = false;
    for (const auto& raw : terms->accepts_raw) announced = announced || raw == tmpl.raw;
    if (!announced)
        return std::unexpected(
            PaymentError::refused("template is not one of the announced accepts[] entries for `" + capability + "`"));
    const auto& cfg = engine.config();
    if (auto row = cfg.registry.validate_requirements(tmpl.requirements); !row)
        return std::unexpected(PaymentError::refused(row.error().to_string()));
    // Two requests answered within one clock reading still get two quotes (two quote ids).
    const uint64_t issued = engine.next_quote_issue_ns(now);
    const uint64_t expires = issued > UINT64_MAX - ctx.quote_lifetime_ns ? UINT64_MAX : issued + ctx.quote_lifetime_ns;
    auto quote = PaymentQuote::new_unsigned(cfg.provider->entity_id(), caller, std::move(capability), std::nullopt,
                                            std::move(tmpl), cfg.registry_ref, issued, expires);
    if (auto s = engine::sign_quote(quote, *cfg.provider); !s)
        return std::unexpected(PaymentError::internal(s.error().to_string()));
    auto bytes = engine::quote_document(quote);
    if (!bytes) return std::unexpected(PaymentError::internal(bytes.error().to_string()));
    return std::move(*bytes);
}

// ---- small operations

bool signer_supports(const SignerMap& signers, const x402::PaymentRequirements& r) {
    if (r.network.size() >= 5 && r.network.starts_with("mock:")) return true;
    if (r.scheme != "exact") return false;
    const std::string_view net = r.network;
    const std::string_view ns = net.substr(0, net.find(':'));
    if (ns != "eip155" && ns != "solana" && ns != "xrpl") return false;
    return signers.find(ns) != signers.end();
}

std::string invocation_binding_bytes(std::string_view quote_id, std::string_view tool_name) {
    std::string out;
    out.reserve(kBindingTag.size() + 16 + quote_id.size() + tool_name.size());
    out += kBindingTag;
    uint8_t len[8];
    le::put64(len, quote_id.size());
    out.append(reinterpret_cast<const char*>(len), 8);
    out += quote_id;
    le::put64(len, tool_name.size());
    out.append(reinterpret_cast<const char*>(len), 8);
    out += tool_name;
    return out;
}

std::string_view binding_tool_name(std::string_view capability) noexcept {
    const auto slash = capability.find('/');
    return slash == std::string_view::npos ? capability : capability.substr(slash + 1);
}

std::string format_amount(u128 amount) {
    if (amount == 0) return "0";
    std::string out;
    while (amount != 0) {
        out.push_back(static_cast<char>('0' + static_cast<int>(amount % 10)));
        amount /= 10;
    }
    return {out.rbegin(), out.rend()};
}

std::string blake3_hex(std::string_view bytes) {
    crypto::Blake3Hasher h;
    h.update({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
    return hex_encode(h.finalize());
}

}  // namespace qel::payments::flow
