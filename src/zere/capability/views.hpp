#pragma once
// Decoded views of one capability set. A view borrows the set for one operation and computes each
// view once on first use; every view walks the tags in tag order, so when two tags set one field the
// later one wins (a key/value tag over a key-only tag of the same key, the greater value over the
// smaller). Build a new view after changing the set.

#include <optional>
#include <string_view>
#include <vector>

#include "zere/capability/sets.hpp"

namespace qel::zere::capability {

// A decimal unsigned number of at most `max`: an optional '+', then one or more digits and nothing
// else. Leading zeros are allowed; '-', spaces and the empty text are not.
std::optional<uint64_t> parse_tag_number(std::string_view text, uint64_t max) noexcept;

class TagView {
public:
    explicit TagView(const CapabilitySet& set) : set_(set) {}
    TagView(const TagView&) = delete;
    TagView& operator=(const TagView&) = delete;

    const std::vector<Tag>& sorted_tags();
    // additional_gpus and accelerators stay empty: no tag carries them.
    const HardwareCapabilities& hardware();
    // In ascending model index.
    const std::vector<ModelCapability>& models();
    // The decoded tools with their schemas from the metadata.
    const std::vector<ToolCapability>& tools();

private:
    const CapabilitySet& set_;
    std::optional<std::vector<Tag>> sorted_;
    std::optional<HardwareCapabilities> hardware_;
    std::optional<std::vector<ModelCapability>> models_;
    std::optional<std::vector<ToolCapability>> tools_;
};

// The 8-byte class summary peers see: reserved u32, model count (mod 256), memory class 0-7, a
// reserved byte, GPU presence.
struct CapabilityClass {
    uint32_t reserved = 0;
    uint8_t model_count = 0;
    uint8_t memory_class = 0;
    uint8_t reserved2 = 0;
    uint8_t has_gpu = 0;
    friend bool operator==(const CapabilityClass&, const CapabilityClass&) = default;
};

// 0 for 0-1 GB, then one class per doubling up to 7 for 129 GB and above.
uint8_t memory_class_of(uint32_t memory_gb) noexcept;
CapabilityClass capability_class_of(const CapabilitySet& set);
// FNV-1a over six whole words: memory_gb, GPU presence, accelerator count (0), tool count, model
// count, tag count. A cheap change detector, not an identity: different tags can share it.
uint64_t capability_fingerprint(const CapabilitySet& set);

}  // namespace qel::zere::capability
