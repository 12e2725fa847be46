#pragma once
// What the payer flows do with offered requirements before the spend check: re-read an entry through
// the x402 reader (normalize), describe the entries no signer can settle, and build the check's
// request from the chosen entry, the provider's quote and the registry in force.

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "payments/engine/quote.hpp"
#include "payments/registry/asset_registry.hpp"
#include "payments/spend/check.hpp"
#include "payments/x402/documents.hpp"

namespace qel::payments {

// Written by the x402 writer, read back (white space after it allowed), then validated.
Result<x402::PaymentRequirements, x402::X402DocumentError> normalize_requirements(const x402::PaymentRequirements& r);
// "(scheme, network)" for each entry, joined by ", ".
std::string describe_offered_entries(const std::vector<x402::PaymentRequirements>& entries);
// The check's request: the registry's verdict on the entry and the quote's canonical document
// (or why either fails) go in beside the entry's network, asset and amount.
SpendRequest spend_request_for(const engine::PaymentQuote& quote, const x402::PaymentRequirements& chosen,
                               const registry::AssetRegistry& registry, uint64_t now_ns);

}  // namespace qel::payments
