// The capability dictionaries (capability set, filter, placement requirement, scope) and the
// capability members of QelZere: announce_capabilities, find_nodes, find_nodes_scoped,
// find_best_node, find_best_node_scoped, list_tools and watch_tools with its AsyncToolWatchIter.

#include "mesh/zere_caps.hpp"

#include "mesh/zere_frame.hpp"

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <variant>

#include "boundary/bridge.hpp"
#include "boundary/watch_iter.hpp"
#include "runtime/sync.hpp"
#include "zere/announce/attempt.hpp"
#include "zere/capability/filter.hpp"
#include "zere/capability/input.hpp"
#include "zere/folds/folds.hpp"
#include "zere/folds/tool_catalogue.hpp"
#include "zere/folds/tool_watch.hpp"
#include "zere/node/node.hpp"

namespace qel::py {

namespace cap = zere::capability;

namespace {

// The value under `key`; nullopt when the key is missing or holds None.
std::optional<pyb::object> lookup(const pyb::dict& d, const char* key) {
    pyb::str k(key);
    PyObject* v = PyDict_GetItemWithError(d.ptr(), k.ptr());
    if (v == nullptr) {
        if (PyErr_Occurred()) throw pyb::error_already_set();
        return std::nullopt;
    }
    if (v == Py_None) return std::nullopt;
    return pyb::reinterpret_borrow<pyb::object>(v);
}

uint16_t u16_clamped(pyb::handle h) { return static_cast<uint16_t>(std::min<uint32_t>(to_u32(h), 65535)); }

pyb::dict section(const pyb::object& v, const char* key) {
    if (!PyDict_Check(v.ptr())) throw pyb::type_error(fmt::format("field \"{}\" must be a dict", key));
    return pyb::reinterpret_borrow<pyb::dict>(v);
}

pyb::list list_of(const pyb::object& v, const char* key) {
    if (!PyList_Check(v.ptr())) throw pyb::type_error(fmt::format("field \"{}\" must be a list", key));
    return pyb::reinterpret_borrow<pyb::list>(v);
}

// Hands each item of the list `v` (field `key`) to `f`; every item must be a dict.
template <class F>
void for_each_dict(const pyb::object& v, const char* key, F&& f) {
    for (pyb::handle item : list_of(v, key)) {
        if (!PyDict_Check(item.ptr())) throw pyb::type_error(fmt::format("{} items must be dicts", key));
        f(pyb::reinterpret_borrow<pyb::dict>(item));
    }
}

// `text` with ASCII capitals made small; other bytes stay.
std::string ascii_lower(const std::string& text) {
    std::string lower = text;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

// Each reader below fills `out` only when its key is present.
void read_text(const pyb::dict& d, const char* key, std::string& out) {
    if (auto v = lookup(d, key)) out = to_str(*v);
}
void read_opt_text(const pyb::dict& d, const char* key, std::optional<std::string>& out) {
    if (auto v = lookup(d, key)) out = to_str(*v);
}
template <class U>
void read_u32(const pyb::dict& d, const char* key, U& out) {
    if (auto v = lookup(d, key)) out = to_u32(*v);
}
void read_texts(const pyb::dict& d, const char* key, std::vector<std::string>& out) {
    if (auto v = lookup(d, key)) {
        auto items = to_str_list(*v);
        out.insert(out.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
    }
}
void read_flag(const pyb::dict& d, const char* key, bool& out) {
    if (auto v = lookup(d, key)) out = to_bool(*v);
}

// A list of [name, version] entries; an entry of fewer than two texts is skipped.
void read_pairs(const pyb::dict& d, const char* key, std::vector<cap::NameVersion>& out) {
    auto v = lookup(d, key);
    if (!v) return;
    pyb::list entries = list_of(*v, key);
    for (pyb::handle entry : entries) {
        auto texts = to_str_list(entry);
        if (texts.size() < 2) continue;
        out.emplace_back(std::move(texts[0]), std::move(texts[1]));
    }
}

cap::GpuInfo read_gpu(const pyb::dict& g) {
    cap::GpuInfo out;
    if (auto v = lookup(g, "vendor")) out.vendor = cap::parse_gpu_vendor(to_str(*v));
    read_text(g, "model", out.model);
    read_u32(g, "vram_gb", out.vram_gb);
    if (auto v = lookup(g, "compute_units")) out.compute_units = u16_clamped(*v);
    if (auto v = lookup(g, "tensor_cores")) out.tensor_cores = u16_clamped(*v);
    read_u32(g, "fp16_tflops_x10", out.fp16_tflops_x10);
    return out;
}

std::string accelerator_kind(const std::string& text) {
    std::string lower = ascii_lower(text);
    for (const char* k : {"tpu", "npu", "fpga", "asic", "dsp"})
        if (lower == k) return lower;
    return "other";
}

cap::AcceleratorInfo read_accelerator(const pyb::dict& a) {
    cap::AcceleratorInfo out;
    out.kind = "other";
    if (auto v = lookup(a, "kind")) out.kind = accelerator_kind(to_str(*v));
    read_text(a, "model", out.model);
    read_u32(a, "memory_gb", out.memory_gb);
    if (auto v = lookup(a, "tops_x10")) out.tops_x10 = u16_clamped(*v);
    return out;
}

cap::HardwareCapabilities read_hardware(const pyb::dict& h) {
    cap::HardwareCapabilities hw;
    auto cores = lookup(h, "cpu_cores");
    std::optional<uint32_t> cores_value = cores ? std::optional<uint32_t>(to_u32(*cores)) : std::nullopt;
    auto threads = lookup(h, "cpu_threads");
    std::optional<uint32_t> threads_value = threads ? std::optional<uint32_t>(to_u32(*threads)) : std::nullopt;
    // Threads count only beside cores; cores alone give as many threads.
    if (cores_value) {
        hw.cpu_cores = static_cast<uint16_t>(std::min<uint32_t>(*cores_value, 65535));
        hw.cpu_threads =
            threads_value ? static_cast<uint16_t>(std::min<uint32_t>(*threads_value, 65535)) : hw.cpu_cores;
    }
    read_u32(h, "memory_gb", hw.memory_gb);
    if (auto v = lookup(h, "gpu")) hw.gpu = read_gpu(section(*v, "gpu"));
    if (auto v = lookup(h, "additional_gpus")) {
        for_each_dict(*v, "additional_gpus",
                      [&](const pyb::dict& item) { hw.additional_gpus.push_back(read_gpu(item)); });
    }
    if (auto v = lookup(h, "storage_gb")) hw.storage_gb = to_u64(*v);
    read_u32(h, "network_gbps", hw.network_gbps);
    if (auto v = lookup(h, "accelerators")) {
        for_each_dict(*v, "accelerators",
                      [&](const pyb::dict& item) { hw.accelerators.push_back(read_accelerator(item)); });
    }
    return hw;
}

cap::SoftwareCapabilities read_software(const pyb::dict& s) {
    cap::SoftwareCapabilities sw;
    read_text(s, "os", sw.os);
    read_text(s, "os_version", sw.os_version);
    read_pairs(s, "runtimes", sw.runtimes);
    read_pairs(s, "frameworks", sw.frameworks);
    read_opt_text(s, "cuda_version", sw.cuda_version);
    read_pairs(s, "drivers", sw.drivers);
    return sw;
}

// The rules of the capability library's own model and filter readers (the ones the C face calls):
// this face only turns the dictionary's values into the JSON those readers take, raising its type
// errors in the keys' order; an unknown modality name comes back as the readers' value error.
struct InputDoc {
    const pyb::dict& from;
    nlohmann::json doc = nlohmann::json::object();

    // Each copies the key's value, converted, when the key is present.
    void text(const char* key) {
        if (auto v = lookup(from, key)) doc[key] = to_str(*v);
    }
    void texts(const char* key) {
        if (auto v = lookup(from, key)) doc[key] = to_str_list(*v);
    }
    void number(const char* key) {
        if (auto v = lookup(from, key)) doc[key] = to_u32(*v);
    }
    void flag(const char* key) {
        if (auto v = lookup(from, key)) doc[key] = to_bool(*v);
    }
};

cap::ModelCapability read_model(const pyb::dict& m) {
    InputDoc in{m};
    in.text("model_id");
    in.text("family");
    in.number("parameters_b_x10");
    in.number("context_length");
    in.text("quantization");
    in.texts("modalities");
    in.number("tokens_per_sec");
    in.flag("loaded");
    auto model = cap::model_from_input(in.doc);
    if (!model) throw pyb::value_error(model.error().to_string());
    return std::move(*model);
}

cap::ToolCapability read_tool(const pyb::dict& t) {
    cap::ToolCapability out;
    read_text(t, "tool_id", out.tool_id);
    read_text(t, "name", out.name);
    read_text(t, "version", out.version);
    read_opt_text(t, "input_schema", out.input_schema);
    read_opt_text(t, "output_schema", out.output_schema);
    read_texts(t, "requires", out.requires_);
    read_u32(t, "estimated_time_ms", out.estimated_time_ms);
    read_flag(t, "stateless", out.stateless);
    return out;
}

// A preference weight: absent 0; a number (float, int, bool, anything with __float__ or __index__,
// but no text) that must be finite; then narrowed to 32 bits and brought into [0, 1].
float read_weight(const pyb::dict& d, const char* key) {
    auto v = lookup(d, key);
    if (!v) return 0.0f;
    double x = 0;
    if (PyFloat_Check(v->ptr())) {
        x = PyFloat_AS_DOUBLE(v->ptr());
    } else {
        x = PyFloat_AsDouble(v->ptr());
        if (x == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            throw pyb::type_error(fmt::format("capability requirement weight \"{}\" must be a number", key));
        }
    }
    if (!std::isfinite(x)) {
        const char* shown = std::isnan(x) ? "NaN" : (x > 0 ? "inf" : "-inf");
        throw pyb::value_error(fmt::format(
            "capability requirement weight \"{}\" must be finite, got {}; finite values outside [0.0, 1.0] are "
            "clamped, but nan and inf have no meaningful clamp",
            key, shown));
    }
    float f = static_cast<float>(x);  // a finite value beyond the 32-bit range becomes infinite, then 1.0
    if (!(f > 0.0f)) return 0.0f;
    return f > 1.0f ? 1.0f : f;
}

[[noreturn]] void raise_scope_payload(const std::string& kind) {
    throw pyb::value_error(fmt::format(
        "scope filter {{'kind': '{}'}} requires a non-empty '{}'; refusing to widen the query to the whole mesh", kind,
        kind));
}

std::vector<std::string> non_empty_texts(const pyb::dict& d, const char* key) {
    std::vector<std::string> out;
    if (auto v = lookup(d, key))
        for (auto& t : to_str_list(*v))
            if (!t.empty()) out.push_back(std::move(t));
    return out;
}

}  // namespace

std::string quoted_literal(std::string_view text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\t': out += "\\t"; continue;
            case '\r': out += "\\r"; continue;
            case '\n': out += "\\n"; continue;
            case '\0': out += "\\0"; continue;
            default: break;
        }
        if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\u{{{:x}}}", c);
        } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));  // C1 control characters
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

