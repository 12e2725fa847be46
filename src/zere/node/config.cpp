#include "zere/node/config.hpp"

#include <fmt/format.h>
#include <algorithm>

#include "base/hex.hpp"
#include "base/json_record.hpp"
#include "base/secure.hpp"
#include "zere/node/channel_name.hpp"
#include "zere/node/subnet_policy.hpp"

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

Result<void, ConfigCheckError> ZereNodeConfig::check() const {
    using Setting = ConfigCheckError::Setting;
    if (heartbeat_interval.is_zero()) return std::unexpected(ConfigCheckError{Setting::HeartbeatInterval});
    if (session_timeout.is_zero()) return std::unexpected(ConfigCheckError{Setting::SessionTimeout});
    if (call_deadline.is_zero()) return std::unexpected(ConfigCheckError{Setting::CallDeadline});
    return {};
}

std::string_view ConfigCheckError::json_key() const noexcept {
    switch (setting) {
        case Setting::HeartbeatInterval: return "heartbeat_ms";
        case Setting::SessionTimeout: return "session_timeout_ms";
        case Setting::CallDeadline: return "call_deadline_ms";
    }
    return "heartbeat_ms";
}

std::string ConfigCheckError::to_string() const {
    return fmt::format("invalid value for `{}`: must be above 0", json_key());
}

