#pragma once
// Authoring pricing terms: the canonical "qel.pricing.terms@1" text that prices one capability,
// from the provider's entity id, the capability and a JSON array of x402 PaymentRequirements.
//
// Each entry is read by the x402 reader, written again by the x402 writer and read back, so the terms
// carry our own compact bytes of it (members in the writer's order, unknown members and white space
// gone), never the caller's text. Every entry must be registered in the chosen registry: the default
// one ("qel-default-1", with the valueless mock asset) or the production one ("qel-production-1").

#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "payments/engine/engine.hpp"
#include "payments/x402/documents.hpp"
#include "zere/identity/entity_keypair.hpp"

namespace qel::payments::flow {

// The normalised entries in input order, or the refusal (Malformed: not an array of entries that read;
// Invalid: an empty array or an entry that breaks the x402 rules; Unsupported: an unknown version).
Result<std::vector<x402::ValidatedRequirements>, PaymentError> parse_requirements_json(
    std::string_view requirements_json);

// The canonical terms text, or the refusal (those of parse_requirements_json, Refused: an entry the
// chosen registry does not list).
Result<std::string, PaymentError> author_pricing_terms(const zere::EntityId& provider, std::string capability,
                                                       std::string_view requirements_json, bool production_registry);

// The terms a provider's engine quotes: authored with the engine's entity id and registry revision
// (the production one exactly when the engine quotes under it), after its settlement backend has
// confirmed that it settles every entry's (scheme, network) (Refused with the engine's text when it
// does not). Asks the backend (a facilitator's /supported): made when publishing, not per request.
rt::Task<Result<std::string, PaymentError>> author_engine_pricing_terms(
    std::shared_ptr<const engine::PaymentEngine> engine, std::string capability, std::string requirements_json);

}  // namespace qel::payments::flow