cap::CapabilitySet parse_capability_set(const pyb::dict& caps) {
    cap::CapabilitySet set;
    if (auto v = lookup(caps, "hardware")) set.encode_hardware_tags(read_hardware(section(*v, "hardware")));
    if (auto v = lookup(caps, "software")) set.encode_software_tags(read_software(section(*v, "software")));
    if (auto v = lookup(caps, "models")) {
        for_each_dict(*v, "models", [&](const pyb::dict& item) { set.encode_model_tags(read_model(item)); });
    }
    if (auto v = lookup(caps, "tools")) {
        for_each_dict(*v, "tools", [&](const pyb::dict& item) { set.add_tool(read_tool(item)); });
    }
    if (auto v = lookup(caps, "tags")) {
        for (const auto& text : to_str_list(*v))
            if (auto tag = cap::Tag::parse(text))  // only the empty text yields no tag
                set.tags.insert(std::move(*tag));
    }
    if (auto v = lookup(caps, "limits")) {
        pyb::dict l = section(*v, "limits");
        cap::ResourceLimits limits;
        read_u32(l, "max_concurrent_requests", limits.max_concurrent_requests);
        read_u32(l, "max_tokens_per_request", limits.max_tokens_per_request);
        read_u32(l, "rate_limit_rpm", limits.rate_limit_rpm);
        read_u32(l, "max_batch_size", limits.max_batch_size);
        read_u32(l, "max_input_bytes", limits.max_input_bytes);
        read_u32(l, "max_output_bytes", limits.max_output_bytes);
        set.encode_limits_tags(limits);
    }
    return set;
}

