#pragma once
// Run-time subnet provisioning of a gateway node: signed control facts, the declared boundary
// inventory, the installed gateway credential sets, and the authorisation of a named export that
// these give. The boundary declaration and the credential sets are each replaced whole (the caller
// passes its complete current inventory, never a delta); from both the node's admission derives the
// state its subnet-exported services are checked against.
//
// Gateway credential installation decodes every artifact before it verifies any, verifies every one
// before it installs anything, and installs with one swap: the first refusal leaves the installed
// sets as they were. An authority's current topology epoch is the one of the node's boundary
// declaration for that authority; until one is declared, a credential set's epoch is taken as given
// (the export authorisation then still requires the declaration and the credentials to agree).

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "zere/org/provisioning.hpp"
#include "zere/rpc/serve_loop/access.hpp"
#include "zere/subnet/control.hpp"
#include "zere/subnet/errors.hpp"
#include "zere/subnet/grants.hpp"

namespace qel::zere::node {
class ZereNode;
}

namespace qel::sdk::subnet {

using zere::subnet::SubnetError;

inline constexpr size_t kMaxGatewayContexts = 32;
inline constexpr uint64_t kGatewaySkewSecs = 60;

// Authenticates and applies one control fact with the node's configured authorities at the node's
// wall clock.
Result<zere::subnet::ControlFactOutcome, SubnetError> apply_control_fact(const zere::node::ZereNode& node,
                                                                         std::span<const uint8_t> fact);

// Replaces the boundary declaration: every level 0..255 (invalid_path_level), the authority as 64
// hex digits (invalid_id_hex), at most four levels (path_too_deep); the ids sorted, repeats dropped.
Result<void, SubnetError> declare_boundaries(const zere::node::ZereNode& node, const std::string& authority_hex,
                                             uint32_t topology_epoch,
                                             const std::vector<std::vector<uint32_t>>& boundaries);

// One gateway credential artifact, decoded with the checks that need no node: tag and length and record
// versions (invalid_format), rights 1..7 (invalid_rights), not_before below not_after
// (invalid_validity_window); issuer grant first.
Result<zere::subnet::CredentialArtifact, SubnetError> decode_gateway_artifact(std::span<const uint8_t> bytes);

// Replaces the installed gateway credential sets with `artifacts` (199-byte direct or 357-byte
// delegated artifacts) at `now_secs`; an empty list removes them all.
Result<void, SubnetError> install_gateway_credentials(const zere::node::ZereNode& node,
                                                      const std::vector<std::vector<uint8_t>>& artifacts,
                                                      uint64_t now_secs);

// Whether the node's declaration and credentials authorise `binding` now.
bool export_authorized(const zere::node::ZereNode& node, const zere::rpc::serve::ExportBinding& binding);

// The current cells (none: nothing declared / installed).
std::shared_ptr<const zere::org::BoundaryDeclaration> boundary_declaration(const zere::node::ZereNode& node);
std::shared_ptr<const zere::org::InstalledGatewayCredentials> gateway_credentials(const zere::node::ZereNode& node);

}  // namespace qel::sdk::subnet
