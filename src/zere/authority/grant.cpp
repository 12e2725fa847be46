#include "zere/authority/grant.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "base/le_bytes.hpp"
#include "base/saturating.hpp"
#include "crypto/blake3.hpp"
#include "zere/identity/entity_keypair.hpp"

namespace qel::zere::org {

namespace {

bool all_zero(const uint8_t* p, size_t n) noexcept {
    uint8_t acc = 0;
    for (size_t i = 0; i < n; ++i) acc |= p[i];
    return acc == 0;
}
bool all_zero(const Id32& id) noexcept { return all_zero(id.data(), id.size()); }

std::unexpected<OrgCertError> refuse(OrgCertError e) { return std::unexpected(e); }

}  // namespace

Id32 org_capability_id(std::string_view tag_text) noexcept {
    return crypto::blake3_derive_key(
        "qel-org-capability-v1",
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(tag_text.data()), tag_text.size()));
}

Id32 service_capability_id(std::string_view service_name) {
    std::string tag = "qrpc:";
    tag.append(service_name);
    return org_capability_id(tag);
}

Id32 audience_commitment(std::span<const uint8_t, 32> secret) noexcept {
    return crypto::blake3_derive_key("qel-org-audience-commit-v1", secret);
}

uint8_t org_time_check(uint64_t not_before, uint64_t not_after, uint64_t now, uint64_t skew) noexcept {
    const uint64_t earliest = not_before > skew ? not_before - skew : 0;
    const uint64_t latest = saturating_add(not_after, skew);
    if (now < earliest) return uint8_t(OrgCertError::NotYetValid);
    if (now >= latest) return uint8_t(OrgCertError::Expired);
    return authority::kOrgCertValid;
}

// ---------------------------------------------------------------------------------------------------
// Provider grant

Result<ProviderGrant, OrgCertError> ProviderGrant::from_bytes(std::span<const uint8_t> b) {
    if (b.size() != kProviderGrantLen) return refuse(OrgCertError::InvalidWireFormat);
    const uint8_t* p = b.data();
    if (all_zero(p, 32)) return refuse(OrgCertError::GrantIdZero);
    const uint32_t rights = le::get32(p + 128);
    if (rights == 0) return refuse(OrgCertError::GrantRightsEmpty);
    if (rights >= 4) return refuse(OrgCertError::GrantUnknownRights);
    const uint8_t kind = p[132];
    if (kind != 1 && kind != 2) return refuse(OrgCertError::InvalidWireFormat);
    const uint8_t flag = p[165];
    if (flag > 1) return refuse(OrgCertError::InvalidWireFormat);
    if (flag == 0 && !all_zero(p + 166, 64)) return refuse(OrgCertError::InvalidWireFormat);
    if (((rights & kRightDiscover) != 0) != (flag == 1)) return refuse(OrgCertError::GrantBindingMismatch);
    if (kind == 2 && std::memcmp(p + 133, p + 32, 32) != 0) return refuse(OrgCertError::GrantTargetNotIssuer);

    ProviderGrant g;
    std::memcpy(g.grant_id.data(), p, 32);
    std::memcpy(g.issuer_org.data(), p + 32, 32);
    std::memcpy(g.grantee_org.data(), p + 64, 32);
    std::memcpy(g.capability_id.data(), p + 96, 32);
    g.rights = rights;
    g.target_kind = static_cast<GrantTargetKind>(kind);
    std::memcpy(g.target.data(), p + 133, 32);
    if (flag == 1) {
        DiscoveryBinding d;
        std::memcpy(d.audience_id.data(), p + 166, 32);
        std::memcpy(d.commitment.data(), p + 198, 32);
        g.binding = d;
    }
    g.not_before = le::get64(p + 230);
    g.not_after = le::get64(p + 238);
    g.grant_data = le::get64(p + 246);
    std::memcpy(g.signature.data(), p + 254, 64);
    return g;
}

std::array<uint8_t, kProviderGrantLen> ProviderGrant::to_bytes() const {
    std::array<uint8_t, kProviderGrantLen> out{};
    uint8_t* p = out.data();
    std::memcpy(p, grant_id.data(), 32);
    std::memcpy(p + 32, issuer_org.data(), 32);
    std::memcpy(p + 64, grantee_org.data(), 32);
    std::memcpy(p + 96, capability_id.data(), 32);
    le::put32(p + 128, rights);
    p[132] = target_kind == GrantTargetKind::AnyNodeOwnedBy ? 2 : 1;
    std::memcpy(p + 133, target.data(), 32);
    if (binding) {
        p[165] = 1;
        std::memcpy(p + 166, binding->audience_id.data(), 32);
        std::memcpy(p + 198, binding->commitment.data(), 32);
    }
    le::put64(p + 230, not_before);
    le::put64(p + 238, not_after);
    le::put64(p + 246, grant_data);
    std::memcpy(p + 254, signature.data(), 64);
    return out;
}

std::array<uint8_t, kProviderGrantDomain.size() + kProviderGrantSignedLen> ProviderGrant::signing_bytes() const {
    std::array<uint8_t, kProviderGrantDomain.size() + kProviderGrantSignedLen> out{};
    std::memcpy(out.data(), kProviderGrantDomain.data(), kProviderGrantDomain.size());
    const auto wire = to_bytes();
    std::memcpy(out.data() + kProviderGrantDomain.size(), wire.data(), kProviderGrantSignedLen);
    return out;
}

