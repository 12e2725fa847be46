#include "zere/capability/filter.hpp"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "zere/capability/views.hpp"

namespace qel::zere::capability {

namespace {

// A Software-axis key/value tag "{prefix}{segment}.{field}={id}" (either separator) whose segment
// holds no '.': the index segment is not required to be a number.
bool offers(const TagSet& tags, std::string_view prefix, std::string_view field, std::string_view id) {
    for (const Tag& t : tags) {
        if (t.kind() != Tag::Kind::AxisKeyValue || t.axis() != TagAxis::Software || t.value() != id) continue;
        std::string_view key = t.key();
        if (!key.starts_with(prefix)) continue;
        key.remove_prefix(prefix.size());
        const size_t dot = key.find('.');
        if (dot == std::string_view::npos || key.substr(dot + 1) != field) continue;
        return true;
    }
    return false;
}

bool offers_any(const TagSet& tags, const std::vector<std::string>& ids, std::string_view prefix,
                std::string_view field) {
    if (ids.empty()) return true;
    return std::any_of(ids.begin(), ids.end(), [&](const std::string& id) { return offers(tags, prefix, field, id); });
}

// The value the hardware view gives a Hardware-axis key: the view walks the tags in tag order and the
// last tag of that key wins, so this is the greatest such tag; a missing or unreadable value is 0.
uint32_t hardware_number(const TagSet& tags, std::string_view key) {
    const Tag* last = nullptr;
    for (const Tag& t : tags) {
        if (!t.is_axis() || t.axis() != TagAxis::Hardware || t.key() != key) continue;
        if (last == nullptr || *last < t) last = &t;
    }
    if (last == nullptr) return 0;
    return static_cast<uint32_t>(parse_tag_number(last->value(), std::numeric_limits<uint32_t>::max()).value_or(0));
}

bool check(const CapabilityFilter& f, const TagSet& tags, const CapabilitySet* set) {
    for (const std::string& text : f.require_tags) {
        auto tag = Tag::parse(text);
        if (!tag || !tags.contains(*tag)) return false;
    }
    if (!offers_any(tags, f.require_models, "model.", "id")) return false;
    if (!offers_any(tags, f.require_tools, "tool.", "tool_id")) return false;
    if (f.min_memory_gb && hardware_number(tags, "memory_gb") < *f.min_memory_gb) return false;
    if (f.require_gpu && !tags.contains(Tag::axis_key(TagAxis::Hardware, "gpu"))) return false;
    if (f.gpu_vendor &&
        !tags.contains(Tag::axis_value(TagAxis::Hardware, "gpu.vendor", std::string(gpu_vendor_name(*f.gpu_vendor)))))
        return false;
    if (f.min_vram_gb) {
        // The primary GPU's VRAM plus that of the additional GPUs; no tag carries additional GPUs, so
        // over tags this is the primary GPU's VRAM as the hardware view reads it.
        if (hardware_number(tags, "gpu.vram_gb") < *f.min_vram_gb) return false;
    }
    if (f.min_context_length || !f.require_modalities.empty()) {
        std::optional<CapabilitySet> copy;
        if (set == nullptr) {
            copy.emplace();
            copy->tags = tags;
            set = &*copy;
        }
        TagView view(*set);
        const auto& models = view.models();
        if (models.empty()) return false;
        if (f.min_context_length && std::none_of(models.begin(), models.end(), [&](const ModelCapability& m) {
                return m.context_length >= *f.min_context_length;
            }))
            return false;
        for (Modality want : f.require_modalities) {
            const bool found = std::any_of(models.begin(), models.end(), [&](const ModelCapability& m) {
                return std::find(m.modalities.begin(), m.modalities.end(), want) != m.modalities.end();
            });
            if (!found) return false;
        }
    }
    return true;
}

}  // namespace

bool CapabilityFilter::is_empty() const noexcept {
    return require_tags.empty() && require_models.empty() && require_tools.empty() && !min_memory_gb && !require_gpu &&
           !gpu_vendor && !min_vram_gb && !min_context_length && require_modalities.empty();
}

bool CapabilityFilter::matches_tags(const TagSet& tags) const { return check(*this, tags, nullptr); }

bool CapabilityFilter::matches(const CapabilitySet& set) const { return check(*this, set.tags, &set); }

TagClauses CapabilityFilter::to_tag_clauses() const {
    TagClauses out;
    out.required = require_tags;
    auto group = [&](const std::vector<std::string>& ids, std::string_view prefix) {
        if (ids.empty()) return;
        std::vector<std::string> keys;
        keys.reserve(ids.size());
        for (const std::string& id : ids) keys.push_back(std::string(prefix) + id);
        out.any_of.push_back(std::move(keys));
    };
    group(require_models, "model:");
    group(require_tools, "tool:");
    if (require_gpu) out.required.emplace_back("gpu:present");
    if (gpu_vendor) out.required.push_back("gpu:vendor:" + std::string(gpu_vendor_name(*gpu_vendor)));
    return out;
}

Result<CapabilityFilter, TextError> capability_filter_from_input(const nlohmann::json& doc) {
    if (!doc.is_object()) return text_error("filter: expected an object");
    CapabilityFilter f;
    auto present = [&](const char* name) -> const nlohmann::json* {
        auto it = doc.find(name);
        return it == doc.end() || it->is_null() ? nullptr : &*it;
    };
    auto texts = [&](const char* name, std::vector<std::string>& out) -> Result<void, TextError> {
        const nlohmann::json* v = present(name);
        if (v == nullptr) return {};
        if (!v->is_array()) return text_error(std::string(name) + ": expected an array of strings");
        for (const auto& e : *v) {
            if (!e.is_string()) return text_error(std::string(name) + ": expected an array of strings");
            out.push_back(e.get<std::string>());
        }
        return {};
    };
    auto number = [&](const char* name, std::optional<uint32_t>& out) -> Result<void, TextError> {
        const nlohmann::json* v = present(name);
        if (v == nullptr) return {};
        if (!v->is_number_unsigned() || v->get<uint64_t>() > std::numeric_limits<uint32_t>::max())
            return text_error(std::string(name) + ": expected an unsigned 32-bit integer");
        out = static_cast<uint32_t>(v->get<uint64_t>());
        return {};
    };
    for (auto step : {texts("require_tags", f.require_tags), texts("require_models", f.require_models),
                      texts("require_tools", f.require_tools), number("min_memory_gb", f.min_memory_gb),
                      number("min_vram_gb", f.min_vram_gb), number("min_context_length", f.min_context_length)}) {
        if (!step) return std::unexpected(step.error());
    }
    if (const nlohmann::json* v = present("require_gpu")) {
        if (!v->is_boolean()) return text_error("require_gpu: expected a boolean");
        f.require_gpu = v->get<bool>();
    }
    if (const nlohmann::json* v = present("gpu_vendor")) {
        if (!v->is_string()) return text_error("gpu_vendor: expected a string");
        f.gpu_vendor = parse_gpu_vendor(v->get<std::string>());
    }
    std::vector<std::string> names;
    if (auto r = texts("require_modalities", names); !r) return std::unexpected(r.error());
    for (const std::string& n : names) {
        auto m = parse_modality(n);
        if (!m) return text_error(invalid_modality_text(n));
        f.require_modalities.push_back(*m);
    }
    return f;
}

}  // namespace qel::zere::capability
