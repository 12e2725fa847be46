#include "zere/capability/input.hpp"

#include <limits>

#include <nlohmann/json.hpp>

namespace qel::zere::capability {

namespace {

using json = nlohmann::json;

const json* member(const json& obj, const char* name) {
    auto it = obj.find(name);
    return it == obj.end() ? nullptr : &*it;
}

template <class T>
Result<T, TextError> number(const json& obj, const char* name) {
    const json* v = member(obj, name);
    if (!v || v->is_null()) return T{0};
    if (!v->is_number_unsigned() || v->get<uint64_t>() > std::numeric_limits<T>::max()) {
        return text_error(std::string(name) + ": expected an unsigned integer of its field's width");
    }
    return static_cast<T>(v->get<uint64_t>());
}

Result<std::string, TextError> text(const json& obj, const char* name) {
    const json* v = member(obj, name);
    if (!v || v->is_null()) return std::string();
    if (!v->is_string()) return text_error(std::string(name) + ": expected a string");
    return v->get<std::string>();
}

Result<std::optional<std::string>, TextError> opt_text(const json& obj, const char* name) {
    const json* v = member(obj, name);
    if (!v || v->is_null()) return std::optional<std::string>();
    if (!v->is_string()) return text_error(std::string(name) + ": expected a string");
    return std::optional<std::string>(v->get<std::string>());
}

Result<std::vector<std::string>, TextError> texts(const json& obj, const char* name) {
    const json* v = member(obj, name);
    std::vector<std::string> out;
    if (!v || v->is_null()) return out;
    if (!v->is_array()) return text_error(std::string(name) + ": expected an array");
    for (const auto& e : *v) {
        if (!e.is_string()) return text_error(std::string(name) + ": expected an array of strings");
        out.push_back(e.get<std::string>());
    }
    return out;
}

Result<bool, TextError> flag(const json& obj, const char* name, bool dflt) {
    const json* v = member(obj, name);
    if (!v || v->is_null()) return dflt;
    if (!v->is_boolean()) return text_error(std::string(name) + ": expected a boolean");
    return v->get<bool>();
}

#define QEL_TRY(var, expr)                                 \
    auto var##_r = (expr);                                 \
    if (!var##_r) return std::unexpected(var##_r.error()); \
    auto var = std::move(*var##_r)  // NOLINT(bugprone-macro-parentheses): `var` names a declaration

Result<GpuInfo, TextError> gpu_from(const json& g) {
    if (!g.is_object()) return text_error("gpu: expected an object");
    GpuInfo out;
    QEL_TRY(vendor, text(g, "vendor"));
    out.vendor = parse_gpu_vendor(vendor);
    QEL_TRY(model, text(g, "model"));
    out.model = std::move(model);
    QEL_TRY(vram, number<uint32_t>(g, "vram_gb"));
    QEL_TRY(cu, number<uint16_t>(g, "compute_units"));
    QEL_TRY(tc, number<uint16_t>(g, "tensor_cores"));
    QEL_TRY(fp, number<uint32_t>(g, "fp16_tflops_x10"));
    out.vram_gb = vram;
    out.compute_units = cu;
    out.tensor_cores = tc;
    out.fp16_tflops_x10 = fp;
    return out;
}

Result<HardwareCapabilities, TextError> hardware_from(const json& h) {
    if (!h.is_object()) return text_error("hardware: expected an object");
    HardwareCapabilities hw;
    QEL_TRY(cores, number<uint16_t>(h, "cpu_cores"));
    QEL_TRY(threads, number<uint16_t>(h, "cpu_threads"));
    QEL_TRY(mem, number<uint32_t>(h, "memory_gb"));
    QEL_TRY(storage, number<uint64_t>(h, "storage_gb"));
    QEL_TRY(net, number<uint32_t>(h, "network_gbps"));
    hw.cpu_cores = cores;
    hw.cpu_threads = threads;
    hw.memory_gb = mem;
    hw.storage_gb = storage;
    hw.network_gbps = net;
    if (const json* g = member(h, "gpu"); g && !g->is_null()) {
        QEL_TRY(gpu, gpu_from(*g));
        hw.gpu = std::move(gpu);
    }
    if (const json* list = member(h, "additional_gpus"); list && !list->is_null()) {
        if (!list->is_array()) return text_error("additional_gpus: expected an array");
        for (const auto& g : *list) {
            QEL_TRY(gpu, gpu_from(g));
            hw.additional_gpus.push_back(std::move(gpu));
        }
    }
    if (const json* list = member(h, "accelerators"); list && !list->is_null()) {
        if (!list->is_array()) return text_error("accelerators: expected an array");
        for (const auto& a : *list) {
            if (!a.is_object()) return text_error("accelerators: expected an object");
            QEL_TRY(kind, text(a, "kind"));
            QEL_TRY(model, text(a, "model"));
            QEL_TRY(tops, number<uint32_t>(a, "tops_x10"));
            QEL_TRY(amem, number<uint32_t>(a, "memory_gb"));
            hw.accelerators.push_back(AcceleratorInfo{std::move(kind), std::move(model), tops, amem});
        }
    }
    return hw;
}

// Arrays of text arrays: the first two elements make the pair; shorter inner arrays are skipped.
Result<std::vector<NameVersion>, TextError> pairs(const json& obj, const char* name) {
    std::vector<NameVersion> out;
    const json* v = member(obj, name);
    if (!v || v->is_null()) return out;
    if (!v->is_array()) return text_error(std::string(name) + ": expected an array");
    for (const auto& inner : *v) {
        if (!inner.is_array()) return text_error(std::string(name) + ": expected an array of arrays");
        for (const auto& e : inner) {
            if (!e.is_string()) return text_error(std::string(name) + ": expected strings");
        }
        if (inner.size() < 2) continue;
        out.emplace_back(inner[0].get<std::string>(), inner[1].get<std::string>());
    }
    return out;
}

Result<SoftwareCapabilities, TextError> software_from(const json& s) {
    if (!s.is_object()) return text_error("software: expected an object");
    SoftwareCapabilities sw;
    QEL_TRY(os, text(s, "os"));
    QEL_TRY(osv, text(s, "os_version"));
    QEL_TRY(rt, pairs(s, "runtimes"));
    QEL_TRY(fw, pairs(s, "frameworks"));
    QEL_TRY(dr, pairs(s, "drivers"));
    QEL_TRY(cuda, opt_text(s, "cuda_version"));
    sw.os = std::move(os);
    sw.os_version = std::move(osv);
    sw.runtimes = std::move(rt);
    sw.frameworks = std::move(fw);
    sw.drivers = std::move(dr);
    sw.cuda_version = std::move(cuda);
    return sw;
}

Result<ResourceLimits, TextError> limits_from(const json& l) {
    if (!l.is_object()) return text_error("limits: expected an object");
    QEL_TRY(a, number<uint32_t>(l, "max_concurrent_requests"));
    QEL_TRY(b, number<uint32_t>(l, "max_tokens_per_request"));
    QEL_TRY(c, number<uint32_t>(l, "rate_limit_rpm"));
    QEL_TRY(d, number<uint32_t>(l, "max_batch_size"));
    QEL_TRY(e, number<uint32_t>(l, "max_input_bytes"));
    QEL_TRY(f, number<uint32_t>(l, "max_output_bytes"));
    return ResourceLimits{a, b, c, d, e, f};
}

}  // namespace

Result<ModelCapability, TextError> model_from_input(const json& m) {
    if (!m.is_object()) return text_error("models: expected an object");
    ModelCapability out;
    QEL_TRY(id, text(m, "model_id"));
    QEL_TRY(family, text(m, "family"));
    QEL_TRY(params, number<uint32_t>(m, "parameters_b_x10"));
    QEL_TRY(ctx, number<uint32_t>(m, "context_length"));
    QEL_TRY(quant, opt_text(m, "quantization"));
    QEL_TRY(names, texts(m, "modalities"));
    QEL_TRY(tps, number<uint32_t>(m, "tokens_per_sec"));
    QEL_TRY(loaded, flag(m, "loaded", false));
    out.model_id = std::move(id);
    out.family = std::move(family);
    out.parameters_b_x10 = params;
    out.context_length = ctx;
    out.quantization = std::move(quant);
    for (const auto& n : names) {
        auto mod = parse_modality(n);
        if (!mod) return text_error(invalid_modality_text(n));
        out.modalities.push_back(*mod);
    }
    out.tokens_per_sec = tps;
    out.loaded = loaded;
    return out;
}

Result<ToolCapability, TextError> tool_from_input(const json& t) {
    if (!t.is_object()) return text_error("tools: expected an object");
    ToolCapability out;
    QEL_TRY(id, text(t, "tool_id"));
    QEL_TRY(name, text(t, "name"));
    QEL_TRY(version, opt_text(t, "version"));
    QEL_TRY(req, texts(t, "requires"));
    QEL_TRY(in, opt_text(t, "input_schema"));
    QEL_TRY(outs, opt_text(t, "output_schema"));
    QEL_TRY(est, number<uint32_t>(t, "estimated_time_ms"));
    QEL_TRY(stateless, flag(t, "stateless", true));
    out.tool_id = std::move(id);
    out.name = std::move(name);
    if (version) out.version = std::move(*version);
    out.requires_ = std::move(req);
    out.input_schema = std::move(in);
    out.output_schema = std::move(outs);
    out.estimated_time_ms = est;
    out.stateless = stateless;
    return out;
}

Result<CapabilitySet, TextError> capability_set_from_input(const json& doc) {
    if (!doc.is_object()) return text_error("capability set: expected an object");
    // Everything is read and checked first, so a bad document leaves no half-built set.
    std::optional<HardwareCapabilities> hw;
    std::optional<SoftwareCapabilities> sw;
    std::vector<ModelCapability> models;
    std::vector<ToolCapability> tools;
    std::vector<std::string> tags;
    std::optional<ResourceLimits> limits;
    if (const json* v = member(doc, "hardware")) {
        QEL_TRY(h, hardware_from(*v));
        hw = std::move(h);
    }
    if (const json* v = member(doc, "software")) {
        QEL_TRY(s, software_from(*v));
        sw = std::move(s);
    }
    if (const json* v = member(doc, "models")) {
        if (!v->is_array()) return text_error("models: expected an array");
        for (const auto& m : *v) {
            QEL_TRY(model, model_from_input(m));
            models.push_back(std::move(model));
        }
    }
    if (const json* v = member(doc, "tools")) {
        if (!v->is_array()) return text_error("tools: expected an array");
        for (const auto& t : *v) {
            QEL_TRY(tool, tool_from_input(t));
            tools.push_back(std::move(tool));
        }
    }
    if (member(doc, "tags")) {
        QEL_TRY(list, texts(doc, "tags"));
        tags = std::move(list);
    }
    if (const json* v = member(doc, "limits")) {
        QEL_TRY(l, limits_from(*v));
        limits = l;
    }

    CapabilitySet set;
    if (hw) set.encode_hardware_tags(*hw);
    if (sw) set.encode_software_tags(*sw);
    for (const auto& m : models) set.add_model(m);
    for (const auto& t : tools) set.add_tool(t);
    for (const auto& text : tags) {
        if (auto t = Tag::parse(text)) set.tags.insert(std::move(*t));  // only the empty text fails
    }
    if (limits) set.encode_limits_tags(*limits);
    return set;
}

}  // namespace qel::zere::capability

#undef QEL_TRY
