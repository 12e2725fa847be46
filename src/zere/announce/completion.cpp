#include "zere/announce/completion.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "zere/announce/state.hpp"
#include "zere/traversal/component.hpp"

namespace qel::zere::announce {

namespace {

void add_text(CapabilitySet& set, std::string_view text) {
    if (auto tag = capability::Tag::parse(text)) set.add_tag(std::move(*tag));
}

std::string join_commas(const std::vector<std::string>& list) {
    std::string out;
    for (size_t i = 0; i < list.size(); ++i) {
        if (i) out += ',';
        out += list[i];
    }
    return out;
}

}  // namespace

std::string static_key_tag_text(const std::array<uint8_t, 32>& key) {
    return std::string(kStaticKeyTagPrefix) + fmt::format("{:02x}", fmt::join(key, ""));
}

std::optional<std::array<uint8_t, 32>> static_key_of_tag(std::string_view text) {
    if (!text.starts_with(kStaticKeyTagPrefix)) return std::nullopt;
    const std::string_view hex = text.substr(kStaticKeyTagPrefix.size());
    if (hex.size() != 64) return std::nullopt;
    const auto digit = [](char ch) -> int {
        if (ch >= '0' && ch <= '9') return ch - '0';
        if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
        return -1;
    };
    std::array<uint8_t, 32> key{};
    for (size_t i = 0; i < key.size(); ++i) {
        const int hi = digit(hex[2 * i]);
        const int lo = digit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        key[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
    return key;
}

std::optional<std::array<uint8_t, 32>> announced_static_key(const folds::CapabilityFold& index, uint64_t node) {
    for (const folds::IndexedEntry& e : folds::CapabilityIndex::entries_of(index, node))
        for (const std::string& text : e.content.tags)
            if (auto key = static_key_of_tag(text)) return key;
    return std::nullopt;
}

std::string nat_tag_text(uint8_t nat_type) { return "nat:" + std::string(traversal::nat_class_name(nat_type)); }

void remove_tag_text(CapabilitySet& set, std::string_view text) {
    if (auto tag = capability::Tag::parse(text)) set.tags.erase(*tag);
}

uint64_t complete_services_tools_features(const AnnounceComponent& c, CapabilitySet& set) {
    // 1. Served services.
    const uint64_t generation = c.served->generation();
    if (!c.served->empty()) {
        for (const auto& name : c.served->names_with_scope(ServiceScope::Public)) add_text(set, "qrpc:" + name);
        for (const auto& name : c.served->names_with_scope(ServiceScope::OwnerOrg))
            remove_tag_text(set, "qrpc:" + name);
        for (const auto& name : c.served->names_with_scope(ServiceScope::ProviderGrant))
            remove_tag_text(set, "qrpc:" + name);
    }
    // 2. Published tools.
    if (c.tools->size() != 0) {
        auto snapshot = c.tools->snapshot();
        std::vector<capability::ToolCapability> described;
        described.reserve(snapshot->size());
        for (const auto& t : *snapshot) {
            capability::ToolCapability d;
            d.tool_id = t.tool_id;
            d.name = t.name;
            d.version = t.version;
            d.input_schema = t.input_schema;
            d.output_schema = t.output_schema;
            d.requires_ = t.requires_;
            d.estimated_time_ms = t.estimated_time_ms;
            d.stateless = t.stateless;
            described.push_back(std::move(d));
        }
        set.extend_tools(described);
        bool any_bridged = false;
        for (const auto& t : *snapshot) {
            add_text(set, "ai-tool:" + t.tool_id);
            const std::string prefix = "tool::" + t.tool_id + "::";
            if (t.description) set.metadata[prefix + "description"] = *t.description;
            if (t.streaming) set.metadata[prefix + "streaming"] = "1";
            if (!t.tags.empty()) set.metadata[prefix + "tags"] = join_commas(t.tags);
            if (t.pricing_terms) set.metadata[prefix + "pricing_terms"] = *t.pricing_terms;
            if (t.bridged) {
                any_bridged = true;
                add_text(set, t.tool_id);
                for (const auto& [key, value] : t.bridge_metadata) set.metadata[key] = value;
            }
        }
        if (any_bridged) add_text(set, kBridgeTag);
    }
    // 3. Feature tag.
    if (c.settings.ack_ranges) add_text(set, kAckRangesTag);
    return generation;
}

std::optional<SocketAddr> complete_nat(const AnnounceComponent& c, CapabilitySet& set) {
    std::lock_guard lock(*c.traversal_lock);
    const uint8_t nat = c.nat_class->load(std::memory_order_acquire);
    std::optional<SocketAddr> reflex;
    if (auto a = c.reflex_addr->load(std::memory_order_acquire)) reflex = *a;
    for (auto it = set.tags.begin(); it != set.tags.end();) {
        const std::string text = it->to_string();
        if (text.starts_with("nat:") || text.starts_with(kStaticKeyTagPrefix))
            it = set.tags.erase(it);
        else
            ++it;
    }
    add_text(set, nat_tag_text(nat));
    if (c.static_key) add_text(set, static_key_tag_text(*c.static_key));
    return reflex;
}

Completed complete_capabilities(const AnnounceComponent& c, CapabilitySet set) {
    Completed out;
    out.service_generation = complete_services_tools_features(c, set);
    out.reflex_addr = complete_nat(c, set);
    out.set = std::move(set);
    return out;
}

std::optional<CapabilitySet> scoped_capabilities(const AnnounceComponent& c, const CapabilitySet& completed) {
    const auto owner = c.served->names_with_scope(ServiceScope::OwnerOrg);
    const auto grant = c.served->names_with_scope(ServiceScope::ProviderGrant);
    if (owner.empty() && grant.empty()) return std::nullopt;
    CapabilitySet scoped = completed;
    for (const auto& name : owner) add_text(scoped, "qrpc:" + name);
    for (const auto& name : grant) add_text(scoped, "qrpc:" + name);
    return scoped;
}

}  // namespace qel::zere::announce
