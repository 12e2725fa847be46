#include "zere/node/config.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include "base/hex.hpp"
#include "base/json.hpp"
#include "base/secure.hpp"

namespace qel::zere::node {

std::chrono::nanoseconds Duration::to_chrono() const noexcept {
    const uint64_t ns = as_nanos_saturating();
    const auto cap = static_cast<uint64_t>(std::chrono::nanoseconds::max().count());
    return std::chrono::nanoseconds(static_cast<int64_t>(std::min(ns, cap)));
}

ZereNodeConfig ZereNodeConfig::defaults(SocketAddr bind_addr, std::array<uint8_t, 32> psk) {
    ZereNodeConfig c;
    c.bind_addr = bind_addr;
    c.psk = psk;
    secure_zero(psk.data(), psk.size());
    return c;
}

ZereNodeConfig::~ZereNodeConfig() { secure_zero(psk.data(), psk.size()); }

NodeConfigInput::~NodeConfigInput() {
    if (identity_seed) secure_zero(identity_seed->data(), identity_seed->size());
}

Result<NodeConfigInput, ConfigError> ZereNodeConfig::from_json(std::string_view text) { return config_from_json(text); }

namespace {

using nlohmann::json;

std::unexpected<ConfigError> read_error(std::string m) {
    return std::unexpected(ConfigError{ConfigError::Kind::Read, std::move(m)});
}
std::unexpected<ConfigError> invalid(std::string m) {
    return std::unexpected(ConfigError{ConfigError::Kind::Invalid, std::move(m)});
}

// The keys this reader knows, in their declaration order.
constexpr std::array<std::string_view, 17> kKeys = {
    "bind_addr",         "psk_hex",          "heartbeat_ms",          "session_timeout_ms",
    "num_shards",        "capability_gc_interval_ms", "require_signed_capabilities",
    "subnet",            "subnet_policy",    "subnet_authorities",    "subnet_attachment",
    "subnet_control_channel", "subnet_exports", "identity_seed_hex", "reflex_override",
    "try_port_mapping",  "auto_direct_upgrade"};

bool known_key(std::string_view k) { return std::find(kKeys.begin(), kKeys.end(), k) != kKeys.end(); }

bool is_subnet_key(std::string_view k) { return k.starts_with("subnet"); }

// Finds the first known key that occurs twice among the members of the top-level object.
std::optional<std::string> duplicate_known_key(std::string_view text) {
    std::set<std::string> seen;
    std::optional<std::string> dup;
    json::parser_callback_t cb = [&](int depth, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::key && depth == 1 && !dup) {
            const auto& k = parsed.get_ref<const std::string&>();
            if (known_key(k) && !seen.insert(k).second) dup = k;
        }
        return true;
    };
    try {
        json discarded = json::parse(text, cb, /*allow_exceptions=*/false);
        (void)discarded;
    } catch (...) {
    }
    return dup;
}

// 32 bytes of hexadecimal (two digits per byte, either case, no prefix or separators).
std::optional<std::array<uint8_t, 32>> decode_key32(const std::string& hex) {
    auto bytes = hex_decode(hex);
    if (!bytes) return std::nullopt;
    std::optional<std::array<uint8_t, 32>> out;
    if (bytes->size() == 32) {
        out.emplace();
        std::copy(bytes->begin(), bytes->end(), out->begin());
    }
    secure_zero(bytes->data(), bytes->size());
    return out;
}

struct Raw {
    std::optional<std::string> bind_addr, psk_hex, identity_seed_hex, reflex_override;
    std::optional<uint64_t> heartbeat_ms, session_timeout_ms, capability_gc_interval_ms;
    std::optional<uint16_t> num_shards;
    std::optional<bool> require_signed_capabilities, auto_direct_upgrade;
    std::optional<std::string> subnet_key;  // the first subnet key given with a value

    ~Raw() {
        for (auto* s : {&psk_hex, &identity_seed_hex})
            if (*s) secure_zero((*s)->data(), (*s)->size());
    }
};

Result<uint64_t, ConfigError> read_u64(const json& v, std::string_view key, uint64_t max) {
    if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<int64_t>() >= 0))
        return read_error(fmt::format("invalid value for `{}`: expected an integer between 0 and {}", key, max));
    const uint64_t n = v.get<uint64_t>();
    if (n > max) return read_error(fmt::format("invalid value for `{}`: expected an integer between 0 and {}", key, max));
    return n;
}

Result<std::string, ConfigError> read_string(const json& v, std::string_view key) {
    if (!v.is_string()) return read_error(fmt::format("invalid type for `{}`: expected a string", key));
    return v.get<std::string>();
}

Result<bool, ConfigError> read_bool(const json& v, std::string_view key) {
    if (!v.is_boolean()) return read_error(fmt::format("invalid type for `{}`: expected a boolean", key));
    return v.get<bool>();
}

