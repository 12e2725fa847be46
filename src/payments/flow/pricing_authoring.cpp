#include "payments/flow/pricing_authoring.hpp"

#include "base/json_record_text.hpp"
#include "payments/domain_tags.hpp"
#include "payments/flow/documents.hpp"
#include "payments/flow/http402.hpp"
#include "payments/registry/asset_registry.hpp"

namespace qel::payments::flow {

namespace pricing_authoring_detail {

Result<std::vector<x402::PaymentRequirements>, TextError> read_entries(std::string_view text) {
    json_record::TextReader rd(text, x402::kX402MaxDepth, qel::json::Utf8Check::AtByte);
    if (auto b = rd.begin_list(); !b) return std::unexpected(std::move(b.error()));
    std::vector<x402::PaymentRequirements> out;
    while (true) {
        auto more = rd.next_element();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        auto entry = x402::read_requirements(rd);
        if (!entry) return std::unexpected(std::move(entry.error()));
        out.push_back(std::move(*entry));
    }
    if (auto f = rd.finish(); !f) return std::unexpected(std::move(f.error()));
    return out;
}

}  // namespace pricing_authoring_detail

Result<std::vector<x402::ValidatedRequirements>, PaymentError> parse_requirements_json(std::string_view text) {
    auto entries = pricing_authoring_detail::read_entries(text);
    if (!entries)
        return std::unexpected(PaymentError::malformed(
            "requirements_json must be a JSON array of x402 PaymentRequirements objects: " + entries.error().message));
    if (entries->empty())
        return std::unexpected(PaymentError::invalid(
            "at least one payment requirement is required \u2014 an empty accepts[] prices nothing"));
    std::vector<x402::ValidatedRequirements> out;
    out.reserve(entries->size());
    for (const auto& e : *entries) {
        auto normalized = normalize_entry(e);
        if (!normalized) {
            PaymentError e = std::move(normalized.error());
            e.message = "author payment requirement: " + e.message;
            return std::unexpected(std::move(e));
        }
        out.push_back(std::move(*normalized));
    }
    return out;
}

Result<std::string, PaymentError> author_pricing_terms(const zere::EntityId& provider, std::string capability,
                                                       std::string_view requirements_json, bool production_registry) {
    auto accepts = parse_requirements_json(requirements_json);
    if (!accepts) return std::unexpected(std::move(accepts.error()));
    const registry::AssetRegistry reg = production_registry ? registry::AssetRegistry::builtin_production(provider)
                                                            : registry::AssetRegistry::builtin_default(provider);
    for (const auto& e : *accepts) {
        if (auto row = reg.validate_requirements(e.requirements); !row)
            return std::unexpected(PaymentError::refused("payment requirement is not in the selected registry: " +
                                                         row.error().to_string()));
    }
    auto ref = reg.registry_ref();
    if (!ref) return std::unexpected(PaymentError::internal("registry reference: " + ref.error().to_string()));
    PricingTerms terms;
    terms.object = std::string(tags::kPricingTerms);
    terms.provider = provider;
    terms.capability = std::move(capability);
    terms.accepts = std::move(*accepts);
    terms.asset_registry = std::move(*ref);
    auto text = terms.canonical_bytes();
    if (!text) return std::unexpected(PaymentError::internal("canonicalize terms: " + text.error().to_string()));
    return std::move(*text);
}

rt::Task<Result<std::string, PaymentError>> author_engine_pricing_terms(
    std::shared_ptr<const engine::PaymentEngine> engine, std::string capability, std::string requirements_json) {
    const engine::EngineConfig& c = engine->config();
    const bool production = c.registry.version == registry::kProductionRegistryVersion;
    auto terms = author_pricing_terms(c.provider->entity_id(), std::move(capability), requirements_json, production);
    if (!terms) co_return std::unexpected(std::move(terms.error()));
    auto entries = parse_requirements_json(requirements_json);
    if (!entries) co_return std::unexpected(std::move(entries.error()));
    std::vector<x402::PaymentRequirements> reqs;
    reqs.reserve(entries->size());
    for (auto& e : *entries) reqs.push_back(std::move(e.requirements));
    auto settles = co_await engine->ensure_facilitator_settles(std::move(reqs));
    if (!settles) co_return std::unexpected(PaymentError::refused(settles.error().to_string()));
    co_return std::move(*terms);
}

}  // namespace qel::payments::flow
