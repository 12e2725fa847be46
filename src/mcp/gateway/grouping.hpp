#pragma once
// The gateway's search: every node whose announcement carries "mcp-bridge" is described (at most 8
// describes in flight, answers taken in provider order), every (tool, provider) pair's fingerprint is
// recorded, and the tools become one row per capability group: interchangeable providers of one tool
// ("provider_equivalent" with credential status "none", equal fingerprints, equivalence switched on)
// share a group, every other tool is a group of its own per provider.
//
// Fingerprint: SipHash-1-3 (keys 0) over tool_id 0xFF | compat_tier 0xFF | schema hash of the input
// schema 0xFF | u64 LE 1 or 0 for an output schema, then its schema hash 0xFF when present |
// substitutability 0xFF | credential_status 0xFF.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mcp/describe.hpp"
#include "mcp/gateway/gateway.hpp"

namespace qel::mcp {

inline constexpr std::size_t kMaxDescribesInFlight = 8;

uint64_t group_fingerprint(const BridgedToolInfo& tool);
// The bytes the fingerprint hashes.
std::vector<uint8_t> group_fingerprint_bytes(const BridgedToolInfo& tool);

struct GroupKey {
    bool single = false;  // every equivalent key before every single key
    std::string tool_id;
    uint64_t discriminator = 0;  // the fingerprint (equivalent) or the provider node id (single)
    friend auto operator<=>(const GroupKey&, const GroupKey&) = default;
};

struct CapabilitySummary {
    std::string provider;  // decimal of the smallest provider
    std::string capability;
    std::string name;
    std::string compat_tier;
    std::string credential_status;
    std::vector<uint64_t> providers;  // ascending
    std::optional<std::string> description;
    friend bool operator==(const CapabilitySummary&, const CapabilitySummary&) = default;
};

// Full Unicode lower-casing (root locale).
std::string unicode_lowercase(std::string_view text);

rt::Task<void> record_fingerprint(ZereGateway& gateway, std::string tool_id, uint64_t node,
                                  const BridgedToolInfo& tool);

// A bridge provider whose describe failed (unreachable, refused, an answer over the body limit or one
// that does not read): none of its tools are in the rows, and the search says so.
struct SkippedProvider {
    uint64_t provider = 0;
    std::string error;
    friend bool operator==(const SkippedProvider&, const SkippedProvider&) = default;
};

struct CapabilitySearch {
    std::vector<CapabilitySummary> rows;
    std::vector<SkippedProvider> skipped;  // in provider order
};

rt::Task<CapabilitySearch> search_capabilities_reporting(std::shared_ptr<ZereGateway> gateway, std::string query);
// The rows alone.
rt::Task<std::vector<CapabilitySummary>> search_capabilities(std::shared_ptr<ZereGateway> gateway, std::string query);

}  // namespace qel::mcp