Result<void, ConfigError> read_members(const json& obj, Raw& raw) {
    for (const auto& [key, v] : obj.items()) {
        if (!known_key(key)) continue;
        const bool nullable = key != "bind_addr" && key != "psk_hex" && key != "try_port_mapping";
        if (v.is_null()) {
            if (nullable) continue;
            return read_error(fmt::format("invalid type for `{}`: null is not accepted", key));
        }
        if (key == "bind_addr") {
            auto s = read_string(v, key);
            if (!s) return std::unexpected(s.error());
            raw.bind_addr = std::move(*s);
        } else if (key == "psk_hex") {
            auto s = read_string(v, key);
            if (!s) return std::unexpected(s.error());
            raw.psk_hex = std::move(*s);
        } else if (key == "identity_seed_hex") {
            auto s = read_string(v, key);
            if (!s) return std::unexpected(s.error());
            raw.identity_seed_hex = std::move(*s);
        } else if (key == "reflex_override") {
            auto s = read_string(v, key);
            if (!s) return std::unexpected(s.error());
            raw.reflex_override = std::move(*s);
        } else if (key == "heartbeat_ms" || key == "session_timeout_ms" || key == "capability_gc_interval_ms") {
            auto n = read_u64(v, key, UINT64_MAX);
            if (!n) return std::unexpected(n.error());
            (key == "heartbeat_ms" ? raw.heartbeat_ms
             : key == "session_timeout_ms" ? raw.session_timeout_ms
                                           : raw.capability_gc_interval_ms) = *n;
        } else if (key == "num_shards") {
            auto n = read_u64(v, key, UINT16_MAX);
            if (!n) return std::unexpected(n.error());
            raw.num_shards = static_cast<uint16_t>(*n);
        } else if (key == "require_signed_capabilities" || key == "auto_direct_upgrade" || key == "try_port_mapping") {
            auto b = read_bool(v, key);
            if (!b) return std::unexpected(b.error());
            if (key == "require_signed_capabilities") raw.require_signed_capabilities = *b;
            if (key == "auto_direct_upgrade") raw.auto_direct_upgrade = *b;
            // try_port_mapping: its type is checked; creation makes no use of it.
        } else if (is_subnet_key(key)) {
            if (!raw.subnet_key) raw.subnet_key = key;
        }
    }
    return {};
}

}  // namespace

Result<NodeConfigInput, ConfigError> config_from_json(std::string_view text) {
    auto parsed = json_parse_strict(text);
    if (!parsed) return read_error(parsed.error().message);
    if (!parsed->is_object()) return read_error("invalid type: the node configuration must be a JSON object");
    if (auto dup = duplicate_known_key(text)) return read_error(fmt::format("duplicate field `{}`", *dup));

    Raw raw;
    if (auto r = read_members(*parsed, raw); !r) return std::unexpected(r.error());
    // The parsed copy held the key texts too.
    for (auto key : {"psk_hex", "identity_seed_hex"}) {
        auto it = parsed->find(key);
        if (it != parsed->end() && it->is_string()) {
            auto& s = it->get_ref<std::string&>();
            secure_zero(s.data(), s.size());
        }
    }
    if (!raw.bind_addr) return read_error("missing field `bind_addr`");
    if (!raw.psk_hex) return read_error("missing field `psk_hex`");

    // The checks after reading, in their fixed order whatever the order of the keys in the text.
    auto bind = SocketAddr::parse(*raw.bind_addr);
    if (!bind) return invalid(fmt::format("invalid `bind_addr` {:?}: {}", *raw.bind_addr, bind.error().message));
    auto psk = decode_key32(*raw.psk_hex);
    if (!psk) return invalid("invalid `psk_hex`: expected 64 hexadecimal digits (32 bytes)");

    ZereNodeConfig config = ZereNodeConfig::defaults(*bind, *psk);
    secure_zero(psk->data(), psk->size());

    if (raw.heartbeat_ms) {
        if (*raw.heartbeat_ms == 0) return read_error("invalid value for `heartbeat_ms`: must be above 0");
        config.heartbeat_interval = Duration::from_millis(*raw.heartbeat_ms);
    }
    if (raw.session_timeout_ms) {
        if (*raw.session_timeout_ms == 0) return read_error("invalid value for `session_timeout_ms`: must be above 0");
        config.session_timeout = Duration::from_millis(*raw.session_timeout_ms);
    }
    if (raw.num_shards) config.num_shards = *raw.num_shards;
    if (raw.capability_gc_interval_ms) config.capability_gc_interval = Duration::from_millis(*raw.capability_gc_interval_ms);
    if (raw.require_signed_capabilities) config.require_signed_capabilities = *raw.require_signed_capabilities;
    if (raw.subnet_key)
        return invalid(fmt::format("`{}`: subnet settings are not supported by this build", *raw.subnet_key));
    if (raw.reflex_override) {
        auto addr = SocketAddr::parse(*raw.reflex_override);
        if (!addr) return invalid(fmt::format("invalid `reflex_override` {:?}: {}", *raw.reflex_override, addr.error().message));
        config.reflex_override = *addr;
    }
    if (raw.auto_direct_upgrade) config.auto_direct_upgrade = *raw.auto_direct_upgrade;

    std::optional<std::array<uint8_t, 32>> seed;
    if (raw.identity_seed_hex) {
        config.identity_from_seed = true;
        seed = decode_key32(*raw.identity_seed_hex);
        if (!seed) return invalid("invalid `identity_seed_hex`: expected 64 hexadecimal digits (32 bytes)");
    }
    NodeConfigInput out(std::move(config), seed);
    if (seed) secure_zero(seed->data(), seed->size());
    return out;
}

Result<SubnetAuthorityConfig, TextError> parse_subnet_authority(std::string_view authority_hex,
                                                                const std::vector<std::string>& root_hexes,
                                                                uint64_t maximum_grant_lifetime_secs) {
    auto key = [](std::string_view hex) -> std::optional<std::array<uint8_t, 32>> {
        if (hex.size() != 64) return std::nullopt;
        return decode_key32(std::string(hex));
    };
    SubnetAuthorityConfig out;
    auto authority = key(authority_hex);
    if (!authority) return text_error("subnet:invalid_id_hex");
    out.authority = *authority;
    out.roots.reserve(root_hexes.size());
    for (const auto& r : root_hexes) {
        auto root = key(r);
        if (!root) return text_error("subnet:invalid_id_hex");
        out.roots.push_back(*root);
    }
    out.maximum_grant_lifetime_secs = maximum_grant_lifetime_secs;
    return out;
}

}  // namespace qel::zere::node
