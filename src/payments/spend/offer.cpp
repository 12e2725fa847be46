#include "payments/spend/offer.hpp"

#include <fmt/format.h>

namespace qel::payments {

Result<x402::PaymentRequirements, x402::X402DocumentError> normalize_requirements(const x402::PaymentRequirements& r) {
    auto again = x402::PaymentRequirements::parse_validated(r.to_json());
    if (!again) return std::unexpected(std::move(again.error()));
    return std::move(again->requirements);
}

std::string describe_offered_entries(const std::vector<x402::PaymentRequirements>& entries) {
    std::string out;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("({}, {})", entries[i].scheme, entries[i].network);
    }
    return out;
}

SpendRequest spend_request_for(const engine::PaymentQuote& quote, const x402::PaymentRequirements& chosen,
                               const registry::AssetRegistry& registry, uint64_t now_ns) {
    SpendRequest r;
    r.quote_id = quote.quote_id;
    r.capability = quote.capability;
    r.network = chosen.network;
    r.asset = chosen.asset;
    r.amount = chosen.amount;
    if (auto entry = registry.validate_requirements(chosen))
        r.registry_asset_id = (*entry)->id.text();
    else
        r.registry_asset_id = std::unexpected(PaymentError::refused(entry.error().to_string()));
    if (auto doc = engine::quote_document(quote))
        r.quote_document = std::move(*doc);
    else
        r.quote_document = std::unexpected(PaymentError::internal(doc.error().to_string()));
    r.now_ns = now_ns;
    r.quote_expires_at_ns = quote.expires_at_ns;
    return r;
}

}  // namespace qel::payments
