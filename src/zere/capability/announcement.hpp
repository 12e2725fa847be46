#pragma once
// A node's signed capability announcement. The signature covers a compact JSON text of a fixed subset
// of the fields in a fixed order; signer and verifiers build it independently, so every byte of it is
// part of the protocol. The hop count and the signature stay outside it, so a relay may raise the hop
// count without breaking the signature.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/net.hpp"
#include "zere/authority/org_cert.hpp"
#include "zere/capability/sets.hpp"
#include "zere/identity/entity_keypair.hpp"

namespace qel::zere::capability {

struct CapabilityAnnouncement {
    uint64_t node_id = 0;
    EntityId entity_id{};
    uint64_t version = 0;
    uint64_t timestamp_ns = 0;
    uint32_t ttl_secs = 0;
    CapabilitySet capabilities;
    std::optional<platform::SocketAddr> reflex_addr;
    std::vector<uint64_t> allowed_nodes;
    std::vector<std::array<uint8_t, 16>> allowed_subnets;
    std::vector<std::array<uint8_t, 32>> allowed_groups;
    std::optional<authority::OwnerCert> owner_cert;
    std::optional<Signature> signature;
    uint8_t hop_count = 0;

    // The exact bytes the entity key signs. Cannot fail.
    std::string signed_payload() const;
    // Signs the payload with `key`, replacing any stored signature. `key` must hold its secret (a
    // public-only keypair stops the process).
    void sign(const EntityKeypair& key);
    // True only when a signature is present, `entity_id` is a valid ed25519 key and the signature
    // checks over the payload.
    bool verify_signature() const;
};

// The payload's "capabilities" member value: {"tags":[...],"metadata":{...}}, tags in byte order of
// their texts, metadata in byte order of the keys.
void append_capabilities_json(std::string& out, const CapabilitySet& set);

}  // namespace qel::zere::capability