namespace {

using json_record::Field;
using json_record::Kind;
using json_record::Record;
using json_record::RecordSpec;

std::unexpected<ConfigError> read_error(std::string m) {
    return std::unexpected(ConfigError{ConfigError::Kind::Read, std::move(m)});
}
std::unexpected<ConfigError> invalid(std::string m) {
    return std::unexpected(ConfigError{ConfigError::Kind::Invalid, std::move(m)});
}

// The subnet records, innermost first.
constexpr Field kPathFields[] = {{"levels", Kind::Array, true, false, 255, Kind::Unsigned}};
constexpr RecordSpec kPathSpec{"SubnetPathDto", kPathFields, 1};

constexpr Field kRefFields[] = {{"authority_hex", Kind::String, true},
                                {"path", Kind::Object, true, false, UINT64_MAX, Kind::String, &kPathSpec}};
constexpr RecordSpec kRefSpec{"SubnetRefDto", kRefFields, 2};

constexpr Field kBindingFields[] = {{"subnet", Kind::Object, true, false, UINT64_MAX, Kind::String, &kRefSpec},
                                    {"topology_epoch", Kind::Unsigned, true, false, UINT32_MAX}};
constexpr RecordSpec kBindingSpec{"SubnetExportBindingDto", kBindingFields, 2};

constexpr Field kExportFields[] = {{"name", Kind::String, true},
                                   {"access", Kind::String, true},
                                   {"binding", Kind::Object, true, false, UINT64_MAX, Kind::String, &kBindingSpec}};
constexpr RecordSpec kExportSpec{"SubnetNamedExportDto", kExportFields, 3};

constexpr Field kAuthorityFields[] = {{"authority_hex", Kind::String, true},
                                      {"root_hexes", Kind::Array, true, false, UINT64_MAX, Kind::String},
                                      {"maximum_grant_lifetime_secs", Kind::Unsigned, true}};
constexpr RecordSpec kAuthoritySpec{"SubnetAuthorityConfigDto", kAuthorityFields, 3};

constexpr Field kRuleFields[] = {{"tag_prefix", Kind::String, true},
                                 {"level", Kind::Unsigned, true, false, UINT32_MAX},
                                 {"values", Kind::Map, false, false, UINT32_MAX, Kind::Unsigned}};
constexpr RecordSpec kRuleSpec{"SubnetRuleJson", kRuleFields, 2};

constexpr Field kPolicyFields[] = {{"rules", Kind::Array, false, true, UINT64_MAX, Kind::Object, &kRuleSpec}};
constexpr RecordSpec kPolicySpec{"SubnetPolicyJson", kPolicyFields, 0};

// The node configuration record, in declaration order. The array form holds at least the first
// fourteen values (through `identity_seed_hex`).
constexpr Field kConfigFields[] = {
    {"bind_addr", Kind::String, true, true},
    {"psk_hex", Kind::String, true, true},
    {"heartbeat_ms", Kind::Unsigned},
    {"session_timeout_ms", Kind::Unsigned},
    {"num_shards", Kind::Unsigned, false, false, UINT16_MAX},
    {"capability_gc_interval_ms", Kind::Unsigned},
    {"require_signed_capabilities", Kind::Bool},
    {"subnet", Kind::Array, false, false, UINT32_MAX, Kind::Unsigned},
    {"subnet_policy", Kind::Object, false, false, UINT64_MAX, Kind::String, &kPolicySpec},
    {"subnet_authorities", Kind::Array, false, false, UINT64_MAX, Kind::Object, &kAuthoritySpec},
    {"subnet_attachment", Kind::Array, false, false, 255, Kind::Unsigned},
    {"subnet_control_channel", Kind::String},
    {"subnet_exports", Kind::Array, false, false, UINT64_MAX, Kind::Object, &kExportSpec},
    {"identity_seed_hex", Kind::String},
    {"reflex_override", Kind::String},
    {"try_port_mapping", Kind::Bool, false, true},
    {"auto_direct_upgrade", Kind::Bool},
    {"call_deadline_ms", Kind::Unsigned},
};
constexpr RecordSpec kConfigSpec{"ZereNewConfig", kConfigFields, 14};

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

// A text that held key material, wiped when it goes.
struct SecretText {
    std::string text;
    SecretText() = default;
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    ~SecretText() { secure_zero(text.data(), text.size()); }
};

// Wipes the key texts of the parsed document itself.
struct DocumentWipe {
    json_record::Json& doc;
    ~DocumentWipe() {
        auto wipe = [](json_record::Json& v) {
            if (v.is_string()) {
                auto& s = v.get_ref<std::string&>();
                secure_zero(s.data(), s.size());
            }
        };
        if (doc.is_object()) {
            for (auto it = doc.begin(); it != doc.end(); ++it)
                if (it.key() == "psk_hex" || it.key() == "identity_seed_hex") wipe(it.value());
        } else if (doc.is_array()) {
            if (doc.size() > 1) wipe(doc[1]);
            if (doc.size() > 13) wipe(doc[13]);
        }
    }
};

// Up to four levels, level 0 in the top byte; missing levels are 0.
SubnetId pack_levels(const std::vector<uint64_t>& levels) {
    SubnetId id = 0;
    for (size_t i = 0; i < levels.size() && i < 4; ++i) id |= static_cast<SubnetId>(levels[i]) << (24 - 8 * i);
    return id;
}

Result<std::shared_ptr<const SubnetPolicy>, ConfigError> convert_policy(const Record& policy) {
    auto out = std::make_shared<SubnetPolicy>();
    if (const auto* rules = policy.get("rules")) {
        for (const auto& r : *rules) {
            auto rule = json_record::read(r, kRuleSpec);
            if (!rule) return read_error(rule.error().message);
            const uint64_t level = *rule->unsigned_int("level");
            if (level > 3) return invalid(fmt::format("subnet_policy: rule level {} is above 3", level));
            SubnetRule converted{*rule->string("tag_prefix"), static_cast<uint8_t>(level), {}};
            if (const auto* values = rule->get("values")) {
                for (auto& [name, value] : json_record::unsigned_map_of(*values)) {
                    if (value == 0 || value > 255)
                        return invalid(fmt::format("subnet_policy: value {} of {:?} is outside 1 to 255", value, name));
                    converted.values.emplace_back(name, static_cast<uint8_t>(value));
                }
            }
            out->rules.push_back(std::move(converted));
        }
    }
    return std::shared_ptr<const SubnetPolicy>(std::move(out));
}

Result<std::vector<SubnetAuthorityConfig>, ConfigError> convert_authorities(const json_record::Json& list) {
    std::vector<SubnetAuthorityConfig> out;
    for (const auto& entry : list) {
        auto dto = json_record::read(entry, kAuthoritySpec);
        if (!dto) return read_error(dto.error().message);
        auto a = parse_subnet_authority(*dto->string("authority_hex"), json_record::strings_of(*dto->get("root_hexes")),
                                        *dto->unsigned_int("maximum_grant_lifetime_secs"));
        if (!a) return invalid(fmt::format("subnet_authorities: {}", a.error().message));
        out.push_back(std::move(*a));
    }
    for (size_t i = 0; i < out.size(); ++i) {
        for (size_t j = 0; j < i; ++j)
            if (out[j].authority == out[i].authority) return invalid("subnet:duplicate_authority");
        if (out[i].roots.empty()) return invalid("subnet:empty_authority_roots");
        for (size_t j = 0; j < out[i].roots.size(); ++j)
            for (size_t k = 0; k < j; ++k)
                if (out[i].roots[j] == out[i].roots[k]) return invalid("subnet:duplicate_authority_root");
        if (out[i].maximum_grant_lifetime_secs == 0) return invalid("subnet:zero_grant_lifetime");
    }
    return out;
}

Result<SubnetExport, ConfigError> convert_export(const json_record::Json& entry) {
    auto dto = json_record::read(entry, kExportSpec);
    if (!dto) return read_error(dto.error().message);
    SubnetExport out;
    out.name = *dto->string("name");
    const std::string access = *dto->string("access");
    if (access == "same_org" || access == "sameOrg")
        out.access = SubnetExportAccess::SameOrg;
    else if (access == "granted")
        out.access = SubnetExportAccess::Granted;
    else
        return invalid(fmt::format("subnet_exports: unknown access {:?}", access));
    const auto binding = *dto->record("binding");
    const auto ref = *binding.record("subnet");
    const std::string authority_hex = *ref.string("authority_hex");
    auto authority = authority_hex.size() == 64 ? decode_key32(authority_hex) : std::nullopt;
    if (!authority) return invalid("subnet_exports: authority key is not 64 hexadecimal digits");
    out.authority = *authority;
    const auto levels = json_record::unsigned_of(*ref.record("path")->get("levels"));
    if (levels.size() > 4) return invalid("subnet_exports: a path of more than 4 levels");
    out.subnet = pack_levels(levels);
    out.topology_epoch = static_cast<uint32_t>(*binding.unsigned_int("topology_epoch"));
    return out;
}

}  // namespace

