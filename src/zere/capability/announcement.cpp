#include "zere/capability/announcement.hpp"

#include <algorithm>

#include "base/hex.hpp"
#include "base/json.hpp"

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

std::string CapabilityAnnouncement::signed_payload() const {
    std::string out;
    out.reserve(256 + 32 * capabilities.tags.size());
    out += "{\"node_id\":";
    out += std::to_string(node_id);
    out += ",\"entity_id\":\"";
    out += hex_encode(entity_id);
    out += "\",\"version\":";
    out += std::to_string(version);
    out += ",\"timestamp_ns\":";
    out += std::to_string(timestamp_ns);
    out += ",\"ttl_secs\":";
    out += std::to_string(ttl_secs);
    out += ",\"capabilities\":";
    append_capabilities_json(out, capabilities);
    if (reflex_addr) {
        out += ",\"reflex_addr\":";
        json_append_quoted(out, reflex_addr->to_string());
    }
    append_list(out, "allowed_nodes", allowed_nodes, [&](uint64_t id) { out += std::to_string(id); });
    append_list(out, "allowed_subnets", allowed_subnets, [&](const auto& id) { append_byte_array(out, id); });
    append_list(out, "allowed_groups", allowed_groups, [&](const auto& id) { append_byte_array(out, id); });
    if (owner_cert) {
        out += ",\"owner_cert\":\"";
        out += hex_encode(owner_cert->to_bytes());
        out += '"';
    }
    out += '}';
    return out;
}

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

}  // namespace qel::zere::capability
