#pragma once
// What a caller needs from a node: tags that must be present, models or tools of which one must be
// offered, GPU presence and vendor, memory, VRAM and context-length minimums and modalities. The
// empty filter matches every node. The same rule decides for one node's tags (`matches_tags`) and,
// through the lowered lookup keys (`to_tag_clauses`), for the whole capability index.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "zere/capability/sets.hpp"

namespace qel::zere::capability {

// The index lookup keys of a filter: a node qualifies as a candidate when it is filed under every
// required key and under at least one key of each any-of group.
struct TagClauses {
    std::vector<std::string> required;
    std::vector<std::vector<std::string>> any_of;
    friend bool operator==(const TagClauses&, const TagClauses&) = default;
};

struct CapabilityFilter {
    std::vector<std::string> require_tags;
    std::vector<std::string> require_models;
    std::vector<std::string> require_tools;
    std::optional<uint32_t> min_memory_gb;
    bool require_gpu = false;
    std::optional<GpuVendor> gpu_vendor;
    std::optional<uint32_t> min_vram_gb;
    std::optional<uint32_t> min_context_length;
    std::vector<Modality> require_modalities;

    // True when the filter sets nothing at all.
    bool is_empty() const noexcept;

    // The checks in order, the first failing one deciding: required tags, models, tools, memory,
    // GPU, vendor, VRAM, then context length and modalities.
    bool matches_tags(const TagSet& tags) const;
    bool matches(const CapabilitySet& set) const;

    TagClauses to_tag_clauses() const;

    friend bool operator==(const CapabilityFilter&, const CapabilityFilter&) = default;
};

// The filter document both bindings accept (C ABI JSON, Python dictionary of the same shape):
// "require_tags", "require_models", "require_tools" (arrays of texts), "min_memory_gb", "min_vram_gb",
// "min_context_length" (unsigned 32-bit numbers), "require_gpu" (boolean), "gpu_vendor" (text; an
// unrecognised name is vendor unknown), "require_modalities" (modality names). Absent or null keys
// leave their field unset. Fails on any other shape and on an unknown modality name, refusing the
// whole filter.
Result<CapabilityFilter, TextError> capability_filter_from_input(const nlohmann::json& doc);

}  // namespace qel::zere::capability
