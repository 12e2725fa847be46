#include "zere/channel/config_registry.hpp"

#include <algorithm>

#include "zere/subnet/id.hpp"

namespace qel::zere::channel {

std::string_view to_string(ChannelVisibility v) noexcept {
    switch (v) {
        case ChannelVisibility::SubnetLocal: return "subnet-local";
        case ChannelVisibility::ParentVisible: return "parent-visible";
        case ChannelVisibility::Exported: return "exported";
        case ChannelVisibility::Global: return "global";
    }
    return "global";
}

std::optional<ChannelVisibility> visibility_from_byte(uint8_t b) noexcept {
    if (b > 3) return std::nullopt;
    return static_cast<ChannelVisibility>(b);
}

namespace {
template <class Map, class K>
void add_unique(Map& map, const K& key, const std::string& name) {
    map.update_or_insert(
        key, [] { return std::vector<std::string>{}; },
        [&](std::vector<std::string>& names) {
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
        });
}
}  // namespace

void ChannelConfigRegistry::insert(ChannelConfig config) {
    std::lock_guard lock(registration_lock_);
    const uint64_t hash = config.id.hash();
    std::string name = config.id.to_string();
    exact_.insert_or_assign(name, std::move(config));
    add_unique(names_by_hash_, hash, name);
    add_unique(names_by_hint_, channel_hint(hash), name);
}

void ChannelConfigRegistry::add_prefix_key_locked(const std::string& prefix) {
    auto keys = std::make_shared<std::vector<std::string>>(*prefix_keys_.load(std::memory_order_acquire));
    if (std::find(keys->begin(), keys->end(), prefix) != keys->end()) return;
    keys->push_back(prefix);
    prefix_keys_.store(std::move(keys), std::memory_order_release);
}

void ChannelConfigRegistry::insert_prefix(std::string prefix, ChannelConfig config) {
    std::lock_guard lock(registration_lock_);
    const std::string key = prefix;
    prefixes_.insert_or_assign(std::move(prefix), std::move(config));
    add_prefix_key_locked(key);
}

bool ChannelConfigRegistry::insert_if_absent(ChannelConfig config) {
    std::lock_guard lock(registration_lock_);
    const uint64_t hash = config.id.hash();
    std::string name = config.id.to_string();
    if (!exact_.try_emplace(name, std::move(config))) return false;
    add_unique(names_by_hash_, hash, name);
    add_unique(names_by_hint_, channel_hint(hash), name);
    return true;
}

bool ChannelConfigRegistry::insert_prefix_if_absent(std::string prefix, ChannelConfig config) {
    std::lock_guard lock(registration_lock_);
    const std::string key = prefix;
    if (!prefixes_.try_emplace(std::move(prefix), std::move(config))) return false;
    add_prefix_key_locked(key);
    return true;
}

std::optional<ChannelConfig> ChannelConfigRegistry::get_exact(std::string_view name) const {
    return exact_.get(std::string(name));
}

std::optional<ChannelConfig> ChannelConfigRegistry::get_prefix(std::string_view prefix) const {
    return prefixes_.get(std::string(prefix));
}

std::optional<std::string> ChannelConfigRegistry::longest_prefix_match(std::string_view name) const {
    // The keys' snapshot, not the map: a scan of the map takes every shard's lock, and every publish
    // asks this once.
    const auto keys = prefix_keys_.load(std::memory_order_acquire);
    const std::string* best = nullptr;
    for (const std::string& key : *keys) {
        if (key.size() > name.size() || name.compare(0, key.size(), key) != 0) continue;
        if (!best || key.size() > best->size()) best = &key;
    }
    if (!best) return std::nullopt;
    return *best;
}

std::optional<ResolvedConfig> ChannelConfigRegistry::resolve_with_prefix(std::string_view name) const {
    if (auto exact = get_exact(name)) return ResolvedConfig{std::move(*exact), std::nullopt};
    auto prefix = longest_prefix_match(name);
    if (!prefix) return std::nullopt;
    // Removed between the scan and this lookup: as if it had never matched.
    auto config = get_prefix(*prefix);
    if (!config) return std::nullopt;
    return ResolvedConfig{std::move(*config), std::move(*prefix)};
}

std::optional<ChannelConfig> ChannelConfigRegistry::get(std::string_view name) const {
    auto r = resolve_with_prefix(name);
    if (!r) return std::nullopt;
    return std::move(r->config);
}

std::vector<std::string> ChannelConfigRegistry::names_by_hash(uint64_t hash) const {
    return names_by_hash_.get(hash).value_or(std::vector<std::string>{});
}

std::vector<std::string> ChannelConfigRegistry::names_by_hint(uint16_t hint) const {
    return names_by_hint_.get(hint).value_or(std::vector<std::string>{});
}

void SubnetExportTable::set_targets(uint64_t channel_hash, std::vector<SubnetId> targets) {
    targets_.insert_or_assign(channel_hash, std::move(targets));
}

std::optional<std::vector<SubnetId>> SubnetExportTable::targets_for(uint64_t channel_hash) const {
    return targets_.get(channel_hash);
}

bool visibility_allows(ChannelVisibility visibility, SubnetId own_subnet, std::optional<SubnetId> peer_subnet,
                       uint64_t channel_hash, SubnetExportTable* exports) {
    bool allowed = true;
    switch (visibility) {
        case ChannelVisibility::SubnetLocal: allowed = own_subnet == peer_subnet.value_or(0); break;
        case ChannelVisibility::ParentVisible:
            if (!peer_subnet)
                allowed = own_subnet == 0;
            else if (*peer_subnet == 0)
                allowed = true;
            else
                allowed = subnet::SubnetId(*peer_subnet).contains(subnet::SubnetId(own_subnet));
            break;
        case ChannelVisibility::Exported: {
            if (!exports) return false;  // no gateway: refused, not counted
            auto targets = peer_subnet ? exports->targets_for(channel_hash) : std::nullopt;
            allowed = false;
            if (targets)
                for (SubnetId t : *targets)
                    if (subnet::SubnetId(t).contains(subnet::SubnetId(*peer_subnet))) {
                        allowed = true;
                        break;
                    }
            break;
        }
        case ChannelVisibility::Global: allowed = true; break;
    }
    if (exports) exports->count(allowed);
    return allowed;
}

}  // namespace qel::zere::channel
