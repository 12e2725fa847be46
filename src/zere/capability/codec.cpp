#include "zere/capability/codec.hpp"

#include <algorithm>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/record_codec.hpp"
#include "crypto/blake3.hpp"

namespace qel::zere::capability {

std::vector<uint8_t> to_bytes(const CapabilitySet& set) {
    RecordWriter w;
    w.put_u8(0x01);
    w.put_len(set.tags.size());
    std::string text;
    for (const Tag& t : set.tags) {
        text.clear();
        t.append_to(text);
        w.put_string(text);
    }
    w.put_len(set.metadata.size());
    for (const auto& [k, v] : set.metadata) {
        w.put_string(k);
        w.put_string(v);
    }
    return w.take();
}

namespace {

std::optional<CapabilitySet> from_binary(std::span<const uint8_t> bytes) {
    RecordReader r(bytes.subspan(1));
    // A count beyond the bytes left cannot be satisfied (every tag takes at least two bytes): fail
    // before reserving anything.
    auto count = r.get_len();
    if (!count) return std::nullopt;
    CapabilitySet set;
    set.tags.reserve(std::min<uint64_t>(*count, kMaxReservedTags));
    for (uint64_t i = 0; i < *count; ++i) {
        auto text = r.get_string_view();
        if (!text) return std::nullopt;
        auto tag = Tag::parse(*text);
        if (!tag) return std::nullopt;
        set.tags.insert(std::move(*tag));
    }
    auto entries = r.get_len();
    if (!entries) return std::nullopt;
    for (uint64_t i = 0; i < *entries; ++i) {
        auto k = r.get_string();
        if (!k) return std::nullopt;
        auto v = r.get_string();
        if (!v) return std::nullopt;
        set.metadata.insert_or_assign(std::move(*k), std::move(*v));
    }
    return set;
}

Result<TagSet, TextError> tags_from_json(const nlohmann::json& v) {
    if (!v.is_array()) return text_error("capability tags: expected an array");
    TagSet tags;
    for (const auto& e : v) {
        if (!e.is_string()) return text_error("capability tags: expected a string");
        auto t = Tag::parse(e.get_ref<const std::string&>());
        if (!t) return text_error(t.error().to_string());
        tags.insert(std::move(*t));
    }
    return tags;
}

Result<std::map<std::string, std::string>, TextError> metadata_from_json(const nlohmann::json& v) {
    if (!v.is_object()) return text_error("capability metadata: expected an object");
    std::map<std::string, std::string> out;
    for (const auto& [k, e] : v.items()) {
        if (!e.is_string()) return text_error("capability metadata: expected a string");
        out.emplace(k, e.get<std::string>());
    }
    return out;
}

}  // namespace

Result<CapabilitySet, TextError> capability_set_from_json(const nlohmann::json& value) {
    CapabilitySet set;
    const nlohmann::json* tags = nullptr;
    const nlohmann::json* metadata = nullptr;
    if (value.is_object()) {
        if (auto it = value.find("tags"); it != value.end()) tags = &*it;
        if (auto it = value.find("metadata"); it != value.end()) metadata = &*it;
    } else if (value.is_array()) {
        if (value.size() > 2) return text_error("capability set: invalid length, expected 2 elements");
        if (value.size() > 0) tags = &value[0];
        if (value.size() > 1) metadata = &value[1];
    } else {
        return text_error("capability set: invalid type, expected an object or an array");
    }
    if (tags) {
        auto t = tags_from_json(*tags);
        if (!t) return std::unexpected(t.error());
        set.tags = std::move(*t);
    }
    if (metadata) {
        auto m = metadata_from_json(*metadata);
        if (!m) return std::unexpected(m.error());
        set.metadata = std::move(*m);
    }
    return set;
}

namespace {

constexpr size_t kMaxJsonDepth = 128;

std::optional<CapabilitySet> from_json_text(std::string_view text) {
    size_t depth = 0;
    bool refused = false;
    bool seen_tags = false, seen_metadata = false;
    // Watches the parse for what a parsed value no longer shows: nesting depth and a repeated member
    // at the top level.
    auto cb = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        using E = nlohmann::json::parse_event_t;
        if (event == E::object_start || event == E::array_start) {
            if (++depth > kMaxJsonDepth) refused = true;
        } else if (event == E::object_end || event == E::array_end) {
            --depth;
        } else if (event == E::key && depth == 1) {
            const auto& k = parsed.get_ref<const std::string&>();
            bool& seen = k == "tags" ? seen_tags : seen_metadata;
            if (k == "tags" || k == "metadata") {
                if (seen) refused = true;
                seen = true;
            }
        }
        return true;
    };
    nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/false);
    if (value.is_discarded() || refused) return std::nullopt;
    auto set = capability_set_from_json(value);
    if (!set) return std::nullopt;
    return std::move(*set);
}

}  // namespace

std::optional<CapabilitySet> from_bytes(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return std::nullopt;
    if (bytes[0] == 0x01) return from_binary(bytes);
    if (bytes[0] == '{') {
        return from_json_text(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
    return std::nullopt;
}

std::array<uint8_t, 32> org_capability_key(const Tag& tag) {
    const std::string text = tag.to_string();
    return crypto::blake3_derive_key(
        "qel-org-capability-v1", std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

OrgCapabilityCheck verify_org_capability_bytes(std::span<const uint8_t> bytes,
                                               const std::array<uint8_t, 32>& expected) {
    auto set = from_bytes(bytes);
    if (!set || set->tags.size() != 1 || !set->metadata.empty()) return OrgCapabilityCheck::Malformed;
    // Only the canonical form: no trailing bytes, minimal varints, the tag in its canonical text.
    const std::vector<uint8_t> again = to_bytes(*set);
    if (!std::equal(again.begin(), again.end(), bytes.begin(), bytes.end())) return OrgCapabilityCheck::Malformed;
    return org_capability_key(*set->tags.begin()) == expected ? OrgCapabilityCheck::Accepted
                                                              : OrgCapabilityCheck::KeyMismatch;
}

bool tags_contain(std::span<const std::string> tags, std::string_view query) {
    for (const std::string& text : tags) {
        if (text == query) return true;
        auto t = Tag::parse(text);
        if (!t || t->kind() != Tag::Kind::AxisKeyValue || t->axis() != TagAxis::Software) continue;
        if (t->value() != query || !t->key().starts_with("tool.")) continue;
        const std::string_view rest = t->key().substr(5);
        const size_t dot = rest.find('.');
        if (dot != std::string_view::npos && rest.substr(dot + 1) == "tool_id") return true;
    }
    return false;
}

}  // namespace qel::zere::capability