Result<NodeConfigInput, ConfigError> config_from_json(std::string_view text) {
    json_record::Json doc;
    DocumentWipe wipe{doc};
    auto read = json_record::read_text(text, kConfigSpec, doc);
    if (!read) return read_error(read.error().message);
    const Record& rec = *read;

    // The checks after reading, in their fixed order whatever the order of the keys in the text.
    const std::string bind_text = *rec.string("bind_addr");
    auto bind = SocketAddr::parse(bind_text);
    if (!bind) return invalid(fmt::format("invalid `bind_addr` {:?}: {}", bind_text, bind.error().message));
    SecretText psk_text;
    psk_text.text = *rec.string("psk_hex");
    auto psk = decode_key32(psk_text.text);
    if (!psk) return invalid("invalid `psk_hex`: expected 64 hexadecimal digits (32 bytes)");

    ZereNodeConfig config = ZereNodeConfig::defaults(*bind, *psk);
    secure_zero(psk->data(), psk->size());

    if (auto ms = rec.unsigned_int("heartbeat_ms")) config.heartbeat_interval = Duration::from_millis(*ms);
    if (auto ms = rec.unsigned_int("session_timeout_ms")) config.session_timeout = Duration::from_millis(*ms);
    if (auto ms = rec.unsigned_int("call_deadline_ms")) config.call_deadline = Duration::from_millis(*ms);
    // A zero among the three is a text that does not read, refused before the subnet settings.
    if (auto checked = config.check(); !checked) return read_error(checked.error().to_string());
    if (auto n = rec.unsigned_int("num_shards")) config.num_shards = static_cast<uint16_t>(*n);
    if (auto ms = rec.unsigned_int("capability_gc_interval_ms"))
        config.capability_gc_interval = Duration::from_millis(*ms);
    if (auto b = rec.boolean("require_signed_capabilities")) config.require_signed_capabilities = *b;
    if (const auto* subnet = rec.get("subnet")) {
        const auto levels = json_record::unsigned_of(*subnet);
        if (levels.empty() || levels.size() > 4) return invalid("`subnet`: 1 to 4 levels expected");
        if (std::any_of(levels.begin(), levels.end(), [](uint64_t l) { return l > 255; }))
            return invalid("`subnet`: a level above 255");
        config.subnet = pack_levels(levels);
    }
    if (auto policy = rec.record("subnet_policy")) {
        auto converted = convert_policy(*policy);
        if (!converted) return std::unexpected(converted.error());
        config.subnet_policy = std::move(*converted);
    }
    if (const auto* authorities = rec.get("subnet_authorities")) {
        auto converted = convert_authorities(*authorities);
        if (!converted) return std::unexpected(converted.error());
        for (auto& a : *converted) config.subnet_authorities.push_back(std::move(a));
    }
    if (const auto* attachment = rec.get("subnet_attachment")) {
        const auto levels = json_record::unsigned_of(*attachment);
        if (levels.size() > 4) return invalid("`subnet_attachment`: more than 4 levels");
        config.subnet_attachment = pack_levels(levels);
    }
    if (auto channel = rec.string("subnet_control_channel")) {
        auto name = channel::ChannelName::make(*channel);
        if (!name) return invalid(fmt::format("invalid `subnet_control_channel`: {}", name.error().to_string()));
        config.subnet_control_channel = std::make_shared<const std::string>(name->to_string());
    }
    if (const auto* exports = rec.get("subnet_exports")) {
        for (const auto& entry : *exports) {
            auto e = convert_export(entry);
            if (!e) return std::unexpected(e.error());
            config.subnet_exports.push_back(std::move(*e));
        }
    }
    if (auto reflex = rec.string("reflex_override")) {
        auto addr = SocketAddr::parse(*reflex);
        if (!addr) return invalid(fmt::format("invalid `reflex_override` {:?}: {}", *reflex, addr.error().message));
        config.reflex_override = *addr;
    }
    // try_port_mapping: its type is checked by the reader; creation makes no use of it.
    if (auto b = rec.boolean("auto_direct_upgrade")) config.auto_direct_upgrade = *b;

    std::optional<std::array<uint8_t, 32>> seed;
    if (rec.has("identity_seed_hex")) {
        config.identity_from_seed = true;
        SecretText seed_text;
        seed_text.text = *rec.string("identity_seed_hex");
        seed = decode_key32(seed_text.text);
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
