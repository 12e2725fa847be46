#include "ffi/capability_json.hpp"

namespace qel::ffi {

namespace {

using json_record::Field;
using json_record::Kind;

constexpr Field kFilterFields[] = {
    {"require_tags", Kind::Array, false, true, UINT64_MAX, Kind::String},
    {"require_models", Kind::Array, false, true, UINT64_MAX, Kind::String},
    {"require_tools", Kind::Array, false, true, UINT64_MAX, Kind::String},
    {"min_memory_gb", Kind::Unsigned, false, false, UINT32_MAX},
    {"require_gpu", Kind::Bool},
    {"gpu_vendor", Kind::String},
    {"min_vram_gb", Kind::Unsigned, false, false, UINT32_MAX},
    {"min_context_length", Kind::Unsigned, false, false, UINT32_MAX},
    {"require_modalities", Kind::Array, false, true, UINT64_MAX, Kind::String},
};

}  // namespace

const json_record::RecordSpec kCapabilityFilterSpec{"CapabilityFilterJson", kFilterFields, 9};

Result<zere::capability::CapabilityFilter, std::string> capability_filter_into(const json_record::Record& rec) {
    zere::capability::CapabilityFilter f;
    if (const auto* v = rec.get("require_tags")) f.require_tags = json_record::strings_of(*v);
    if (const auto* v = rec.get("require_models")) f.require_models = json_record::strings_of(*v);
    if (const auto* v = rec.get("require_tools")) f.require_tools = json_record::strings_of(*v);
    if (auto n = rec.unsigned_int("min_memory_gb")) f.min_memory_gb = static_cast<uint32_t>(*n);
    if (rec.boolean("require_gpu").value_or(false)) f.require_gpu = true;
    if (auto vendor = rec.string("gpu_vendor")) {
        f.gpu_vendor = zere::capability::parse_gpu_vendor(*vendor);
        f.require_gpu = true;
    }
    if (auto n = rec.unsigned_int("min_vram_gb")) {
        f.min_vram_gb = static_cast<uint32_t>(*n);
        f.require_gpu = true;
    }
    if (auto n = rec.unsigned_int("min_context_length")) f.min_context_length = static_cast<uint32_t>(*n);
    if (const auto* v = rec.get("require_modalities")) {
        for (const auto& name : json_record::strings_of(*v)) {
            auto m = zere::capability::parse_modality(name);
            if (!m) return std::unexpected(name);
            f.require_modalities.push_back(*m);
        }
    }
    return f;
}

}  // namespace qel::ffi
