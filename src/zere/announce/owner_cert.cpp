#include "zere/announce/owner_cert.hpp"

#include "zere/identity/node_id.hpp"

namespace qel::zere::announce {

namespace {

bool window_ok(const authority::OwnerCert& cert) {
    return cert.not_before < cert.not_after && cert.not_after - cert.not_before <= authority::MAX_ORG_CERT_TTL_SECS;
}

// True when no floor is stored for (org, member) or `generation` reaches it.
bool above_floor(const authority::FloorSnapshot* floors, const authority::Id32& org, const authority::Id32& member,
                 uint32_t generation) {
    if (!floors) return true;
    auto it = floors->find({org, member});
    return it == floors->end() || generation >= it->second;
}

}  // namespace

std::optional<authority::OwnerCert> verify_own_owner_cert(bool authority_flag, const authority::NodeAuthority& owner,
                                                          uint64_t now_secs) {
    if (!authority_flag) return std::nullopt;
    const auto& membership = owner.membership();
    const uint64_t skew = membership.verification_skew_secs;
    if (skew > authority::MAX_TOKEN_CLOCK_SKEW_SECS) return std::nullopt;
    const auto& cert = membership.owner_cert;
    if (!window_ok(cert)) return std::nullopt;
    // Key, signature and the window widened by the skew (saturating at both ends).
    if (cert.check_at(now_secs, skew) != authority::kOrgCertValid) return std::nullopt;
    // A closed authority or an exhausted revocation state is unusable: nothing is attached.
    if (owner.closed()) return std::nullopt;
    if (const auto& core = owner.revocation_state()) {
        if (core->exhausted()) return std::nullopt;
        auto floors = core->snapshot();
        if (!above_floor(floors.get(), cert.org, cert.member, cert.generation)) return std::nullopt;
    }
    return cert;
}

std::optional<authority::OwnerCert> load_verified_owner_cert(const AnnounceComponent& c, uint64_t now_secs) {
    auto owner = c.installed_authority->load(std::memory_order_acquire);
    if (!owner) return std::nullopt;
    return verify_own_owner_cert(c.owner_cert_flag->load(std::memory_order_acquire), *owner, now_secs);
}

std::optional<VerifiedOwner> verify_announcement_owner_cert(const CapabilityAnnouncement& a, bool is_signed,
                                                            const authority::FloorSnapshot* floors, uint64_t now_secs) {
    if (!a.owner_cert || !is_signed) return std::nullopt;
    const auto& cert = *a.owner_cert;
    if (cert.member != a.entity_id) return std::nullopt;
    if (a.node_id != derive_node_id(std::span<const uint8_t, 32>(a.entity_id))) return std::nullopt;
    if (!window_ok(cert)) return std::nullopt;
    // No skew here: not_before <= now < not_after.
    if (cert.check_at(now_secs, 0) != authority::kOrgCertValid) return std::nullopt;
    if (!above_floor(floors, cert.org, cert.member, cert.generation)) return std::nullopt;
    return VerifiedOwner{cert.member, cert.org, cert.generation};
}

std::shared_ptr<const authority::FloorSnapshot> current_floors(const AnnounceComponent& c) {
    auto owner = c.installed_authority->load(std::memory_order_acquire);
    if (!owner || !owner->revocation_state()) return nullptr;
    return owner->revocation_state()->snapshot();
}

}  // namespace qel::zere::announce
