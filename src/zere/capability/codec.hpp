#pragma once
// Byte and JSON forms of a capability set.
//
// Binary form: 0x01, a varint (LEB128) tag count, each tag as a varint length and its canonical text,
// a varint metadata count, each entry as varint-length key and value, in ascending key order. The tag
// order follows the set's iteration, so the bytes are reproducible only for sets of at most one tag.
//
// JSON form: {"tags": [texts], "metadata": {text: text}} (members in any order, others skipped), or
// inside larger documents the array [tags, metadata].

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "zere/capability/sets.hpp"

namespace qel::zere::capability {

// The most tags the binary reader reserves room for in advance, whatever count the input claims.
inline constexpr size_t kMaxReservedTags = 18724;

std::vector<uint8_t> to_bytes(const CapabilitySet& set);
// First byte 0x01: the binary form (bytes after the last entry are ignored); '{': one JSON document
// followed only by white space. Any failure gives no value.
std::optional<CapabilitySet> from_bytes(std::span<const uint8_t> bytes);

// The JSON reader over a parsed value (object or two-element array form). Duplicate members cannot
// be seen in a parsed value; from_bytes checks them while parsing.
Result<CapabilitySet, TextError> capability_set_from_json(const nlohmann::json& value);

// The organisation capability key of a tag: BLAKE3 key derivation, context "qel-org-capability-v1",
// over the tag's canonical text.
std::array<uint8_t, 32> org_capability_key(const Tag& tag);

enum class OrgCapabilityCheck : uint8_t { Accepted, Malformed, KeyMismatch };
// Accepted only for the canonical binary form of exactly one tag and no metadata whose key is
// `expected`.
OrgCapabilityCheck verify_org_capability_bytes(std::span<const uint8_t> bytes, const std::array<uint8_t, 32>& expected);

// True when a text equals `query`, or is a software tag "tool.{index}.tool_id={query}".
bool tags_contain(std::span<const std::string> tags, std::string_view query);

}  // namespace qel::zere::capability
