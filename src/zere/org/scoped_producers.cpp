#include "zere/org/scoped_producers.hpp"

#include <algorithm>

#include "base/saturating.hpp"
#include "base/secure.hpp"
#include "zere/capability/tags.hpp"

namespace qel::zere::org {

OwnerSealKey::~OwnerSealKey() { secure_zero(audience_secret.data(), audience_secret.size()); }

OwnerSealKey OwnerSealKey::from_authority(const authority::NodeAuthority& authority) {
    OwnerSealKey k;
    k.owner_org = authority.owner_org();
    k.verification_skew_secs = authority.membership().verification_skew_secs;
    k.audience_id = authority.owner_audience().audience_id;
    k.audience_secret = authority.owner_audience().audience_secret;
    return k;
}

std::vector<std::string> service_tag_texts(std::span<const std::string> service_names) {
    std::vector<std::string> out;
    for (const auto& name : service_names) {
        auto tag = capability::Tag::parse("qrpc:" + name);
        if (!tag) continue;
        std::string text = tag->to_string();
        if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
    }
    return out;
}

namespace {

std::optional<std::vector<uint8_t>> seal_frame(const EntityKeypair& identity, const Id32& org, const OwnerCert& cert,
                                               const Id32& audience_id, const Id32& grant_id,
                                               std::span<const uint8_t, 32> key, uint64_t version, uint64_t expires,
                                               std::span<const std::string> tags) {
    const auto body = encode_capability_body(tags);
    auto sealed = seal_scoped_announcement(identity, org, cert, audience_id, grant_id, key, version, expires, body);
    if (!sealed) return std::nullopt;
    return sealed->encode();
}

bool is_zero(const Id32& id) {
    return std::all_of(id.begin(), id.end(), [](uint8_t b) { return b == 0; });
}

}  // namespace

std::vector<std::vector<uint8_t>> seal_owner_scoped_announcement(const EntityKeypair& identity,
                                                                 const OwnerSealKey& owner, const OwnerCert& own_cert,
                                                                 std::span<const std::string> service_names,
                                                                 uint64_t version, uint64_t now, uint64_t ttl) {
    const auto tags = service_tag_texts(service_names);
    const uint64_t expires = saturating_add(now, ttl);
    std::vector<std::vector<uint8_t>> out;
    if (auto frame = seal_frame(identity, owner.owner_org, own_cert, owner.audience_id, Id32{},
                                std::span<const uint8_t, 32>(owner.audience_secret), version, expires, tags))
        out.push_back(std::move(*frame));
    return out;
}

std::vector<std::vector<uint8_t>> seal_grant_scoped_announcements(const EntityKeypair& identity,
                                                                  const OwnerSealKey& owner, const OwnerCert& own_cert,
                                                                  const GrantAudienceRegistry::Map& grants,
                                                                  std::span<const std::string> service_names,
                                                                  uint64_t version, uint64_t now, uint64_t ttl) {
    std::vector<std::vector<uint8_t>> out;
    const uint64_t skew = owner.verification_skew_secs;
    if (skew > authority::MAX_TOKEN_CLOCK_SKEW_SECS) return out;
    const auto tags = service_tag_texts(service_names);
    std::vector<Id32> ids;
    ids.reserve(tags.size());
    for (const auto& t : tags) ids.push_back(org_capability_id(t));
    const uint64_t cap = saturating_add(now, ttl);

    for (const auto& [grant_id, entry] : grants) {
        const ProviderGrant& g = entry->grant;
        if (g.check() != authority::kOrgCertValid) continue;
        if (org_time_check(g.not_before, g.not_after, now, skew) != authority::kOrgCertValid) continue;
        if (g.issuer_org != owner.owner_org) continue;
        const Id32& covered = g.target_kind == GrantTargetKind::AnyNodeOwnedBy ? owner.owner_org : identity.entity_id();
        if (g.target != covered) continue;
        std::vector<std::string> granted;
        for (size_t i = 0; i < tags.size(); ++i)
            if (ids[i] == g.capability_id) granted.push_back(tags[i]);
        if (granted.empty()) continue;
        const uint64_t expires = std::min({g.not_after, cap, own_cert.not_after});
        if (expires <= now) continue;
        if (is_zero(g.grant_id)) continue;
        if (auto frame = seal_frame(identity, owner.owner_org, own_cert, entry->record.audience_id, g.grant_id,
                                    std::span<const uint8_t, 32>(entry->record.secret), version, expires, granted))
            out.push_back(std::move(*frame));
    }
    return out;
}

}  // namespace qel::zere::org