uint8_t ProviderGrant::check() const {
    if (not_before >= not_after) return uint8_t(OrgCertError::WindowReversed);
    if (not_after - not_before > kMaxGrantWindowSecs) return uint8_t(OrgCertError::WindowTooLong);
    if (all_zero(grant_id)) return uint8_t(OrgCertError::GrantIdZero);
    if (rights == 0) return uint8_t(OrgCertError::GrantRightsEmpty);
    if (rights > 3) return uint8_t(OrgCertError::GrantUnknownRights);
    if (((rights & kRightDiscover) != 0) != binding.has_value()) return uint8_t(OrgCertError::GrantBindingMismatch);
    if (target_kind == GrantTargetKind::AnyNodeOwnedBy && target != issuer_org)
        return uint8_t(OrgCertError::GrantTargetNotIssuer);
    if (!is_valid_ed25519_point(std::span<const uint8_t, 32>(issuer_org))) return uint8_t(OrgCertError::InvalidOrgKey);
    const auto msg = signing_bytes();
    if (!verify_ed25519(std::span<const uint8_t, 32>(issuer_org), msg, signature))
        return uint8_t(OrgCertError::InvalidSignature);
    return authority::kOrgCertValid;
}

uint8_t ProviderGrant::check_at(uint64_t now, uint64_t skew) const {
    if (skew > authority::MAX_TOKEN_CLOCK_SKEW_SECS) return uint8_t(OrgCertError::SkewTooLarge);
    if (const uint8_t c = check(); c != authority::kOrgCertValid) return c;
    return org_time_check(not_before, not_after, now, skew);
}

// ---------------------------------------------------------------------------------------------------
// Dispatcher grant

Result<DispatcherGrant, OrgCertError> DispatcherGrant::from_bytes(std::span<const uint8_t> b) {
    if (b.size() != kDispatcherGrantLen) return refuse(OrgCertError::InvalidWireFormat);
    const uint8_t* p = b.data();
    const uint8_t scope = p[64];
    if (scope != 1 && scope != 2) return refuse(OrgCertError::InvalidWireFormat);
    if (scope == 2 && !all_zero(p + 65, 32)) return refuse(OrgCertError::InvalidWireFormat);
    DispatcherGrant g;
    std::memcpy(g.org.data(), p, 32);
    std::memcpy(g.member.data(), p + 32, 32);
    g.scope = static_cast<DispatcherScope>(scope);
    std::memcpy(g.capability_id.data(), p + 65, 32);
    g.not_before = le::get64(p + 97);
    g.not_after = le::get64(p + 105);
    g.aux = le::get64(p + 113);
    std::memcpy(g.signature.data(), p + 121, 64);
    return g;
}

std::array<uint8_t, kDispatcherGrantLen> DispatcherGrant::to_bytes() const {
    std::array<uint8_t, kDispatcherGrantLen> out{};
    uint8_t* p = out.data();
    std::memcpy(p, org.data(), 32);
    std::memcpy(p + 32, member.data(), 32);
    p[64] = scope == DispatcherScope::Capability ? 1 : 2;
    // An "any capability" grant carries a zero field whatever the in-memory value holds.
    if (scope == DispatcherScope::Capability) std::memcpy(p + 65, capability_id.data(), 32);
    le::put64(p + 97, not_before);
    le::put64(p + 105, not_after);
    le::put64(p + 113, aux);
    std::memcpy(p + 121, signature.data(), 64);
    return out;
}

std::array<uint8_t, kDispatcherGrantDomain.size() + kDispatcherGrantSignedLen> DispatcherGrant::signing_bytes() const {
    std::array<uint8_t, kDispatcherGrantDomain.size() + kDispatcherGrantSignedLen> out{};
    std::memcpy(out.data(), kDispatcherGrantDomain.data(), kDispatcherGrantDomain.size());
    const auto wire = to_bytes();
    std::memcpy(out.data() + kDispatcherGrantDomain.size(), wire.data(), kDispatcherGrantSignedLen);
    return out;
}

uint8_t DispatcherGrant::verify() const {
    if (not_before >= not_after) return uint8_t(OrgCertError::WindowReversed);
    if (not_after - not_before > kMaxGrantWindowSecs) return uint8_t(OrgCertError::WindowTooLong);
    if (!is_valid_ed25519_point(std::span<const uint8_t, 32>(org))) return uint8_t(OrgCertError::InvalidOrgKey);
    const auto msg = signing_bytes();
    if (!verify_ed25519(std::span<const uint8_t, 32>(org), msg, signature))
        return uint8_t(OrgCertError::InvalidSignature);
    return authority::kOrgCertValid;
}

uint8_t DispatcherGrant::check_at(uint64_t now, uint64_t skew) const {
    if (skew > authority::MAX_TOKEN_CLOCK_SKEW_SECS) return uint8_t(OrgCertError::SkewTooLarge);
    if (const uint8_t c = verify(); c != authority::kOrgCertValid) return c;
    return org_time_check(not_before, not_after, now, skew);
}

}  // namespace qel::zere::org