cap::CapabilityFilter parse_capability_filter(const pyb::dict& filter) {
    InputDoc in{filter};
    in.texts("require_tags");
    in.texts("require_models");
    in.texts("require_tools");
    in.number("min_memory_gb");
    in.flag("require_gpu");
    in.text("gpu_vendor");
    in.number("min_vram_gb");
    in.number("min_context_length");
    in.texts("require_modalities");
    auto f = cap::capability_filter_from_input(in.doc);
    if (!f) throw pyb::value_error(f.error().to_string());
    return std::move(*f);
}

cap::CapabilityRequirement capability_requirement_from_py(const pyb::dict& requirement) {
    cap::CapabilityRequirement r;
    if (auto v = lookup(requirement, "filter")) r.filter = parse_capability_filter(section(*v, "filter"));
    r.prefer_more_memory = read_weight(requirement, "prefer_more_memory");
    r.prefer_more_vram = read_weight(requirement, "prefer_more_vram");
    r.prefer_faster_inference = read_weight(requirement, "prefer_faster_inference");
    r.prefer_loaded_models = read_weight(requirement, "prefer_loaded_models");
    return r;
}

cap::ScopeFilter scope_filter_from_py(const pyb::dict& scope) {
    auto kind_value = lookup(scope, "kind");
    if (!kind_value) return cap::ScopeFilter::any();
    const std::string kind = to_str(*kind_value);
    if (kind == "any") return cap::ScopeFilter::any();
    if (kind == "global_only" || kind == "globalOnly") return cap::ScopeFilter::global_only();
    if (kind == "same_subnet" || kind == "sameSubnet") return cap::ScopeFilter::same_subnet();
    if (kind == "tenant" || kind == "region") {
        std::string name;
        read_text(scope, kind.c_str(), name);
        if (name.empty()) raise_scope_payload(kind);
        return kind == "tenant" ? cap::ScopeFilter::tenant(std::move(name)) : cap::ScopeFilter::region(std::move(name));
    }
    if (kind == "tenants" || kind == "regions") {
        auto names = non_empty_texts(scope, kind.c_str());
        if (names.empty()) raise_scope_payload(kind);
        return kind == "tenants" ? cap::ScopeFilter::tenants(names) : cap::ScopeFilter::regions(names);
    }
    throw pyb::value_error(
        fmt::format("unknown scope filter kind {}; expected one of: any, global_only, same_subnet, tenant, tenants, "
                    "region, regions",
                    quoted_literal(kind)));
}

