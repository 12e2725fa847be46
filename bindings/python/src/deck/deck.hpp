#pragma once
// What the Deck classes share across their files: the operator identity object and the
// DeckSdkError builders.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "boundary/common.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zereos/verifier.hpp"

namespace qel::py {

struct OperatorIdentityObject {
    std::shared_ptr<const zere::EntityKeypair> keypair;
};

// DeckSdkError "<<deck-sdk-kind:K>>M" with the attributes kind and message.
[[noreturn]] void deck_sdk_error(const std::string& kind, const std::string& message);

// An operator signature dict {"operator_id": int, "signature": bytes}; DeckSdkError invalid_signature.
zereos::OperatorSignature operator_signature_of(const pyb::dict& d);

// A copy of an OperatorRegistry object's map; nothing when `h` is no OperatorRegistry.
std::optional<zereos::OperatorRegistry> operator_registry_of(pyb::handle h);
// A copy of an AdminVerifier object's policy; nothing when `h` is no AdminVerifier.
std::optional<zereos::OperatorPolicy> operator_policy_of(pyb::handle h);

// Defines OperatorIdentity, OperatorRegistry and AdminVerifier on `m`; the Deck's registration adds
// their names in its own order.
void define_deck_operators(pyb::module_& m);

}  // namespace qel::py
