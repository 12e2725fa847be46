#include "zere/org/audience.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include "base/saturating.hpp"
#include "base/secure.hpp"

namespace qel::zere::org {

void AudienceSecret::wipe() noexcept { secure_zero(secret.data(), secret.size()); }

bool audience_secret_matches_grant(const AudienceSecret& record, const ProviderGrant& grant) noexcept {
    if (record.grant_id != grant.grant_id || !grant.binding) return false;
    if (record.audience_id != grant.binding->audience_id) return false;
    const Id32 commitment = audience_commitment(std::span<const uint8_t, 32>(record.secret));
    return sodium_memcmp(commitment.data(), grant.binding->commitment.data(), 32) == 0;
}

std::string audience_install_message(uint8_t code) {
    switch (code) {
        case 0: return "no node authority installed";
        case 1: return "grant signature or structure invalid";
        case 2: return "grant expired or not yet valid";
        case 3: return "grant lacks DISCOVER rights";
        case 4: return "grant carries no discovery binding";
        case 5: return "audience secret does not match the grant";
        case 6: return "grant issuer org is not this provider's owner org";
        case 7: return "grant target scope does not cover this provider";
        case 8: return "grant grantee org is not this consumer's owner org";
        case 9: return "a different grant is already installed under this grant id";
        case 10: return "grant-audience registry at capacity";
        case 11: return "consumer grant identity space exhausted";
        default: return fmt::format("unknown audience install refusal {}", code);
    }
}

namespace {

std::unexpected<AudienceInstallRefusal> refuse_wiping(AudienceSecret& record, AudienceInstallRefusal r) {
    record.wipe();
    return std::unexpected(r);
}

}  // namespace

Result<GrantAudienceEntry, AudienceInstallRefusal> install_grant_audience(AudienceSecret& record,
                                                                          const ProviderGrant& grant, uint64_t now,
                                                                          uint64_t skew) {
    if (grant.check() != authority::kOrgCertValid) return refuse_wiping(record, AudienceInstallRefusal::GrantInvalid);
    if (skew > authority::MAX_TOKEN_CLOCK_SKEW_SECS ||
        org_time_check(grant.not_before, grant.not_after, now, skew) != authority::kOrgCertValid)
        return refuse_wiping(record, AudienceInstallRefusal::GrantNotCurrent);
    if (!grant.has_right(kRightDiscover)) return refuse_wiping(record, AudienceInstallRefusal::NoDiscoverRight);
    if (!grant.binding) return refuse_wiping(record, AudienceInstallRefusal::NoDiscoveryBinding);
    if (!audience_secret_matches_grant(record, grant))
        return refuse_wiping(record, AudienceInstallRefusal::SecretMismatch);
    GrantAudienceEntry entry;
    entry.record = record;
    entry.grant = grant;
    record.wipe();
    return entry;
}

// ---------------------------------------------------------------------------------------------------
// Registry

GrantAudienceRegistry::GrantAudienceRegistry(uint64_t generation)
    : current_(std::make_shared<const Map>()), generation_(generation) {}

uint64_t GrantAudienceRegistry::generation() const {
    std::lock_guard g(lock_);
    return generation_;
}

std::shared_ptr<const GrantAudienceEntry> GrantAudienceRegistry::find(const Id32& grant_id) const {
    const auto map = snapshot();
    const auto it = map->find(grant_id);
    return it == map->end() ? nullptr : it->second;
}

void GrantAudienceRegistry::set_change_listener(std::function<void()> listener) {
    listener_.store(std::make_shared<const std::function<void()>>(std::move(listener)));
}

void GrantAudienceRegistry::changed() const {
    if (auto l = listener_.load(); l && *l) (*l)();
}

Result<bool, AudienceInstallRefusal> GrantAudienceRegistry::register_audience(GrantAudienceEntry entry, uint64_t now) {
    auto added = register_locked(std::move(entry), now);
    if (added && *added) changed();
    return added;
}

Result<bool, AudienceInstallRefusal> GrantAudienceRegistry::register_locked(GrantAudienceEntry entry, uint64_t now) {
    std::lock_guard g(lock_);
    const auto cur = current_.load();
    if (const auto it = cur->find(entry.grant.grant_id); it != cur->end()) {
        entry.record.wipe();
        if (it->second->grant == entry.grant) return false;
        refusals_.fetch_add(1, std::memory_order_relaxed);
        return std::unexpected(AudienceInstallRefusal::GrantIdConflict);
    }
    auto next = std::make_shared<Map>(*cur);
    if (next->size() >= kMaxAudiences) {
        // Audiences whose grant ended more than the largest skew ago can no longer seal or open
        // anything current: they make room before a newcomer is refused.
        const uint64_t cutoff = now > kStaleAfterSecs ? now - kStaleAfterSecs : 0;
        std::erase_if(*next, [&](const auto& kv) { return kv.second->grant.not_after <= cutoff; });
        if (next->size() >= kMaxAudiences) {
            entry.record.wipe();
            refusals_.fetch_add(1, std::memory_order_relaxed);
            return std::unexpected(AudienceInstallRefusal::RegistryFull);
        }
    }
    if (generation_ == UINT64_MAX) {
        entry.record.wipe();
        refusals_.fetch_add(1, std::memory_order_relaxed);
        return std::unexpected(AudienceInstallRefusal::IdentityExhausted);
    }
    ++generation_;
    entry.consumer_identity = generation_;
    const Id32 id = entry.grant.grant_id;
    next->emplace(id, std::make_shared<const GrantAudienceEntry>(std::move(entry)));
    current_.store(std::move(next));
    return true;
}

bool GrantAudienceRegistry::remove(const Id32& grant_id) {
    {
        std::lock_guard g(lock_);
        const auto cur = current_.load();
        if (!cur->contains(grant_id)) return false;
        auto next = std::make_shared<Map>(*cur);
        next->erase(grant_id);
        current_.store(std::move(next));
    }
    changed();
    return true;
}

// ---------------------------------------------------------------------------------------------------
// Node-side installations

namespace {

// What both installs check first: an installed authority, then the grant's own audience checks.
Result<GrantAudienceEntry, AudienceInstallRefusal> checked_entry(const std::optional<AudienceInstallContext>& ctx,
                                                                 const ProviderGrant& grant, AudienceSecret& secret,
                                                                 uint64_t now) {
    if (!ctx) return refuse_wiping(secret, AudienceInstallRefusal::NoAuthority);
    return install_grant_audience(secret, grant, now, ctx->skew_secs);
}

}  // namespace

Result<bool, AudienceInstallRefusal> install_provider_grant_audience(GrantAudienceRegistry& registry,
                                                                     const std::optional<AudienceInstallContext>& ctx,
                                                                     const ProviderGrant& grant, AudienceSecret& secret,
                                                                     uint64_t now) {
    auto entry = checked_entry(ctx, grant, secret, now);
    if (!entry) return std::unexpected(entry.error());
    if (grant.issuer_org != ctx->owner_org) return refuse_wiping(entry->record, AudienceInstallRefusal::IssuerNotOwner);
    const Id32& covered = grant.target_kind == GrantTargetKind::AnyNodeOwnedBy ? ctx->owner_org : ctx->entity_id;
    if (grant.target != covered) return refuse_wiping(entry->record, AudienceInstallRefusal::TargetNotCovered);
    return registry.register_audience(std::move(*entry), now);
}

Result<bool, AudienceInstallRefusal> install_consumer_grant_audience(GrantAudienceRegistry& registry,
                                                                     const std::optional<AudienceInstallContext>& ctx,
                                                                     const ProviderGrant& grant, AudienceSecret& secret,
                                                                     uint64_t now) {
    auto entry = checked_entry(ctx, grant, secret, now);
    if (!entry) return std::unexpected(entry.error());
    if (grant.grantee_org != ctx->owner_org)
        return refuse_wiping(entry->record, AudienceInstallRefusal::GranteeNotOwner);
    return registry.register_audience(std::move(*entry), now);
}

}  // namespace qel::zere::org