namespace {

pyb::list node_ids_to_list(const std::vector<uint64_t>& ids) {
    pyb::list out(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) out[i] = pyb::int_(ids[i]);
    return out;
}

pyb::object node_id_or_none(const std::optional<uint64_t>& id) {
    if (!id) return pyb::none();
    return pyb::int_(*id);
}

}  // namespace

pyb::list find_nodes_py(const zere::node::ZereNode& node, const pyb::dict& filter) {
    cap::CapabilityFilter f = parse_capability_filter(filter);
    return node_ids_to_list(cap::find_nodes(node, f));
}

pyb::list find_nodes_scoped_py(const zere::node::ZereNode& node, const pyb::dict& filter, const pyb::dict& scope) {
    cap::CapabilityFilter f = parse_capability_filter(filter);
    cap::ScopeFilter s = scope_filter_from_py(scope);
    return node_ids_to_list(cap::find_nodes_scoped(node, f, s));
}

pyb::object find_best_node_py(const zere::node::ZereNode& node, const pyb::dict& requirement) {
    cap::CapabilityRequirement r = capability_requirement_from_py(requirement);
    return node_id_or_none(cap::find_best_node(node, r));
}

pyb::object find_best_node_scoped_py(const zere::node::ZereNode& node, const pyb::dict& requirement,
                                     const pyb::dict& scope) {
    cap::CapabilityRequirement r = capability_requirement_from_py(requirement);
    cap::ScopeFilter s = scope_filter_from_py(scope);
    return node_id_or_none(cap::find_best_node_scoped(node, r, s));
}

rt::Task<Result<void, std::string>> announce_task(std::shared_ptr<zere::node::ZereNode> node, cap::CapabilitySet caps) {
    auto component = node->announce();
    auto r = co_await zere::announce::announce_capabilities(std::move(component), std::move(caps));
    if (!r) co_return std::unexpected(r.error().to_string());
    co_return Result<void, std::string>{};
}

