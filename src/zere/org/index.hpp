#pragma once
// The node's organisation-scoped capability index: what the opened organisation-scoped announcements
// say, one entry per (audience, announcing entity). The receive path fills it, the expiry loop and
// the capability garbage collection remove what fell due, revocation drops the entries of revoked
// members, and organisation routing reads it.
//
// Every entry carries an expiry (unix seconds) and is kept in a time-ordered view, so the earliest
// expiry is read without a scan. Its expiry key is a kind byte (1 owner audience, 0 grant audience),
// the audience's two ids and the entity id; the groups it belongs to are its capability ids.
//
// Caps (everything here is filled from the network): 7168 grant-audience entries, owner-audience
// entries up to 8192 in all, 1024 per audience, 64 capability ids per entry. Refusals are outcomes
// the caller counts.
//
// Two generations: the main one advances with every change that adds or removes capability ids (a
// replaced entry counts with its old and its new ids, since its expiry moved too), the second only
// with such changes of owner-audience entries. A generation that would reach 2^64 - 1 stays there and
// marks the index exhausted. Each change also records the capability ids it touched, with the
// generation it advanced, in that generation's change tracker, and tells the change listener.
//
// Locking: one mutex (`index_mutex()`); every operation marked "caller holds the mutex" expects it
// held. Writers that publish the main generation take the generation watch's publish lock first.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "zere/authority/org_cert.hpp"
#include "zere/capability/gc_loop.hpp"

namespace qel::zere::org {

using authority::Id32;
using OrgCapabilityId = std::array<uint8_t, 32>;

// Audience kinds as the index records them.
inline constexpr uint8_t kOwnerAudienceKind = 1;
inline constexpr uint8_t kGrantAudienceKind = 2;

// kind 1: (owner org id, owner audience id); kind 2: (grant id, audience id).
struct OrgAudienceKey {
    uint8_t kind = kOwnerAudienceKind;
    Id32 scope_id{};  // the owner org's id or the grant's id
    Id32 audience_id{};
    friend auto operator<=>(const OrgAudienceKey&, const OrgAudienceKey&) = default;
};

// The expiry key: kind byte 1 for the owner audience, 0 for a grant audience.
struct OrgExpiryKey {
    uint8_t kind = 1;
    Id32 scope_id{};  // as in OrgAudienceKey
    Id32 audience_id{};
    Id32 entity_id{};
    friend auto operator<=>(const OrgExpiryKey&, const OrgExpiryKey&) = default;

    static OrgExpiryKey of(const OrgAudienceKey& audience, const Id32& entity_id) noexcept;
    OrgAudienceKey audience() const noexcept;
    bool owner() const noexcept { return kind == 1; }
};

struct OrgIndexEntry {
    OrgAudienceKey audience;
    Id32 entity_id{};
    std::vector<uint8_t> body;  // the opened capability body
    uint64_t version = 0;
    uint64_t expires_at = 0;  // unix seconds
    uint32_t cert_generation = 0;
    // The organisation whose certificate admitted the announcer (the owner organisation for the
    // owner audience, the grant's issuer for a grant audience): the one its revocation floors are of.
    Id32 org_id{};
    std::vector<OrgCapabilityId> capability_ids;  // sorted, no duplicates
};

enum class OrgIndexOutcome : uint8_t { Inserted, Replaced, Stale, TooManyCapabilities, Full };

// Capability ids touched, with the generation the change advanced; bounded: past its cap it forgets
// what it held and answers "everything may have changed" for older generations.
class OrgChangeTracker {
public:
    static constexpr size_t kMaxIds = 8192;
    void record(const std::set<OrgCapabilityId>& ids, uint64_t generation);
    // The ids changed after `generation`; nullopt when the tracker no longer knows (read everything).
    std::optional<std::set<OrgCapabilityId>> since(uint64_t generation) const;
    size_t size() const noexcept { return last_.size(); }

private:
    std::map<OrgCapabilityId, uint64_t> last_;
    uint64_t forgotten_up_to_ = 0;  // generations at or below this one may be missing
    bool forgot_ = false;
};

class OrgScopedIndex final : public capability::OrgCapabilityExpiry {
public:
    static constexpr size_t kGrantCapacity = 7168;
    static constexpr size_t kTotalCapacity = 8192;
    static constexpr size_t kPerAudience = 1024;
    static constexpr size_t kMaxCapabilityIds = 64;

