#pragma once
// Capability sets: what a node offers, as a set of tags plus a small text metadata map. Structured
// descriptions (hardware, software, models, tools, limits) are flattened into fixed families of axis
// tags by the encoders below; each encoder first removes its own family and nothing else, so the last
// hardware, software or limits description wins, models and tools accumulate and explicit tags of
// other families stay. Zero numbers, empty texts and false flags write no tag. The views that read
// the families back are in views.hpp.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zere/capability/tags.hpp"
#include "zere/capability/tools.hpp"

namespace qel::zere::capability {

enum class GpuVendor : uint8_t { Unknown = 0, Nvidia = 1, Amd = 2, Intel = 3, Apple = 4, Qualcomm = 5 };
std::string_view gpu_vendor_name(GpuVendor vendor) noexcept;
// ASCII lower-cased, then one of the five names; every other text (the empty one too) is Unknown.
GpuVendor parse_gpu_vendor(std::string_view text) noexcept;

enum class Modality : uint8_t { Text = 0, Image = 1, Audio = 2, Video = 3, Code = 4, Embedding = 5, ToolUse = 6 };
std::string_view modality_name(Modality modality) noexcept;
// ASCII lower-cased whole-text match; "tool-use" and "tooluse" also give ToolUse.
std::optional<Modality> parse_modality(std::string_view text) noexcept;
// The refusal of a name parse_modality does not know: "Invalid modality: {name, ASCII lower-cased}. Use
// one of: text, image, audio, video, code, embedding, tool-use".
std::string invalid_modality_text(std::string_view name);

struct GpuInfo {
    GpuVendor vendor = GpuVendor::Unknown;
    std::string model;
    uint32_t vram_gb = 0;
    uint16_t compute_units = 0;
    uint16_t tensor_cores = 0;
    uint32_t fp16_tflops_x10 = 0;
    friend bool operator==(const GpuInfo&, const GpuInfo&) = default;
};

struct AcceleratorInfo {
    std::string kind;
    std::string model;
    uint32_t tops_x10 = 0;
    uint32_t memory_gb = 0;
    friend bool operator==(const AcceleratorInfo&, const AcceleratorInfo&) = default;
};

struct HardwareCapabilities {
    uint16_t cpu_cores = 0;
    uint16_t cpu_threads = 0;
    uint32_t memory_gb = 0;
    std::optional<GpuInfo> gpu;
    std::vector<GpuInfo> additional_gpus;  // accepted, never tagged
    uint64_t storage_gb = 0;
    uint32_t network_gbps = 0;
    std::vector<AcceleratorInfo> accelerators;  // accepted, never tagged
    friend bool operator==(const HardwareCapabilities&, const HardwareCapabilities&) = default;
};

using NameVersion = std::pair<std::string, std::string>;

struct SoftwareCapabilities {
    std::string os;
    std::string os_version;
    std::vector<NameVersion> runtimes;
    std::vector<NameVersion> frameworks;
    std::vector<NameVersion> drivers;
    std::optional<std::string> cuda_version;
    friend bool operator==(const SoftwareCapabilities&, const SoftwareCapabilities&) = default;
};

struct ModelCapability {
    std::string model_id;
    std::string family;
    uint32_t parameters_b_x10 = 0;
    uint32_t context_length = 0;
    std::optional<std::string> quantization;
    std::vector<Modality> modalities;
    uint32_t tokens_per_sec = 0;
    bool loaded = false;
    friend bool operator==(const ModelCapability&, const ModelCapability&) = default;
};

struct ResourceLimits {
    uint32_t max_concurrent_requests = 0;
    uint32_t max_tokens_per_request = 0;
    uint32_t rate_limit_rpm = 0;
    uint32_t max_batch_size = 0;
    uint32_t max_input_bytes = 0;
    uint32_t max_output_bytes = 0;
    friend bool operator==(const ResourceLimits&, const ResourceLimits&) = default;
};

struct CapabilitySet {
    TagSet tags;
    std::map<std::string, std::string> metadata;  // ordered by key bytes

    // Hardware-axis tags outside "limits.".
    CapabilitySet& encode_hardware_tags(const HardwareCapabilities& hw);
    // Hardware-axis "limits." tags.
    CapabilitySet& encode_limits_tags(const ResourceLimits& limits);
    // Software-axis tags outside "model." and "tool.".
    CapabilitySet& encode_software_tags(const SoftwareCapabilities& sw);
    // Appends one model to those already held and rewrites all model tags, renumbered from 0.
    CapabilitySet& add_model(const ModelCapability& model);
    CapabilitySet& encode_model_tags(const ModelCapability& model) { return add_model(model); }
    // Makes `tools` the set's tool family: removes every "tool." tag and the schema metadata of the
    // listed ids (other ids' metadata stays), then writes the list numbered from 0.
    CapabilitySet& encode_tool_tags(const std::vector<ToolCapability>& tools);
    CapabilitySet& add_tool(const ToolCapability& tool);
    CapabilitySet& extend_tools(const std::vector<ToolCapability>& tools);
    CapabilitySet& add_tag(Tag tag);

    bool contains(std::string_view text) const;
    friend bool operator==(const CapabilitySet&, const CapabilitySet&) = default;
};

}  // namespace qel::zere::capability
