#include "ffi/capability_json.hpp"

#include <nlohmann/json.hpp>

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

nlohmann::json record_as_object(const json_record::Record& rec) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& field : rec.spec()->fields)
        if (const auto* v = rec.get(field.name)) out[std::string(field.name)] = nlohmann::json::parse(v->dump());
    return out;
}

Result<zere::capability::CapabilityFilter, std::string> capability_filter_into(const json_record::Record& rec) {
    // The record reader has checked the shape (and accepts the array form); the filter's rules are
    // the capability library's own reader's, the one the Python face calls too.
    auto f = zere::capability::capability_filter_from_input(record_as_object(rec));
    if (!f) return std::unexpected(f.error().to_string());
    return std::move(*f);
}

}  // namespace qel::ffi