// ---- the tool watch iterator ---------------------------------------------------------------------
//
// The iterator rests on the module's shared live-iterator state (boundary/watch_iter.hpp) over the
// watch's receiver; each change is handed to Python as one JSON text.

namespace {

using ToolWatchState = WatchIterState<cap::ToolListChange>;

struct ToolWatchIterObject {
    std::shared_ptr<ToolWatchState> state;
};

std::shared_ptr<ToolWatchState> tool_watch_state(cap::ToolWatchReceiver rx) {
    auto pull = [](cap::ToolWatchReceiver& r) { return r.recv(); };
    return std::make_shared<ToolWatchState>(make_item_stream<cap::ToolListChange>(std::move(rx), pull));
}

// Every object's keys in ascending byte order, the descriptor's included; ValueError when the change
// cannot be written.
pyb::object change_text(const cap::ToolListChange& change) {
    std::string text;
    try {
        nlohmann::json sorted = change.to_json();
        text = sorted.dump();
    } catch (const std::exception& e) {
        throw pyb::value_error(std::string("watch_tools serialize failed: ") + e.what());
    }
    return pyb::str(text);
}

const ArgSpec kAnnounceSpec{"QelZere.announce_capabilities()", {"caps"}, 1};
const ArgSpec kFindNodesSpec{"QelZere.find_nodes()", {"filter"}, 1};
const ArgSpec kFindScopedSpec{"QelZere.find_nodes_scoped()", {"filter", "scope"}, 2};
const ArgSpec kBestSpec{"QelZere.find_best_node()", {"requirement"}, 1};
const ArgSpec kBestScopedSpec{"QelZere.find_best_node_scoped()", {"requirement", "scope"}, 2};
const ArgSpec kWatchSpec{"QelZere.watch_tools()", {"interval_ms"}, 0};

pyb::dict dict_arg(const pyb::object& v, const char* name) {
    return convert_arg(name, [&] { return to_dict(v); });
}

}  // namespace

void register_tool_watch_iter(Registrar& r) {
    pyb::module_& m = r.module();
    pyb::class_<ToolWatchIterObject> it(m, "AsyncToolWatchIter",
                                        "Async iterator (`async for change in iter:`) over the live\n"
                                        "`watch_tools` stream. Each yield is a JSON-encoded `ToolListChange`.",
                                        pyb::is_final());
    it.def(
        "__aiter__", [](pyb::object self) { return self; }, "__aiter__(self, /)\n--\n\n");
    it.def(
        "__anext__", [](ToolWatchIterObject& self) { return async_next(self.state, &change_text); },
        "__anext__(self, /)\n--\n\n");
    it.def(
        "close", [](ToolWatchIterObject& self) { self.state->close(); },
        "close(self, /)\n--\n\nStop the iterator. Idempotent. Subsequent `__anext__` calls\nraise "
        "`StopAsyncIteration`.");
    it.def(
        "aclose", [](ToolWatchIterObject& self) { return async_close(self.state, /*empty_tuple=*/true); },
        "aclose(self, /)\n--\n\nAsync alias for :meth:`close` so users can write\n``await iter.aclose()``.");
    r.add_class("AsyncToolWatchIter", it);
}

