#include "zere/capability/sets.hpp"

#include <array>

#include "zere/capability/views.hpp"

namespace qel::zere::capability {

namespace {

constexpr std::array<std::string_view, 6> kVendorNames = {"unknown", "nvidia", "amd", "intel", "apple", "qualcomm"};
constexpr std::array<std::string_view, 7> kModalityNames = {"text", "image",     "audio",   "video",
                                                            "code", "embedding", "tool_use"};

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool axis_key_starts(const Tag& t, TagAxis axis, std::string_view prefix) {
    return t.is_axis() && t.axis() == axis && t.key().starts_with(prefix);
}

// Inserts "{axis}.{key}={value}".
void put(TagSet& tags, TagAxis axis, std::string key, std::string value) {
    tags.insert(Tag::axis_value(axis, std::move(key), std::move(value)));
}

template <class N>
void put_number(TagSet& tags, TagAxis axis, std::string key, N n) {
    if (n != 0) put(tags, axis, std::move(key), std::to_string(n));
}

}  // namespace

std::string_view gpu_vendor_name(GpuVendor vendor) noexcept { return kVendorNames[static_cast<size_t>(vendor)]; }

GpuVendor parse_gpu_vendor(std::string_view text) noexcept {
    const std::string lower = ascii_lower(text);
    for (size_t i = 1; i < kVendorNames.size(); ++i) {
        if (lower == kVendorNames[i]) return static_cast<GpuVendor>(i);
    }
    return GpuVendor::Unknown;
}

std::string_view modality_name(Modality modality) noexcept { return kModalityNames[static_cast<size_t>(modality)]; }

std::optional<Modality> parse_modality(std::string_view text) noexcept {
    if (text.empty()) return std::nullopt;
    const std::string lower = ascii_lower(text);
    for (size_t i = 0; i < kModalityNames.size(); ++i) {
        if (lower == kModalityNames[i]) return static_cast<Modality>(i);
    }
    if (lower == "tool-use" || lower == "tooluse") return Modality::ToolUse;
    return std::nullopt;
}

std::string invalid_modality_text(std::string_view name) {
    return "Invalid modality: " + ascii_lower(name) +
           ". Use one of: text, image, audio, video, code, embedding, tool-use";
}

CapabilitySet& CapabilitySet::encode_hardware_tags(const HardwareCapabilities& hw) {
    std::erase_if(tags, [](const Tag& t) {
        return t.is_axis() && t.axis() == TagAxis::Hardware && !t.key().starts_with("limits.");
    });
    constexpr TagAxis H = TagAxis::Hardware;
    put_number(tags, H, "cpu_cores", hw.cpu_cores);
    put_number(tags, H, "cpu_threads", hw.cpu_threads);
    put_number(tags, H, "memory_gb", hw.memory_gb);
    if (hw.gpu) {
        const GpuInfo& g = *hw.gpu;
        tags.insert(Tag::axis_key(H, "gpu"));
        if (g.vendor != GpuVendor::Unknown) put(tags, H, "gpu.vendor", std::string(gpu_vendor_name(g.vendor)));
        if (!g.model.empty()) put(tags, H, "gpu.model", g.model);
        put_number(tags, H, "gpu.vram_gb", g.vram_gb);
        put_number(tags, H, "gpu.compute_units", g.compute_units);
        put_number(tags, H, "gpu.tensor_cores", g.tensor_cores);
        put_number(tags, H, "gpu.fp16_tflops_x10", g.fp16_tflops_x10);
    }
    put_number(tags, H, "storage_gb", hw.storage_gb);
    put_number(tags, H, "network_gbps", hw.network_gbps);
    return *this;
}

CapabilitySet& CapabilitySet::encode_limits_tags(const ResourceLimits& l) {
    std::erase_if(tags, [](const Tag& t) { return axis_key_starts(t, TagAxis::Hardware, "limits."); });
    constexpr TagAxis H = TagAxis::Hardware;
    put_number(tags, H, "limits.max_concurrent_requests", l.max_concurrent_requests);
    put_number(tags, H, "limits.max_tokens_per_request", l.max_tokens_per_request);
    put_number(tags, H, "limits.rate_limit_rpm", l.rate_limit_rpm);
    put_number(tags, H, "limits.max_batch_size", l.max_batch_size);
    put_number(tags, H, "limits.max_input_bytes", l.max_input_bytes);
    put_number(tags, H, "limits.max_output_bytes", l.max_output_bytes);
    return *this;
}

CapabilitySet& CapabilitySet::encode_software_tags(const SoftwareCapabilities& sw) {
    std::erase_if(tags, [](const Tag& t) {
        return t.is_axis() && t.axis() == TagAxis::Software && !t.key().starts_with("model.") &&
               !t.key().starts_with("tool.");
    });
    constexpr TagAxis S = TagAxis::Software;
    if (!sw.os.empty()) put(tags, S, "os", sw.os);
    if (!sw.os_version.empty()) put(tags, S, "os_version", sw.os_version);
    // A name that would change the key's shape ('.', ':', '=') or is empty writes nothing.
    auto pairs = [&](std::string_view family, const std::vector<NameVersion>& list) {
        for (const auto& [name, version] : list) {
            if (name.empty() || name.find_first_of(".:=") != std::string::npos) continue;
            put(tags, S, std::string(family) + "." + name, version);
        }
    };
    pairs("runtime", sw.runtimes);
    pairs("framework", sw.frameworks);
    pairs("driver", sw.drivers);
    if (sw.cuda_version) put(tags, S, "cuda_version", *sw.cuda_version);
    return *this;
}

CapabilitySet& CapabilitySet::add_model(const ModelCapability& model) {
    std::vector<ModelCapability> models;
    {
        TagView view(*this);
        models = view.models();
    }
    models.push_back(model);
    // A model with every field empty, zero or false writes no tag; dropping it before numbering keeps
    // the indexes dense (a set holding only an unknown model field gets the new model at index 0).
    std::erase(models, ModelCapability{});
    std::erase_if(tags, [](const Tag& t) { return axis_key_starts(t, TagAxis::Software, "model."); });
    constexpr TagAxis S = TagAxis::Software;
    for (size_t i = 0; i < models.size(); ++i) {
        const ModelCapability& m = models[i];
        const std::string p = "model." + std::to_string(i) + ".";
        if (!m.model_id.empty()) put(tags, S, p + "id", m.model_id);
        if (!m.family.empty()) put(tags, S, p + "family", m.family);
        put_number(tags, S, p + "parameters_b_x10", m.parameters_b_x10);
        put_number(tags, S, p + "context_length", m.context_length);
        if (m.quantization) put(tags, S, p + "quantization", *m.quantization);
        if (!m.modalities.empty()) {
            std::string names;
            for (size_t k = 0; k < m.modalities.size(); ++k) {
                if (k) names += ',';
                names += modality_name(m.modalities[k]);
            }
            put(tags, S, p + "modalities", std::move(names));
        }
        put_number(tags, S, p + "tokens_per_sec", m.tokens_per_sec);
        if (m.loaded) put(tags, S, p + "loaded", "true");
    }
    return *this;
}

CapabilitySet& CapabilitySet::add_tag(Tag tag) {
    tags.insert(std::move(tag));
    return *this;
}

bool CapabilitySet::contains(std::string_view text) const {
    auto t = Tag::parse(text);
    return t && tags.contains(*t);
}

}  // namespace qel::zere::capability
