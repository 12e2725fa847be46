#include "zere/capability/announcement.hpp"

#include <algorithm>
#include <limits>

#include "base/hex.hpp"
#include "base/json.hpp"
#include "zere/capability/codec.hpp"

namespace qel::zere::capability {

namespace {

template <size_t N>
void append_byte_array(std::string& out, const std::array<uint8_t, N>& bytes) {
    out += '[';
    for (size_t i = 0; i < N; ++i) {
        if (i != 0) out += ',';
        out += std::to_string(bytes[i]);
    }
    out += ']';
}

template <class T, class F>
void append_list(std::string& out, std::string_view key, const std::vector<T>& items, F write) {
    if (items.empty()) return;
    out += ",\"";
    out += key;
    out += "\":[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i != 0) out += ',';
        write(items[i]);
    }
    out += ']';
}

}  // namespace

void append_capabilities_json(std::string& out, const CapabilitySet& set) {
    std::vector<std::string> texts;
    texts.reserve(set.tags.size());
    for (const Tag& t : set.tags) texts.push_back(t.to_string());
    // std::string compares its chars as unsigned bytes (char_traits<char>::lt), prefixes first.
    std::sort(texts.begin(), texts.end());
    out += "{\"tags\":[";
    for (size_t i = 0; i < texts.size(); ++i) {
        if (i != 0) out += ',';
        json_append_quoted(out, texts[i]);
    }
    out += "],\"metadata\":{";
    bool first = true;
    for (const auto& [k, v] : set.metadata) {  // std::map orders by key bytes
        if (!first) out += ',';
        first = false;
        json_append_quoted(out, k);
        out += ':';
        json_append_quoted(out, v);
    }
    out += "}}";
}

namespace {

// The writer behind the signed payload (full = false) and the wire form (full = true).
std::string write_announcement(const CapabilityAnnouncement& a, bool full) {
    std::string out;
    out.reserve(256 + 32 * a.capabilities.tags.size());
    out += "{\"node_id\":";
    out += std::to_string(a.node_id);
    out += ",\"entity_id\":\"";
    out += hex_encode(a.entity_id);
    out += "\",\"version\":";
    out += std::to_string(a.version);
    out += ",\"timestamp_ns\":";
    out += std::to_string(a.timestamp_ns);
    out += ",\"ttl_secs\":";
    out += std::to_string(a.ttl_secs);
    out += ",\"capabilities\":";
    append_capabilities_json(out, a.capabilities);
    if (full && a.signature) {
        out += ",\"signature\":\"";
        out += hex_encode(*a.signature);
        out += '"';
    }
    if (full && a.hop_count != 0) {
        out += ",\"hop_count\":";
        out += std::to_string(a.hop_count);
    }
    if (a.reflex_addr) {
        out += ",\"reflex_addr\":";
        json_append_quoted(out, a.reflex_addr->to_string());
    }
    append_list(out, "allowed_nodes", a.allowed_nodes, [&](uint64_t id) { out += std::to_string(id); });
    append_list(out, "allowed_subnets", a.allowed_subnets, [&](const auto& id) { append_byte_array(out, id); });
    append_list(out, "allowed_groups", a.allowed_groups, [&](const auto& id) { append_byte_array(out, id); });
    if (a.owner_cert) {
        out += ",\"owner_cert\":\"";
        out += hex_encode(a.owner_cert->to_bytes());
        out += '"';
    }
    if (full && a.seen_at) {
        out += ",\"seen_at\":";
        json_append_quoted(out, a.seen_at->to_string());
    }
    out += '}';
    return out;
}

}  // namespace

std::string CapabilityAnnouncement::signed_payload() const { return write_announcement(*this, false); }

std::string CapabilityAnnouncement::to_json() const { return write_announcement(*this, true); }

void CapabilityAnnouncement::sign(const EntityKeypair& key) {
    const std::string payload = signed_payload();
    signature = key.sign(std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
}

bool CapabilityAnnouncement::verify_signature() const {
    if (!signature) return false;
    const std::string payload = signed_payload();
    return verify_ed25519(std::span<const uint8_t, 32>(entity_id),
                          std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()), *signature);
}

