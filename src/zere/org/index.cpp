#include "zere/org/index.hpp"

#include <algorithm>
#include <limits>

namespace qel::zere::org {

OrgExpiryKey OrgExpiryKey::of(const OrgAudienceKey& audience, const Id32& entity_id) noexcept {
    return OrgExpiryKey{static_cast<uint8_t>(audience.kind == kOwnerAudienceKind ? 1 : 0), audience.scope_id,
                        audience.audience_id, entity_id};
}

OrgAudienceKey OrgExpiryKey::audience() const noexcept {
    return OrgAudienceKey{owner() ? kOwnerAudienceKind : kGrantAudienceKind, scope_id, audience_id};
}

// ---- change tracker ------------------------------------------------------------------------------

void OrgChangeTracker::record(const std::set<OrgCapabilityId>& ids, uint64_t generation) {
    for (const auto& id : ids) {
        if (last_.size() >= kMaxIds && !last_.contains(id)) {
            // Full: forget everything recorded so far; older readers must read everything.
            forgotten_up_to_ = generation == 0 ? 0 : generation - 1;
            forgot_ = true;
            last_.clear();
        }
        last_[id] = generation;
    }
}

std::optional<std::set<OrgCapabilityId>> OrgChangeTracker::since(uint64_t generation) const {
    if (forgot_ && generation < forgotten_up_to_) return std::nullopt;
    std::set<OrgCapabilityId> out;
    for (const auto& [id, g] : last_)
        if (g > generation) out.insert(id);
    return out;
}

// ---- index ---------------------------------------------------------------------------------------

OrgScopedIndex::OrgScopedIndex(uint64_t main_generation, uint64_t owner_generation)
    : main_generation_(main_generation), owner_generation_(owner_generation) {
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    exhausted_ = main_generation_ == kMax || owner_generation_ == kMax;
}

uint64_t OrgScopedIndex::bump(uint64_t& counter) noexcept {
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    if (counter >= kMax - 1) {
        counter = kMax;
        exhausted_ = true;
    } else {
        ++counter;
    }
    return counter;
}

void OrgScopedIndex::advance(const std::set<OrgCapabilityId>& main_ids, const std::set<OrgCapabilityId>& owner_ids) {
    if (!main_ids.empty()) main_changes_.record(main_ids, bump(main_generation_));
    if (!owner_ids.empty()) owner_changes_.record(owner_ids, bump(owner_generation_));
    if (!main_ids.empty() && listener_) listener_(main_ids);
}

void OrgScopedIndex::erase_secondary(const OrgExpiryKey& key, const OrgIndexEntry& e) {
    by_expiry_.erase({e.expires_at, key});
    for (const auto& id : e.capability_ids) {
        auto it = by_capability_.find(id);
        if (it == by_capability_.end()) continue;
        it->second.erase(key);
        if (it->second.empty()) by_capability_.erase(it);
    }
}

void OrgScopedIndex::add_secondary(const OrgExpiryKey& key, const OrgIndexEntry& e) {
    by_expiry_.insert({e.expires_at, key});
    for (const auto& id : e.capability_ids) by_capability_[id].insert(key);
}

size_t OrgScopedIndex::remove_keys(const std::vector<OrgExpiryKey>& keys) {
    std::set<OrgCapabilityId> a, b;
    size_t removed = 0;
    for (const auto& key : keys) {
        auto it = entries_.find(key);
        if (it == entries_.end()) continue;  // already gone: contributes nothing
        const OrgIndexEntry& e = it->second;
        a.insert(e.capability_ids.begin(), e.capability_ids.end());
        if (key.owner()) b.insert(e.capability_ids.begin(), e.capability_ids.end());
        erase_secondary(key, e);
        auto pa = per_audience_.find(e.audience);
        if (pa != per_audience_.end() && --pa->second == 0) per_audience_.erase(pa);
        if (!key.owner()) --grant_entries_;
        entries_.erase(it);
        ++removed;
    }
    advance(a, b);
    return removed;
}

size_t OrgScopedIndex::expire_due(uint64_t now_unix_secs) {
    std::vector<OrgExpiryKey> due;
    for (auto it = by_expiry_.begin(); it != by_expiry_.end() && it->first <= now_unix_secs; ++it)
        due.push_back(it->second);
    if (due.empty()) return 0;
    return remove_keys(due);
}

std::optional<uint64_t> OrgScopedIndex::earliest_expiry() const {
    if (by_expiry_.empty()) return std::nullopt;
    return by_expiry_.begin()->first;
}

size_t OrgScopedIndex::audience_size(const OrgAudienceKey& audience) const {
    auto it = per_audience_.find(audience);
    return it == per_audience_.end() ? 0 : it->second;
}

OrgIndexOutcome OrgScopedIndex::upsert(OrgIndexEntry entry, uint64_t now_unix_secs,
                                       const std::function<bool(const Id32&)>& grant_installed) {
    if (entry.capability_ids.size() > kMaxCapabilityIds) return OrgIndexOutcome::TooManyCapabilities;
    std::sort(entry.capability_ids.begin(), entry.capability_ids.end());
    entry.capability_ids.erase(std::unique(entry.capability_ids.begin(), entry.capability_ids.end()),
                               entry.capability_ids.end());
    const OrgExpiryKey key = OrgExpiryKey::of(entry.audience, entry.entity_id);
    const bool owner = key.owner();

    if (auto it = entries_.find(key); it != entries_.end()) {
        if (entry.version <= it->second.version) return OrgIndexOutcome::Stale;
        std::set<OrgCapabilityId> touched(it->second.capability_ids.begin(), it->second.capability_ids.end());
        touched.insert(entry.capability_ids.begin(), entry.capability_ids.end());
        erase_secondary(key, it->second);
        it->second = std::move(entry);
        add_secondary(key, it->second);
        advance(touched, owner ? touched : std::set<OrgCapabilityId>{});
        return OrgIndexOutcome::Replaced;
    }

    auto at_capacity = [&] { return owner ? entries_.size() >= kTotalCapacity : grant_entries_ >= kGrantCapacity; };
    if (at_capacity()) {
        (void)expire_due(now_unix_secs);
        if (at_capacity()) {
            // Entries of grant audiences this node no longer holds cannot be read again here; they
            // make room. Owner-audience entries and those of installed grants stay.
            std::vector<OrgExpiryKey> evictable;
            for (const auto& [k, e] : entries_)
                if (!k.owner() && !(grant_installed && grant_installed(k.scope_id))) evictable.push_back(k);
            (void)remove_keys(evictable);
        }
        if (at_capacity()) return OrgIndexOutcome::Full;
    }
    if (audience_size(entry.audience) >= kPerAudience) {
        (void)expire_due(now_unix_secs);
        if (audience_size(entry.audience) >= kPerAudience) return OrgIndexOutcome::Full;
    }
    std::set<OrgCapabilityId> touched(entry.capability_ids.begin(), entry.capability_ids.end());
    ++per_audience_[entry.audience];
    if (!owner) ++grant_entries_;
    auto [it, _] = entries_.emplace(key, std::move(entry));
    add_secondary(key, it->second);
    advance(touched, owner ? touched : std::set<OrgCapabilityId>{});
    return OrgIndexOutcome::Inserted;
}

size_t OrgScopedIndex::remove_entity(const Id32& entity_id) {
    std::vector<OrgExpiryKey> keys;
    for (const auto& [k, e] : entries_)
        if (k.entity_id == entity_id) keys.push_back(k);
    return remove_keys(keys);
}

size_t OrgScopedIndex::remove_entity_in(const OrgAudienceKey& audience, const Id32& entity_id) {
    return remove_keys({OrgExpiryKey::of(audience, entity_id)});
}

size_t OrgScopedIndex::remove_audience(const OrgAudienceKey& audience) {
    std::vector<OrgExpiryKey> keys;
    for (const auto& [k, e] : entries_)
        if (e.audience == audience) keys.push_back(k);
    return remove_keys(keys);
}

size_t OrgScopedIndex::remove_if(const std::function<bool(const OrgIndexEntry&)>& pred) {
    std::vector<OrgExpiryKey> keys;
    for (const auto& [k, e] : entries_)
        if (pred(e)) keys.push_back(k);
    return remove_keys(keys);
}

const OrgIndexEntry* OrgScopedIndex::find(const OrgAudienceKey& audience, const Id32& entity_id) const {
    auto it = entries_.find(OrgExpiryKey::of(audience, entity_id));
    return it == entries_.end() ? nullptr : &it->second;
}

std::vector<const OrgIndexEntry*> OrgScopedIndex::entries_with(const OrgCapabilityId& id) const {
    std::vector<const OrgIndexEntry*> out;
    auto it = by_capability_.find(id);
    if (it == by_capability_.end()) return out;
    for (const auto& key : it->second)
        if (auto e = entries_.find(key); e != entries_.end()) out.push_back(&e->second);
    return out;
}

void OrgScopedIndex::for_each(const std::function<void(const OrgIndexEntry&)>& fn) const {
    for (const auto& [k, e] : entries_) fn(e);
}

}  // namespace qel::zere::org
