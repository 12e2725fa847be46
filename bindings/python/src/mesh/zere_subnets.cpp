// The six subnet keywords of the QelZere constructor: this node's subnet and assignment policy, the
// subnet authorities, the attachment, the control channel and the named exports. Each parser checks
// shapes and ranges in a fixed order and raises at the first fault; nothing reaches the node before
// every keyword passed.

#include <fmt/format.h>

#include "mesh/zere_caps.hpp"
#include "mesh/zere_frame.hpp"
#include "zere/node/channel_name.hpp"
#include "zere/node/subnet_policy.hpp"

namespace qel::py {

namespace {

namespace zn = zere::node;

[[noreturn]] void raise_identity(const std::string& text) { raise_exception("IdentityError", "identity: " + text); }

[[noreturn]] void raise_key_error(const std::string& text) {
    PyErr_SetObject(PyExc_KeyError, pyb::str(text).ptr());
    throw pyb::error_already_set();
}

// The value under `key`: present even when it is None (the value's own check then refuses it).
std::optional<pyb::object> get_key(const pyb::dict& d, const char* key) {
    pyb::str k(key);
    PyObject* v = PyDict_GetItemWithError(d.ptr(), k.ptr());
    if (!v) {
        if (PyErr_Occurred()) throw pyb::error_already_set();
        return std::nullopt;
    }
    return pyb::reinterpret_borrow<pyb::object>(v);
}

pyb::object require_key(const pyb::dict& d, const char* key, const char* missing) {
    auto v = get_key(d, key);
    if (!v) raise_key_error(missing);
    return *v;
}

pyb::dict dict_item(pyb::handle h) {
    if (!PyDict_Check(h.ptr())) raise_downcast(h, "dict");
    return pyb::reinterpret_borrow<pyb::dict>(h);
}

zn::SubnetId pack_levels(const std::vector<uint32_t>& levels) {
    zn::SubnetId id = 0;
    for (size_t i = 0; i < levels.size() && i < 4; ++i)
        id |= static_cast<zn::SubnetId>(levels[i] & 0xff) << (24 - 8 * i);
    return id;
}

// A path of at most four one-byte levels: the level range is checked before the depth.
zn::SubnetId subnet_path(const std::vector<uint32_t>& levels) {
    for (uint32_t l : levels)
        if (l > 255) raise_subnet_error("invalid_path_level");
    if (levels.size() > 4) raise_subnet_error("path_too_deep");
    return pack_levels(levels);
}

std::optional<std::array<uint8_t, 32>> key_of_hex(const std::string& hex) {
    if (hex.size() != 64) return std::nullopt;
    auto bytes = decode_hex_arg(hex);
    if (!bytes) return std::nullopt;
    std::array<uint8_t, 32> out{};
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
}

std::shared_ptr<const zere::SubnetPolicy> parse_policy(const pyb::dict& d) {
    auto policy = std::make_shared<zere::SubnetPolicy>();
    auto rules_obj = get_key(d, "rules");
    if (!rules_obj || rules_obj->is_none()) return policy;
    if (!PyList_Check(rules_obj->ptr())) throw pyb::type_error("subnet: 'rules' must be a list");
    for (pyb::handle item : pyb::reinterpret_borrow<pyb::list>(*rules_obj)) {
        if (!PyDict_Check(item.ptr())) throw pyb::type_error("subnet: each rule must be a dict");
        pyb::dict rule = pyb::reinterpret_borrow<pyb::dict>(item);
        zere::SubnetRule out;
        auto prefix = get_key(rule, "tag_prefix");
        if (!prefix) raise_identity("subnet: rule missing 'tag_prefix'");
        out.tag_prefix = to_str(*prefix);
        auto level_obj = get_key(rule, "level");
        if (!level_obj) raise_identity("subnet: rule missing 'level'");
        const uint32_t level = to_u32(*level_obj);
        if (level > 255) raise_identity(fmt::format("subnet: rule level value {} exceeds u8 range", level));
        if (level > 3) raise_identity(fmt::format("subnet: rule level must be 0..=3, got {}", level));
        out.level = static_cast<uint8_t>(level);
        auto values = get_key(rule, "values");
        if (values && !values->is_none()) {
            if (!PyDict_Check(values->ptr())) throw pyb::type_error("subnet: rule 'values' must be a dict");
            PyObject* dict = values->ptr();
            const Py_ssize_t size = PyDict_Size(dict);
            PyObject* key = nullptr;
            PyObject* value = nullptr;
            Py_ssize_t pos = 0;
            while (PyDict_Next(dict, &pos, &key, &value)) {
                pyb::object k = pyb::reinterpret_borrow<pyb::object>(key);
                pyb::object v = pyb::reinterpret_borrow<pyb::object>(value);
                const std::string name = to_str(k);
                const uint32_t n = to_u32(v);
                // A conversion above may run Python code that changes the dict under the walk.
                if (PyDict_Size(dict) != size) raise_panic("dictionary changed size during iteration");
                if (n > 255)
                    raise_identity(fmt::format("subnet: rule value for {} value {} exceeds u8 range", name, n));
                if (n == 0)
                    raise_identity(fmt::format("subnet: rule value for {} must be in 1..=255 (0 is reserved)",
                                               quoted_literal(name)));
                out.values.emplace_back(name, static_cast<uint8_t>(n));
            }
        }
        policy->rules.push_back(std::move(out));
    }
    return policy;
}

std::vector<zn::SubnetAuthorityConfig> parse_authorities(const pyb::list& list) {
    std::vector<zn::SubnetAuthorityConfig> out;
    for (pyb::handle item : list) {
        pyb::dict d = dict_item(item);
        const std::string authority = to_str(require_key(d, "authority_hex", "missing 'authority_hex'"));
        const std::vector<std::string> roots = to_str_list(require_key(d, "root_hexes", "missing 'root_hexes'"));
        const uint64_t lifetime =
            to_u64(require_key(d, "maximum_grant_lifetime_secs", "missing 'maximum_grant_lifetime_secs'"));
        auto parsed = zn::parse_subnet_authority(authority, roots, lifetime);
        if (!parsed) raise_subnet_error("invalid_id_hex");
        out.push_back(std::move(*parsed));
    }
    for (size_t i = 0; i < out.size(); ++i) {
        for (size_t j = 0; j < i; ++j)
            if (out[j].authority == out[i].authority) raise_subnet_error("duplicate_authority");
        if (out[i].roots.empty()) raise_subnet_error("empty_authority_roots");
        for (size_t j = 0; j < out[i].roots.size(); ++j)
            for (size_t k = 0; k < j; ++k)
                if (out[i].roots[j] == out[i].roots[k]) raise_subnet_error("duplicate_authority_root");
        if (out[i].maximum_grant_lifetime_secs == 0) raise_subnet_error("zero_grant_lifetime");
    }
    return out;
}

zn::SubnetExport parse_export(pyb::handle item) {
    pyb::dict d = dict_item(item);
    zn::SubnetExport out;
    out.name = to_str(require_key(d, "name", "export missing 'name'"));
    const std::string access = to_str(require_key(d, "access", "export missing 'access'"));
    pyb::dict binding = dict_item(require_key(d, "binding", "export missing 'binding'"));
    pyb::dict ref = dict_item(require_key(binding, "subnet", "binding missing 'subnet'"));
    const uint32_t epoch = to_u32(require_key(binding, "topology_epoch", "binding missing 'topology_epoch'"));
    const std::string authority = to_str(require_key(ref, "authority_hex", "subnet ref missing 'authority_hex'"));
    pyb::dict path = dict_item(require_key(ref, "path", "subnet ref missing 'path'"));
    const std::vector<uint32_t> levels = to_u32_list(require_key(path, "levels", "subnet path missing 'levels'"));

    for (uint32_t l : levels)
        if (l > 255) raise_subnet_error("invalid_path_level");
    if (access == "same_org" || access == "sameOrg")
        out.access = zn::SubnetExportAccess::SameOrg;
    else if (access == "granted")
        out.access = zn::SubnetExportAccess::Granted;
    else
        raise_subnet_error("invalid_access");
    auto key = key_of_hex(authority);
    if (!key) raise_subnet_error("invalid_id_hex");
    out.authority = *key;
    if (levels.size() > 4) raise_subnet_error("path_too_deep");
    out.subnet = pack_levels(levels);
    out.topology_epoch = epoch;
    return out;
}

}  // namespace

void apply_subnet_placement(const SubnetKeywords& kw, zn::ZereNodeConfig& config) {
    if (kw.subnet) {
        const auto& levels = *kw.subnet;
        if (levels.empty()) raise_identity("subnet: levels must have at least one entry");
        if (levels.size() > 4)
            raise_identity(fmt::format("subnet: levels must have at most 4 entries, got {}", levels.size()));
        for (size_t i = 0; i < levels.size(); ++i)
            if (levels[i] > 255)
                raise_identity(fmt::format("subnet: level {} value {} exceeds u8 range", i, levels[i]));
        config.subnet = pack_levels(levels);
    }
    if (kw.subnet_policy) config.subnet_policy = parse_policy(*kw.subnet_policy);
}

void apply_subnet_membership(const SubnetKeywords& kw, zn::ZereNodeConfig& config,
                             std::shared_ptr<const SubnetExportMap>& exports) {
    if (kw.subnet_authorities)
        for (auto& a : parse_authorities(*kw.subnet_authorities)) config.subnet_authorities.push_back(std::move(a));
    if (kw.subnet_attachment) config.subnet_attachment = subnet_path(*kw.subnet_attachment);
    if (kw.subnet_control_channel) {
        auto name = zere::channel::ChannelName::make(*kw.subnet_control_channel);
        if (!name) throw pyb::value_error("invalid subnet_control_channel: " + name.error().to_string());
        config.subnet_control_channel = std::make_shared<const std::string>(name->to_string());
    }
    if (kw.subnet_exports) {
        std::vector<zn::SubnetExport> specs;
        for (pyb::handle item : *kw.subnet_exports) specs.push_back(parse_export(item));
        auto map = std::make_shared<SubnetExportMap>();
        for (const auto& s : specs) {
            if (s.name.empty()) raise_subnet_error("empty_export_name");
            if (!map->emplace(s.name, s).second) raise_subnet_error("duplicate_export_name");
        }
        for (auto& s : specs) config.subnet_exports.push_back(std::move(s));
        exports = std::move(map);
    }
}

}  // namespace qel::py