    // Called under the index mutex with the capability ids of every change (not for a change that
    // touches none); it must not take the index mutex. Set before the index is shared.
    using ChangeListener = std::function<void(const std::set<OrgCapabilityId>&)>;
    void set_change_listener(ChangeListener listener) { listener_ = std::move(listener); }

    // `main` / `owner`: the starting generations (tests start near the top to reach saturation).
    explicit OrgScopedIndex(uint64_t main_generation = 0, uint64_t owner_generation = 0);

    std::mutex& index_mutex() override { return mu_; }
    // Caller holds the mutex.
    uint64_t main_generation() const override { return main_generation_; }
    uint64_t owner_generation() const noexcept { return owner_generation_; }
    bool exhausted() const noexcept { return exhausted_; }
    // Removes the entries whose expiry is at or before `now_unix_secs`; the number removed. Caller
    // holds the mutex.
    size_t expire_due(uint64_t now_unix_secs) override;
    // The earliest expiry; none for an empty index. Caller holds the mutex.
    std::optional<uint64_t> earliest_expiry() const;

    // Adds or replaces the entry of (audience, entity): more than 64 ids are refused; an existing
    // entry is replaced by a greater version only (else Stale); a new one needs room: at the kind's
    // capacity the expired entries go first, then the entries of grant audiences that
    // `grant_installed` no longer knows; an audience at 1024 entries loses its expired ones first.
    // Caller holds the mutex.
    OrgIndexOutcome upsert(OrgIndexEntry entry, uint64_t now_unix_secs,
                           const std::function<bool(const Id32& grant_id)>& grant_installed);

    // Removal for revocation. Caller holds the mutex; each returns the number of entries removed.
    size_t remove_entity(const Id32& entity_id);  // every audience
    size_t remove_entity_in(const OrgAudienceKey& audience, const Id32& entity_id);
    size_t remove_audience(const OrgAudienceKey& audience);
    size_t remove_if(const std::function<bool(const OrgIndexEntry&)>& pred);

    // Reads. Caller holds the mutex.
    const OrgIndexEntry* find(const OrgAudienceKey& audience, const Id32& entity_id) const;
    std::vector<const OrgIndexEntry*> entries_with(const OrgCapabilityId& id) const;
    void for_each(const std::function<void(const OrgIndexEntry&)>& fn) const;
    size_t size() const noexcept { return entries_.size(); }
    size_t grant_entries() const noexcept { return grant_entries_; }
    size_t audience_size(const OrgAudienceKey& audience) const;
    const OrgChangeTracker& main_changes() const noexcept { return main_changes_; }
    const OrgChangeTracker& owner_changes() const noexcept { return owner_changes_; }

private:
    using Map = std::map<OrgExpiryKey, OrgIndexEntry>;

    // Removes the entries and advances the generations for their ids.
    size_t remove_keys(const std::vector<OrgExpiryKey>& keys);
    void erase_secondary(const OrgExpiryKey& key, const OrgIndexEntry& e);
    void add_secondary(const OrgExpiryKey& key, const OrgIndexEntry& e);
    void advance(const std::set<OrgCapabilityId>& main_ids, const std::set<OrgCapabilityId>& owner_ids);
    uint64_t bump(uint64_t& counter) noexcept;

    std::mutex mu_;
    Map entries_;
    std::map<OrgAudienceKey, size_t> per_audience_;
    std::set<std::pair<uint64_t, OrgExpiryKey>> by_expiry_;
    std::map<OrgCapabilityId, std::set<OrgExpiryKey>> by_capability_;
    size_t grant_entries_ = 0;
    uint64_t main_generation_;
    uint64_t owner_generation_;
    bool exhausted_ = false;
    OrgChangeTracker main_changes_;
    OrgChangeTracker owner_changes_;
    ChangeListener listener_;
};

}  // namespace qel::zere::org