// ---- reader ----

namespace {

using Json = nlohmann::json;

// The keys in table order; an array gives the same values by position.
constexpr std::array<std::string_view, 13> kKeys = {
    "node_id",   "entity_id",   "version",       "timestamp_ns",    "ttl_secs",       "capabilities", "signature",
    "hop_count", "reflex_addr", "allowed_nodes", "allowed_subnets", "allowed_groups", "owner_cert"};
constexpr size_t kRequired = 6;
// The relay's key, after the table (object form only).
constexpr std::string_view kSeenAt = "seen_at";
// Nesting the reader accepts (objects and arrays count one level each).
constexpr size_t kMaxDepth = 128;

std::unexpected<TextError> field_error(std::string_view key, std::string_view what) {
    return text_error(std::string(key) + ": " + std::string(what));
}

Result<uint64_t, TextError> read_number(std::string_view key, const Json& v, uint64_t max) {
    if (!v.is_number_unsigned()) {
        if (v.is_number_integer()) return field_error(key, "invalid value, expected a non-negative integer");
        return field_error(key, "invalid type, expected an integer");
    }
    const uint64_t n = v.get<uint64_t>();
    if (n > max) return field_error(key, "number out of range");
    return n;
}

// One number 0 to 255 (the hop count, and the bytes of the subnet and group arrays).
Result<uint8_t, TextError> read_byte(std::string_view key, const Json& v) {
    auto n = read_number(key, v, 255);
    if (!n) return std::unexpected(n.error());
    return static_cast<uint8_t>(*n);
}

Result<std::vector<uint8_t>, TextError> read_hex(std::string_view key, const Json& v) {
    if (!v.is_string()) return field_error(key, "invalid type, expected a string");
    const auto& text = v.get_ref<const std::string&>();
    if (text.size() % 2 != 0) return field_error(key, "odd number of hex digits");
    auto bytes = hex_decode(text);
    if (!bytes) return field_error(key, "invalid hex digit");
    return std::move(*bytes);
}

// Null (absent) or socket address text.
Result<std::optional<platform::SocketAddr>, TextError> read_addr(std::string_view key, const Json& v) {
    if (v.is_null()) return std::optional<platform::SocketAddr>{};
    if (!v.is_string()) return field_error(key, "invalid type, expected a string");
    auto addr = platform::SocketAddr::parse(v.get_ref<const std::string&>());
    if (!addr) return field_error(key, "invalid socket address syntax");
    return std::optional<platform::SocketAddr>(*addr);
}

template <size_t N>
Result<std::array<uint8_t, N>, TextError> read_byte_array(std::string_view key, const Json& v) {
    if (!v.is_array()) return field_error(key, "invalid type, expected an array");
    if (v.size() != N) return field_error(key, "invalid length, expected " + std::to_string(N) + " bytes");
    std::array<uint8_t, N> out{};
    for (size_t i = 0; i < N; ++i) {
        auto b = read_byte(key, v[i]);
        if (!b) return std::unexpected(b.error());
        out[i] = *b;
    }
    return out;
}

template <size_t N>
Result<std::vector<std::array<uint8_t, N>>, TextError> read_id_list(std::string_view key, const Json& v) {
    if (v.is_null()) return std::vector<std::array<uint8_t, N>>{};
    if (!v.is_array()) return field_error(key, "invalid type, expected an array");
    std::vector<std::array<uint8_t, N>> out;
    out.reserve(v.size());
    for (const Json& e : v) {
        auto id = read_byte_array<N>(key, e);
        if (!id) return std::unexpected(id.error());
        out.push_back(*id);
    }
    return out;
}

// Stores the value of the field at table position `index`.
Result<void, TextError> read_field(CapabilityAnnouncement& a, size_t index, const Json& v) {
    const std::string_view key = kKeys[index];
    constexpr uint64_t u64max = std::numeric_limits<uint64_t>::max();
    switch (index) {
        case 0: {
            auto n = read_number(key, v, u64max);
            if (!n) return std::unexpected(n.error());
            a.node_id = *n;
            return {};
        }
        case 1: {
            auto bytes = read_hex(key, v);
            if (!bytes) return std::unexpected(bytes.error());
            if (bytes->size() != a.entity_id.size()) return text_error("entity_id must be 32 bytes");
            std::copy(bytes->begin(), bytes->end(), a.entity_id.begin());
            return {};
        }
        case 2:
        case 3: {
            auto n = read_number(key, v, u64max);
            if (!n) return std::unexpected(n.error());
            (index == 2 ? a.version : a.timestamp_ns) = *n;
            return {};
        }
        case 4: {
            auto n = read_number(key, v, std::numeric_limits<uint32_t>::max());
            if (!n) return std::unexpected(n.error());
            a.ttl_secs = static_cast<uint32_t>(*n);
            return {};
        }
        case 5: {
            auto set = capability_set_from_json(v);
            if (!set) return field_error(key, set.error().message);
            a.capabilities = std::move(*set);
            return {};
        }
        case 6: {
            if (v.is_null()) return {};
            auto bytes = read_hex(key, v);
            if (!bytes) return std::unexpected(bytes.error());
            if (bytes->size() != 64) return text_error("signature must be 64 bytes");
            Signature sig{};
            std::copy(bytes->begin(), bytes->end(), sig.begin());
            a.signature = sig;
            return {};
        }
        case 7: {
            if (v.is_null()) return {};
            auto b = read_byte(key, v);
            if (!b) return std::unexpected(b.error());
            a.hop_count = *b;
            return {};
        }
        case 8: {
            auto addr = read_addr(key, v);
            if (!addr) return std::unexpected(addr.error());
            a.reflex_addr = *addr;
            return {};
        }
        case 9: {
            if (v.is_null()) return {};
            if (!v.is_array()) return field_error(key, "invalid type, expected an array");
            a.allowed_nodes.clear();
            a.allowed_nodes.reserve(v.size());
            for (const Json& e : v) {
                auto n = read_number(key, e, u64max);
                if (!n) return std::unexpected(n.error());
                a.allowed_nodes.push_back(*n);
            }
            return {};
        }
        case 10: {
            auto list = read_id_list<16>(key, v);
            if (!list) return std::unexpected(list.error());
            a.allowed_subnets = std::move(*list);
            return {};
        }
        case 11: {
            auto list = read_id_list<32>(key, v);
            if (!list) return std::unexpected(list.error());
            a.allowed_groups = std::move(*list);
            return {};
        }
        case 12: {
            if (v.is_null()) return {};
            auto bytes = read_hex(key, v);
            if (!bytes) return std::unexpected(bytes.error());
            if (bytes->size() != authority::kOwnerCertLen) return text_error("owner_cert must be 156 bytes");
            auto cert = authority::OwnerCert::from_bytes(*bytes);
            if (!cert) return field_error(key, authority::to_string(cert.error()));
            a.owner_cert = *cert;
            return {};
        }
        default: return {};
    }
}

std::optional<size_t> key_index(std::string_view key) {
    for (size_t i = 0; i < kKeys.size(); ++i)
        if (kKeys[i] == key) return i;
    return std::nullopt;
}

}  // namespace