void add_zere_caps_members(ZereClass& cls) {
    cls.def(
        "announce_capabilities",
        [](ZereObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kAnnounceSpec, a, k);
        SharedBorrow borrow(self);
        pyb::dict caps = dict_arg(args[0], "caps");
        auto node = live_node(self);
        cap::CapabilitySet set = parse_capability_set(caps);
        auto r = wait_on(self, announce_task(std::move(node), std::move(set)));
        if (!r) throw std::runtime_error("capability: " + r.error());
        },
        "announce_capabilities(self, /, caps)\n--\n\n"
        "Sign this node's capability set and send it to every directly connected peer; it is also indexed\n"
        "locally, so this node finds itself. Waits with the interpreter lock released.");
    cls.def(
        "find_nodes",
        [](ZereObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kFindNodesSpec, a, k);
        SharedBorrow borrow(self);
        pyb::dict filter = dict_arg(args[0], "filter");
        const auto& node = live_node(self);
        return find_nodes_py(*node, filter);
        },
        "find_nodes(self, /, filter)\n--\n\n"
        "The ids of the nodes (this one included) whose latest announcement matches `filter`, ascending.");
    cls.def(
        "find_nodes_scoped",
        [](ZereObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kFindScopedSpec, a, k);
        SharedBorrow borrow(self);
        pyb::dict filter = dict_arg(args[0], "filter");
        pyb::dict scope = dict_arg(args[1], "scope");
        const auto& node = live_node(self);
        return find_nodes_scoped_py(*node, filter, scope);
        },
        "find_nodes_scoped(self, /, filter, scope)\n--\n\n"
        "As find_nodes, keeping only the nodes inside `scope`.");
    cls.def(
        "find_best_node",
        [](ZereObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kBestSpec, a, k);
        SharedBorrow borrow(self);
        pyb::dict requirement = dict_arg(args[0], "requirement");
        const auto& node = live_node(self);
        return find_best_node_py(*node, requirement);
        },
        "find_best_node(self, /, requirement)\n--\n\n"
        "The matching node with the highest score (ties to the lowest id), or None. 0 is a node id.");
    cls.def(
        "find_best_node_scoped",
        [](ZereObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kBestScopedSpec, a, k);
        SharedBorrow borrow(self);
        pyb::dict requirement = dict_arg(args[0], "requirement");
        pyb::dict scope = dict_arg(args[1], "scope");
        const auto& node = live_node(self);
        return find_best_node_scoped_py(*node, requirement, scope);
        },
        "find_best_node_scoped(self, /, requirement, scope)\n--\n\n"
        "As find_best_node among the nodes inside `scope`.");
    cls.def(
        "list_tools",
        [](ZereObject& self) {
        SharedBorrow borrow(self);
        const auto& node = live_node(self);
        auto rows = cap::list_tools_compiled(*node->folds()->capability_index, nullptr);
        std::string text;
        try {
            text = cap::tool_list_json(rows);
        } catch (const std::exception& e) {
            throw pyb::value_error(std::string("list_tools serialize failed: ") + e.what());
        }
        return pyb::str(text);
        },
        "list_tools(self, /)\n--\n\n"
        "The mesh's tools as one JSON array text, one row per (tool_id, version) with its node_count;\n"
        "one in-memory pass, no network traffic. Rows are ordered by `tool_id`, then `version`, and have\n"
        "the keys `tool_id`, `name`, `version` (\"1.0.0\" when the publisher gave none), `description`,\n"
        "`input_schema` and `output_schema` (JSON texts; each null when absent), `requires`,\n"
        "`estimated_time_ms`, `stateless`, `streaming`, `tags`, `pricing_terms` (only for a priced tool) and\n"
        "`node_count` (the number of distinct nodes that publish it).");
    cls.def(
        "watch_tools",
        [](ZereObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kWatchSpec, a, k);
        SharedBorrow borrow(self);
        auto interval_ms = convert_arg("interval_ms", [&] { return to_opt_u64(args[0]); });
        const auto& node = live_node(self);
        // The watch's task goes to the object's runtime; a runtime's own thread may not start it.
        if (rt::on_runtime_worker()) raise_panic(rt::kRuntimeRefusalText);
        std::optional<std::chrono::nanoseconds> period;
        if (interval_ms && *interval_ms > 0)
            period =
                std::chrono::milliseconds(static_cast<int64_t>(std::min<uint64_t>(*interval_ms, INT64_MAX / 1000000)));
        std::shared_ptr<const zere::folds::CapabilityFold> fold = node->folds()->capability_index;
        auto rx = cap::watch_tools(self.runtime->handle(), fold, node->clock(), std::nullopt, period);
        if (!rx) throw std::runtime_error(rx.error().to_string());
        return ToolWatchIterObject{tool_watch_state(std::move(*rx))};
        },
        "watch_tools(self, /, interval_ms=None)\n--\n\n"
        "Watch the mesh's tool list: an async iterator yielding one JSON text per added or removed tool\n"
        "version or change of publisher count, as soon as the index changes. `interval_ms` (None or 0:\n"
        "purely event-driven) bounds the time between re-diffs; it is not a polling cadence. Each text is\n"
        "an object with the keys `type` (\"added\", \"removed\" or \"node_count_changed\"), `descriptor` (the\n"
        "row as `list_tools` gives it; for a removal the row as last listed) and, for a count change only,\n"
        "`prev_node_count`.");
}

}  // namespace qel::py
