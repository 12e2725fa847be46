#pragma once
// A node's signed capability announcement. The signature covers a compact JSON text of a fixed subset
// of the fields in a fixed order; signer and verifiers build it independently, so every byte of it is
// part of the protocol. The hop count and the signature stay outside it, so a relay may raise the hop
// count without breaking the signature.
//
// The wire form (one announcement per event of subprotocol 0x0C00) is the full JSON text: one object
// without whitespace, keys in the order node_id, entity_id, version, timestamp_ns, ttl_secs,
// capabilities, signature, hop_count, reflex_addr, allowed_nodes, allowed_subnets, allowed_groups,
// owner_cert, seen_at. The signature is left out when absent, hop_count when 0, the reflexive address,
// the certificate and seen_at when absent and each allow-list when empty. The signed payload is that
// text without signature, hop_count and seen_at.
//
// "seen_at" is a relay's own word, not the origin's: the first node that relays an announcement names
// the address its handshake with the origin completed at (where the origin's current life is reached).
// A node that re-dials a restarted origin dials that address when the announcement came straight from
// that first relay. A reader that does not know the key skips it, and a relay that does not write it
// leaves the re-dial where it was; it is read in the object form only (the array form keeps its 13
// positions).
//
// The reader takes one JSON value: an object (keys matched exactly, unknown keys skipped, a key given
// twice fails, the first six keys required) or an array holding the same values by position, trailing
// optional elements left out. Only whitespace may follow the value.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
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
    // Where the first relay's handshake with the origin completed; set by that relay, outside the signature.
    std::optional<platform::SocketAddr> seen_at;

    // The exact bytes the entity key signs. Cannot fail.
    std::string signed_payload() const;
    // Signs the payload with `key`, replacing any stored signature. `key` must hold its secret (a
    // public-only keypair stops the process).
    void sign(const EntityKeypair& key);
    // True only when a signature is present, `entity_id` is a valid ed25519 key and the signature
    // checks over the payload.
    bool verify_signature() const;

    // The wire form relayed on 0x0C00: the signed payload with "signature", "hop_count" and "seen_at" in place.
    std::string to_json() const;
    // Reads one announcement from its JSON text (object or positional array form). Errors name the
    // failing field: "missing field `version`", "duplicate field `ttl_secs`", "entity_id must be 32
    // bytes", "signature must be 64 bytes", ...
    static Result<CapabilityAnnouncement, TextError> from_json(std::string_view text);

    // Removes the metadata keys only a node may set for itself ("owner", "intent", "priority",
    // "colocate-with", "colocate-with-strict"); applied to announcements received from peers.
    void strip_reserved_metadata();

    friend bool operator==(const CapabilityAnnouncement&, const CapabilityAnnouncement&) = default;
};

// The metadata keys strip_reserved_metadata removes.
inline constexpr std::array<std::string_view, 5> kReservedMetadataKeys = {"owner", "intent", "priority",
                                                                          "colocate-with", "colocate-with-strict"};

// Keeps a received set's "heat:" tags within bounds: "heat:blob:..." tags up to the first 256 in the
// set's iteration order; every other "heat:" tag only when the name before its first '=' is the name
// of a "causal:" tag of the same set (the causal value up to its first ':' or '['). Returns the number
// of tags removed.
size_t sanitize_heat_tags(TagSet& tags);

// The payload's "capabilities" member value: {"tags":[...],"metadata":{...}}, tags in byte order of
// their texts, metadata in byte order of the keys.
void append_capabilities_json(std::string& out, const CapabilitySet& set);

}  // namespace qel::zere::capability