Result<CapabilityAnnouncement, TextError> CapabilityAnnouncement::from_json(std::string_view text) {
    // A parsed value no longer shows a repeated member, so the parse itself is watched: the
    // announcement's own keys and the "tags"/"metadata" members of its capability set may each
    // appear once (a repeated metadata key keeps its last value). Nesting is bounded too.
    size_t depth = 0;
    bool top_is_array = false;
    size_t top_elements = 0;       // array form: elements begun at the top level
    std::string top_key;           // object form: the member being read at the top level
    bool in_capabilities = false;  // inside the capability set's own object
    std::array<bool, kKeys.size()> seen{};
    bool seen_relay_key = false;
    bool seen_tags = false, seen_metadata = false;
    std::optional<std::string> failure;

    auto cb = [&](int, Json::parse_event_t event, Json& parsed) {
        using E = Json::parse_event_t;
        if (failure) return true;
        switch (event) {
            case E::object_start:
            case E::array_start: {
                if (depth == 0) {
                    top_is_array = event == E::array_start;
                } else if (depth == 1) {
                    const bool caps = top_is_array ? top_elements == 5 : top_key == "capabilities";
                    in_capabilities = caps && event == E::object_start;
                    if (top_is_array) ++top_elements;
                }
                if (++depth > kMaxDepth) failure = "nesting too deep";
                break;
            }
            case E::object_end:
            case E::array_end:
                if (depth == 2) in_capabilities = false;
                --depth;
                break;
            case E::key: {
                const auto& k = parsed.get_ref<const std::string&>();
                if (depth == 1 && !top_is_array) {
                    top_key = k;
                    bool* s = nullptr;
                    if (auto i = key_index(k)) s = &seen[*i];
                    if (k == kSeenAt) s = &seen_relay_key;
                    if (s && *s) failure = "duplicate field `" + k + "`";
                    if (s) *s = true;
                } else if (depth == 2 && in_capabilities && (k == "tags" || k == "metadata")) {
                    bool& s = k == "tags" ? seen_tags : seen_metadata;
                    if (s) failure = "capabilities: duplicate field `" + k + "`";
                    s = true;
                }
                break;
            }
            case E::value:
                if (depth == 1 && top_is_array) ++top_elements;
                break;
        }
        return true;
    };
    Json value = Json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/false);
    if (failure) return text_error(*failure);
    if (value.is_discarded()) return text_error("announcement: invalid JSON");

    CapabilityAnnouncement a;
    if (value.is_object()) {
        for (size_t i = 0; i < kKeys.size(); ++i) {
            auto it = value.find(std::string(kKeys[i]));
            if (it == value.end()) {
                if (i < kRequired) return text_error("missing field `" + std::string(kKeys[i]) + "`");
                continue;
            }
            auto r = read_field(a, i, *it);
            if (!r) return std::unexpected(r.error());
        }
        if (auto it = value.find(std::string(kSeenAt)); it != value.end()) {
            auto addr = read_addr(kSeenAt, *it);
            if (!addr) return std::unexpected(addr.error());
            a.seen_at = *addr;
        }
    } else if (value.is_array()) {
        if (value.size() < kRequired)
            return text_error("invalid length " + std::to_string(value.size()) + ", expected at least 6 elements");
        if (value.size() > kKeys.size())
            return text_error("invalid length " + std::to_string(value.size()) + ", expected at most 13 elements");
        for (size_t i = 0; i < value.size(); ++i) {
            auto r = read_field(a, i, value[i]);
            if (!r) return std::unexpected(r.error());
        }
    } else {
        return text_error("announcement: invalid type, expected an object or an array");
    }
    return a;
}

