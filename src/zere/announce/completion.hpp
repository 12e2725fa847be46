#pragma once
// Completing a caller's capability set before it is announced: the node adds what it knows from its
// own tables. Service tags "qrpc:{name}" for publicly served services (removed for services served only
// to the owner organisation or to grant holders), one tool description plus "ai-tool:{id}" and its
// "tool::{id}::..." metadata per published tool (a bridged tool adds its id as a tag and its bridge
// metadata, and the node then carries "mcp-bridge"), the acknowledgement-ranges feature tag, exactly one
// "noise-key:{64 hex digits}" tag naming the node's Noise static public key (a process draws a new one
// at every start, so a peer that dialled an earlier life learns from this signed tag which key dials
// this one), and exactly one "nat:{type}" tag (every other "nat:" or "noise-key:" tag goes, so a stale
// one copied into the base set never survives).

#include <array>
#include <cstdint>
#include <optional>

#include "zere/announce/state.hpp"
#include "zere/folds/capability_index.hpp"

namespace qel::zere::announce {

inline constexpr const char* kAckRangesTag = "qel.reliable.stream_ack_ranges@1";
// The tag of a node that serves bridged tools (while it serves at least one).
inline constexpr const char* kBridgeTag = "mcp-bridge";

inline constexpr std::string_view kStaticKeyTagPrefix = "noise-key:";

// "noise-key:" and the key in lower-case hexadecimal.
std::string static_key_tag_text(const std::array<uint8_t, 32>& key);
// The key a "noise-key:" tag text names; nothing for any other text.
std::optional<std::array<uint8_t, 32>> static_key_of_tag(std::string_view text);
// The Noise static key `node`'s entries in `index` announce (the first "noise-key:" tag found).
std::optional<std::array<uint8_t, 32>> announced_static_key(const folds::CapabilityFold& index, uint64_t node);

// Text form of a NAT type tag: "nat:unknown", "nat:open", "nat:cone", "nat:symmetric" (above 3: unknown).
std::string nat_tag_text(uint8_t nat_type);

// Removes the tag `text` parses to, if present.
void remove_tag_text(CapabilitySet& set, std::string_view text);

// Service, tool and feature steps; returns the served-service generation read first.
uint64_t complete_services_tools_features(const AnnounceComponent& c, CapabilitySet& set);

// The NAT step under the traversal lock; returns the reflexive address read with the NAT type.
std::optional<SocketAddr> complete_nat(const AnnounceComponent& c, CapabilitySet& set);

struct Completed {
    CapabilitySet set;
    uint64_t service_generation = 0;
    std::optional<SocketAddr> reflex_addr;
};
// All four steps in order.
Completed complete_capabilities(const AnnounceComponent& c, CapabilitySet set);

// The completed set plus the tags of services served only to the owner organisation or to grant holders;
// nothing when there are none.
std::optional<CapabilitySet> scoped_capabilities(const AnnounceComponent& c, const CapabilitySet& completed);

}  // namespace qel::zere::announce
