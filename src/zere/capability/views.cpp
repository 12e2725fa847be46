#include "zere/capability/views.hpp"

#include <algorithm>
#include <limits>
#include <map>

#include "base/text.hpp"

namespace qel::zere::capability {

std::optional<uint64_t> parse_tag_number(std::string_view text, uint64_t max) noexcept {
    return parse_decimal_u64(text, DecimalForm::PlusAllowed, max);
}

const std::vector<Tag>& TagView::sorted_tags() {
    if (!sorted_) {
        sorted_.emplace(set_.tags.begin(), set_.tags.end());
        std::sort(sorted_->begin(), sorted_->end());
    }
    return *sorted_;
}

namespace {

template <class T>
T number_or_zero(std::string_view value) {
    return static_cast<T>(parse_tag_number(value, std::numeric_limits<T>::max()).value_or(0));
}

// Vendor names as the encoder writes them; any other text (other cases too) is unknown.
GpuVendor exact_vendor(std::string_view v) {
    for (uint8_t i = 1; i <= 5; ++i) {
        if (v == gpu_vendor_name(static_cast<GpuVendor>(i))) return static_cast<GpuVendor>(i);
    }
    return GpuVendor::Unknown;
}

// Modality names in model tags: exact, and unknown names read as text.
Modality exact_modality(std::string_view v) {
    for (uint8_t i = 0; i <= 6; ++i) {
        if (v == modality_name(static_cast<Modality>(i))) return static_cast<Modality>(i);
    }
    return Modality::Text;
}

struct PartialModel {
    std::optional<std::string> model_id, family, quantization;
    std::optional<uint32_t> parameters_b_x10, context_length, tokens_per_sec;
    std::optional<std::vector<Modality>> modalities;
    std::optional<bool> loaded;
};

}  // namespace

const HardwareCapabilities& TagView::hardware() {
    if (hardware_) return *hardware_;
    HardwareCapabilities hw;
    for (const Tag& t : sorted_tags()) {
        if (!t.is_axis() || t.axis() != TagAxis::Hardware) continue;
        const std::string_view key = t.key();
        const std::string_view value = t.value();
        if (key == "gpu") {
            if (!hw.gpu) hw.gpu.emplace();
        } else if (key == "cpu_cores") {
            hw.cpu_cores = number_or_zero<uint16_t>(value);
        } else if (key == "cpu_threads") {
            hw.cpu_threads = number_or_zero<uint16_t>(value);
        } else if (key == "memory_gb") {
            hw.memory_gb = number_or_zero<uint32_t>(value);
        } else if (key == "storage_gb") {
            hw.storage_gb = number_or_zero<uint64_t>(value);
        } else if (key == "network_gbps") {
            hw.network_gbps = number_or_zero<uint32_t>(value);
        } else if (key.starts_with("gpu.")) {
            if (!hw.gpu) hw.gpu.emplace();
            GpuInfo& g = *hw.gpu;
            const std::string_view field = key.substr(4);
            if (field == "model")
                g.model = value;
            else if (field == "vendor")
                g.vendor = exact_vendor(value);
            else if (field == "vram_gb")
                g.vram_gb = number_or_zero<uint32_t>(value);
            else if (field == "compute_units")
                g.compute_units = number_or_zero<uint16_t>(value);
            else if (field == "tensor_cores")
                g.tensor_cores = number_or_zero<uint16_t>(value);
            else if (field == "fp16_tflops_x10")
                g.fp16_tflops_x10 = number_or_zero<uint32_t>(value);
        }
    }
    hardware_ = std::move(hw);
    return *hardware_;
}

const std::vector<ModelCapability>& TagView::models() {
    if (models_) return *models_;
    std::map<uint32_t, PartialModel> by_index;
    for (const Tag& t : sorted_tags()) {
        if (!t.is_axis() || t.axis() != TagAxis::Software || !t.key().starts_with("model.")) continue;
        const std::string_view rest = t.key().substr(6);
        const size_t dot = rest.find('.');
        if (dot == std::string_view::npos) continue;
        const auto index = parse_tag_number(rest.substr(0, dot), UINT32_MAX);
        if (!index) continue;
        PartialModel& m = by_index[static_cast<uint32_t>(*index)];
        const std::string_view field = rest.substr(dot + 1);
        const std::string_view value = t.value();
        auto number = [&]() -> std::optional<uint32_t> {
            if (auto n = parse_tag_number(value, UINT32_MAX)) return static_cast<uint32_t>(*n);
            return std::nullopt;
        };
        if (field == "id")
            m.model_id = std::string(value);
        else if (field == "family")
            m.family = std::string(value);
        else if (field == "quantization")
            m.quantization = std::string(value);
        else if (field == "parameters_b_x10")
            m.parameters_b_x10 = number();
        else if (field == "context_length")
            m.context_length = number();
        else if (field == "tokens_per_sec")
            m.tokens_per_sec = number();
        else if (field == "loaded")
            m.loaded = value == "true";
        else if (field == "modalities") {
            std::vector<Modality> list;
            size_t start = 0;
            while (true) {
                const size_t comma = value.find(',', start);
                list.push_back(exact_modality(value.substr(start, comma - start)));
                if (comma == std::string_view::npos) break;
                start = comma + 1;
            }
            m.modalities = std::move(list);
        }
    }
    std::vector<ModelCapability> out;
    out.reserve(by_index.size());
    for (auto& [_, p] : by_index) {
        ModelCapability m;
        m.model_id = std::move(p.model_id).value_or("");
        m.family = std::move(p.family).value_or("");
        m.parameters_b_x10 = p.parameters_b_x10.value_or(0);
        m.context_length = p.context_length.value_or(0);
        m.quantization = std::move(p.quantization);
        m.modalities = std::move(p.modalities).value_or(std::vector<Modality>{});
        m.tokens_per_sec = p.tokens_per_sec.value_or(0);
        m.loaded = p.loaded.value_or(false);
        out.push_back(std::move(m));
    }
    models_ = std::move(out);
    return *models_;
}

const std::vector<ToolCapability>& TagView::tools() {
    if (tools_) return *tools_;
    std::vector<ToolCapability> tools = decode_tools(sorted_tags());
    for (ToolCapability& tool : tools) {
        const std::string base = "tool::" + tool.tool_id;
        if (auto it = set_.metadata.find(base + "::input_schema"); it != set_.metadata.end()) {
            tool.input_schema = it->second;
        }
        if (auto it = set_.metadata.find(base + "::output_schema"); it != set_.metadata.end()) {
            tool.output_schema = it->second;
        }
    }
    tools_ = std::move(tools);
    return *tools_;
}

uint8_t memory_class_of(uint32_t memory_gb) noexcept {
    if (memory_gb <= 1) return 0;
    if (memory_gb <= 4) return 1;
    if (memory_gb <= 8) return 2;
    if (memory_gb <= 16) return 3;
    if (memory_gb <= 32) return 4;
    if (memory_gb <= 64) return 5;
    if (memory_gb <= 128) return 6;
    return 7;
}

CapabilityClass capability_class_of(const CapabilitySet& set) {
    TagView view(set);
    CapabilityClass c;
    c.model_count = static_cast<uint8_t>(view.models().size());
    c.memory_class = memory_class_of(view.hardware().memory_gb);
    c.has_gpu = view.hardware().gpu ? 1 : 0;
    return c;
}

uint64_t capability_fingerprint(const CapabilitySet& set) {
    TagView view(set);
    const HardwareCapabilities& hw = view.hardware();
    const uint64_t words[] = {hw.memory_gb,        hw.gpu ? 1u : 0u,     hw.accelerators.size(),
                              view.tools().size(), view.models().size(), set.tags.size()};
    uint64_t h = 0xcbf29ce484222325ULL;
    for (uint64_t w : words) h = (h ^ w) * 0x100000001b3ULL;
    return h;
}

}  // namespace qel::zere::capability