void CapabilityAnnouncement::strip_reserved_metadata() {
    for (std::string_view key : kReservedMetadataKeys) capabilities.metadata.erase(std::string(key));
}

size_t sanitize_heat_tags(TagSet& tags) {
    constexpr size_t kMaxBlobHeat = 256;
    std::vector<std::string> causal;
    for (const Tag& t : tags) {
        if (t.kind() != Tag::Kind::Reserved || t.prefix() != "causal:") continue;
        const std::string_view rest = t.rest();
        causal.emplace_back(rest.substr(0, rest.find_first_of(":[")));
    }
    size_t blob_kept = 0;
    size_t removed = 0;
    for (auto it = tags.begin(); it != tags.end();) {
        bool keep = true;
        if (it->kind() == Tag::Kind::Reserved && it->prefix() == "heat:") {
            const std::string_view value = it->rest();
            if (value.starts_with("blob:")) {
                keep = blob_kept < kMaxBlobHeat;
                if (keep) ++blob_kept;
            } else {
                const std::string_view name = value.substr(0, value.find('='));
                keep = std::find(causal.begin(), causal.end(), name) != causal.end();
            }
        }
        if (keep) {
            ++it;
        } else {
            it = tags.erase(it);
            ++removed;
        }
    }
    return removed;
}

}  // namespace qel::zere::capability
