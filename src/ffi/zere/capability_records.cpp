#include "ffi/zere/capability_records.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include <nlohmann/json.hpp>

#include "ffi/capability_json.hpp"
#include "zere/capability/input.hpp"

namespace qel::ffi {

namespace {

using json_record::Field;
using json_record::Json;
using json_record::Kind;
using json_record::Record;
using json_record::RecordSpec;
namespace capr = qel::zere::capability;

// Fields read as 32-bit unsigned integers, optional (null as absent) unless marked.
constexpr Field rec_u32(std::string_view name, bool null_refused = false) {
    return Field{name, Kind::Unsigned, false, null_refused, UINT32_MAX};
}
constexpr Field rec_text(std::string_view name, bool null_refused = false) {
    return Field{name, Kind::String, false, null_refused};
}
constexpr Field rec_texts(std::string_view name) {
    return Field{name, Kind::Array, false, true, UINT64_MAX, Kind::String};
}

constexpr Field kGpuFields[] = {
    rec_text("vendor"),       rec_text("model", true), rec_u32("vram_gb", true),
    rec_u32("compute_units"), rec_u32("tensor_cores"), rec_u32("fp16_tflops_x10"),
};
constexpr RecordSpec kGpuSpec{"GpuJson", kGpuFields, 0};

constexpr Field kAcceleratorFields[] = {rec_text("kind", true), rec_text("model", true), rec_u32("memory_gb"),
                                        rec_u32("tops_x10")};
constexpr RecordSpec kAcceleratorSpec{"AcceleratorJson", kAcceleratorFields, 0};

constexpr Field kHardwareFields[] = {
    rec_u32("cpu_cores"),
    rec_u32("cpu_threads"),
    rec_u32("memory_gb"),
    {"gpu", Kind::Object, false, false, UINT64_MAX, Kind::String, &kGpuSpec},
    {"additional_gpus", Kind::Array, false, true, UINT64_MAX, Kind::Object, &kGpuSpec},
    {"storage_gb", Kind::Unsigned, false, false, UINT64_MAX},
    rec_u32("network_gbps"),
    {"accelerators", Kind::Array, false, true, UINT64_MAX, Kind::Object, &kAcceleratorSpec},
};
constexpr RecordSpec kHardwareSpec{"HardwareJson", kHardwareFields, 0};

// Name/version lists: arrays of arrays of texts.
constexpr Field rec_pairs(std::string_view name) {
    return Field{name, Kind::Array, false, true, UINT64_MAX, Kind::Array};
}

constexpr Field kSoftwareFields[] = {
    rec_text("os"),          rec_text("os_version"),   rec_pairs("runtimes"),
    rec_pairs("frameworks"), rec_text("cuda_version"), rec_pairs("drivers"),
};
constexpr RecordSpec kSoftwareSpec{"SoftwareJson", kSoftwareFields, 0};

constexpr Field kModelFields[] = {
    rec_text("model_id", true), rec_text("family", true), rec_u32("parameters_b_x10"), rec_u32("context_length"),
    rec_text("quantization"),   rec_texts("modalities"),  rec_u32("tokens_per_sec"),   {"loaded", Kind::Bool},
};
constexpr RecordSpec kModelSpec{"ModelJson", kModelFields, 0};

constexpr Field kToolFields[] = {
    rec_text("tool_id", true), rec_text("name", true), rec_text("version"),          rec_text("input_schema"),
    rec_text("output_schema"), rec_texts("requires"),  rec_u32("estimated_time_ms"), {"stateless", Kind::Bool},
};
constexpr RecordSpec kToolSpec{"ToolJson", kToolFields, 0};

constexpr Field kLimitsFields[] = {
    rec_u32("max_concurrent_requests"), rec_u32("max_tokens_per_request"), rec_u32("rate_limit_rpm"),
    rec_u32("max_batch_size"),          rec_u32("max_input_bytes"),        rec_u32("max_output_bytes"),
};
constexpr RecordSpec kLimitsSpec{"LimitsJson", kLimitsFields, 0};

constexpr Field kSetFields[] = {
    {"hardware", Kind::Object, false, false, UINT64_MAX, Kind::String, &kHardwareSpec},
    {"software", Kind::Object, false, false, UINT64_MAX, Kind::String, &kSoftwareSpec},
    {"models", Kind::Array, false, true, UINT64_MAX, Kind::Object, &kModelSpec},
    {"tools", Kind::Array, false, true, UINT64_MAX, Kind::Object, &kToolSpec},
    rec_texts("tags"),
    {"limits", Kind::Object, false, false, UINT64_MAX, Kind::String, &kLimitsSpec},
};

constexpr Field kRequirementFields[] = {
    {"filter", Kind::Object, false, true, UINT64_MAX, Kind::String, &kCapabilityFilterSpec},
    {"prefer_more_memory", Kind::Number, false, true},
    {"prefer_more_vram", Kind::Number, false, true},
    {"prefer_faster_inference", Kind::Number, false, true},
    {"prefer_loaded_models", Kind::Number, false, true},
};

constexpr Field kScopeFields[] = {
    {"kind", Kind::String, true, true},
    rec_text("tenant"),
    {"tenants", Kind::Array, false, false, UINT64_MAX, Kind::String},
    rec_text("region"),
    {"regions", Kind::Array, false, false, UINT64_MAX, Kind::String},
};

uint16_t rec_clamp16(uint64_t v) noexcept { return static_cast<uint16_t>(std::min<uint64_t>(v, UINT16_MAX)); }
uint32_t rec_u32_of(const Record& r, std::string_view f) {
    return static_cast<uint32_t>(r.unsigned_int(f).value_or(0));
}

capr::GpuInfo gpu_of(const Record& g) {
    capr::GpuInfo gpu;
    if (auto v = g.string("vendor")) gpu.vendor = capr::parse_gpu_vendor(*v);
    gpu.model = g.string("model").value_or("");
    gpu.vram_gb = rec_u32_of(g, "vram_gb");
    gpu.compute_units = rec_clamp16(g.unsigned_int("compute_units").value_or(0));
    gpu.tensor_cores = rec_clamp16(g.unsigned_int("tensor_cores").value_or(0));
    gpu.fp16_tflops_x10 = rec_u32_of(g, "fp16_tflops_x10");
    return gpu;
}

capr::HardwareCapabilities hardware_of(const Record& h) {
    capr::HardwareCapabilities hw;
    if (auto cores = h.unsigned_int("cpu_cores")) {
        hw.cpu_cores = rec_clamp16(*cores);
        auto threads = h.unsigned_int("cpu_threads");
        hw.cpu_threads = threads ? rec_clamp16(*threads) : hw.cpu_cores;
    }
    hw.memory_gb = rec_u32_of(h, "memory_gb");
    if (auto g = h.record("gpu")) hw.gpu = gpu_of(*g);
    // Additional GPUs and accelerators were type-checked while reading; nothing announced uses them.
    hw.storage_gb = h.unsigned_int("storage_gb").value_or(0);
    hw.network_gbps = rec_u32_of(h, "network_gbps");
    return hw;
}

// The (first, second) pairs of a name/version list; shorter entries are dropped, later texts ignored.
std::vector<capr::NameVersion> rec_pairs_of(const Json* list) {
    std::vector<capr::NameVersion> out;
    if (list == nullptr) return out;
    for (const auto& entry : *list) {
        if (entry.size() < 2) continue;
        out.emplace_back(entry[0].get<std::string>(), entry[1].get<std::string>());
    }
    return out;
}

capr::SoftwareCapabilities software_of(const Record& s) {
    capr::SoftwareCapabilities sw;
    sw.os = s.string("os").value_or("");
    sw.os_version = s.string("os_version").value_or("");
    sw.runtimes = rec_pairs_of(s.get("runtimes"));
    sw.frameworks = rec_pairs_of(s.get("frameworks"));
    sw.cuda_version = s.string("cuda_version");
    sw.drivers = rec_pairs_of(s.get("drivers"));
    return sw;
}

// The capability library's model reader, the one the Python face calls too: the record reader has
// checked the shape.
Result<capr::ModelCapability, std::string> model_of(const Record& m) {
    auto model = capr::model_from_input(record_as_object(m));
    if (!model) return std::unexpected(model.error().to_string());
    return std::move(*model);
}

capr::ToolCapability tool_of(const Record& t) {
    capr::ToolCapability tool;
    tool.tool_id = t.string("tool_id").value_or("");
    tool.name = t.string("name").value_or("");
    tool.version = t.string("version").value_or("1.0.0");
    tool.input_schema = t.string("input_schema");
    tool.output_schema = t.string("output_schema");
    if (const Json* list = t.get("requires")) tool.requires_ = json_record::strings_of(*list);
    tool.estimated_time_ms = rec_u32_of(t, "estimated_time_ms");
    tool.stateless = t.boolean("stateless").value_or(true);
    return tool;
}

capr::ResourceLimits limits_of(const Record& l) {
    capr::ResourceLimits limits;
    limits.max_concurrent_requests = rec_u32_of(l, "max_concurrent_requests");
    limits.max_tokens_per_request = rec_u32_of(l, "max_tokens_per_request");
    limits.rate_limit_rpm = rec_u32_of(l, "rate_limit_rpm");
    limits.max_batch_size = rec_u32_of(l, "max_batch_size");
    limits.max_input_bytes = rec_u32_of(l, "max_input_bytes");
    limits.max_output_bytes = rec_u32_of(l, "max_output_bytes");
    return limits;
}

// Each element of an array of nested records, read again (already checked with the outer record).
std::vector<Record> rec_records_of(const Json* list, const RecordSpec& spec) {
    std::vector<Record> out;
    if (list == nullptr) return out;
    for (const auto& e : *list) {
        auto r = json_record::read(e, spec);
        if (r) out.push_back(std::move(*r));
    }
    return out;
}

// A free tag: a tenant or region scope prefix with nothing after it is dropped, like any text the
// tag grammar refuses; every other text is inserted as the tag it parses to (once).
void add_free_tag(capr::CapabilitySet& set, const std::string& t) {
    for (auto prefix : {capr::kTenantTagPrefix, capr::kRegionTagPrefix})
        if (t.size() == prefix.size() && t == prefix) return;
    if (auto tag = capr::Tag::parse(t)) set.add_tag(std::move(*tag));
}

float rec_weight(const Record& r, std::string_view f) {
    const Json* v = r.get(f);
    return v == nullptr ? 0.0f : static_cast<float>(v->get<double>());
}

}  // namespace

const RecordSpec kCapabilitySetSpec{"CapabilitySetJson", kSetFields, 0};
const RecordSpec kCapabilityRequirementSpec{"CapabilityRequirementJson", kRequirementFields, 5};
const RecordSpec kScopeFilterSpec{"ScopeFilterJson", kScopeFields, 5};

Result<capr::CapabilitySet, std::string> capability_set_into(const Record& rec) {
    capr::CapabilitySet set;
    if (auto h = rec.record("hardware")) set.encode_hardware_tags(hardware_of(*h));
    if (auto s = rec.record("software")) set.encode_software_tags(software_of(*s));
    for (const auto& m : rec_records_of(rec.get("models"), kModelSpec)) {
        auto model = model_of(m);
        if (!model) return std::unexpected(std::move(model.error()));
        set.encode_model_tags(*model);
    }
    for (const auto& t : rec_records_of(rec.get("tools"), kToolSpec)) set.add_tool(tool_of(t));
    if (const Json* tags = rec.get("tags"))
        for (const auto& t : json_record::strings_of(*tags)) add_free_tag(set, t);
    if (auto l = rec.record("limits")) set.encode_limits_tags(limits_of(*l));
    return set;
}

Result<capr::CapabilityRequirement, std::string> capability_requirement_into(const Record& rec) {
    capr::CapabilityFilter filter;
    if (auto f = rec.record("filter")) {
        auto converted = capability_filter_into(*f);
        if (!converted) return std::unexpected(std::move(converted.error()));
        filter = std::move(*converted);
    }
    return capr::CapabilityRequirement::make(
        std::move(filter), rec_weight(rec, "prefer_more_memory"), rec_weight(rec, "prefer_more_vram"),
        rec_weight(rec, "prefer_faster_inference"), rec_weight(rec, "prefer_loaded_models"));
}

std::optional<capr::ScopeFilter> scope_filter_into(const Record& rec) {
    const std::string kind = rec.string("kind").value_or("");
    auto non_empty = [](const Json* list) {
        std::vector<std::string> out;
        if (list == nullptr) return out;
        for (auto& s : json_record::strings_of(*list))
            if (!s.empty()) out.push_back(std::move(s));
        return out;
    };
    if (kind == "any") return capr::ScopeFilter::any();
    if (kind == "global_only" || kind == "globalOnly") return capr::ScopeFilter::global_only();
    if (kind == "same_subnet" || kind == "sameSubnet") return capr::ScopeFilter::same_subnet();
    if (kind == "tenant" || kind == "region") {
        auto name = rec.string(kind);
        if (!name || name->empty()) return std::nullopt;
        return kind == "tenant" ? capr::ScopeFilter::tenant(std::move(*name))
                                : capr::ScopeFilter::region(std::move(*name));
    }
    if (kind == "tenants" || kind == "regions") {
        auto names = non_empty(rec.get(kind));
        if (names.empty()) return std::nullopt;
        return kind == "tenants" ? capr::ScopeFilter::tenants(names) : capr::ScopeFilter::regions(names);
    }
    return std::nullopt;
}

}  // namespace qel::ffi
