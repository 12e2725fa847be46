#pragma once
// What the identity, delegation and enrollment faces share: the Identity object and the conversions
// and errors of identity-layer arguments.

#include <span>
#include <string>

#include "boundary/common.hpp"
#include "zere/identity/identity.hpp"
#include "zere/identity/token.hpp"

namespace qel::sdk::delegation {
class DelegationChain;
class RevocationRegistry;
}  // namespace qel::sdk::delegation

namespace qel::py {

struct IdentityObject {
    zere::Identity id;
    explicit IdentityObject(zere::Identity i) : id(std::move(i)) {}
};

// IdentityError "identity: <detail>"; TokenError "token: <kind>".
[[noreturn]] void identity_error(const std::string& detail);
[[noreturn]] void token_error(zere::TokenError e);

// An Identity argument, else the binding layer's TypeError.
IdentityObject& identity_arg(pyb::handle h);
// The bytes of a bytes object (checked by the caller).
std::span<const uint8_t> bytes_view(const pyb::bytes& b);
pyb::bytes py_bytes_of(std::span<const uint8_t> b);
// A 32-byte entity id, else IdentityError "entity_id must be 32 bytes, got <n>".
zere::EntityId entity_id_arg(const pyb::bytes& b);
// Scope names to bits, else IdentityError with the unknown-scope text.
uint32_t scope_from_names(const std::vector<std::string>& names);
// A Python DelegationChain over `chain`: how any face (enrollment's outcomes among them) hands a chain
// of the SDK to Python.
pyb::object chain_object(sdk::delegation::DelegationChain chain);
// The chain of a DelegationChain argument, the registry of a RevocationRegistry argument; anything
// else is the binding layer's TypeError.
const sdk::delegation::DelegationChain& chain_arg(pyb::handle h);
const sdk::delegation::RevocationRegistry& revocation_registry_arg(pyb::handle h);

}  // namespace qel::py
