#include "zere/announce/owner_cert.hpp"

namespace qel::zere::announce {

std::optional<authority::OwnerCert> verify_own_owner_cert(bool authority_flag, const authority::NodeAuthority& owner,
                                                          uint64_t now_secs) {
    if (!authority_flag) return std::nullopt;
    const auto& membership = owner.membership();
    const uint64_t skew = membership.verification_skew_secs;
    if (skew > authority::MAX_TOKEN_CLOCK_SKEW_SECS) return std::nullopt;
    const auto& cert = membership.owner_cert;
    if (!org::owner_cert_window_ok(cert)) return std::nullopt;
    // Key, signature and the window widened by the skew (saturating at both ends).
    if (cert.check_at(now_secs, skew) != authority::kOrgCertValid) return std::nullopt;
    // A closed authority or an exhausted revocation state is unusable: nothing is attached.
    if (owner.closed()) return std::nullopt;
    if (const auto& core = owner.revocation_state()) {
        if (core->exhausted()) return std::nullopt;
        auto floors = core->snapshot();
        if (!org::above_revocation_floor(floors.get(), cert.org, cert.member, cert.generation)) return std::nullopt;
    }
    return cert;
}

std::optional<authority::OwnerCert> load_verified_owner_cert(const AnnounceComponent& c, uint64_t now_secs) {
    auto owner = c.installed_authority->load(std::memory_order_acquire);
    if (!owner) return std::nullopt;
    return verify_own_owner_cert(c.owner_cert_flag->load(std::memory_order_acquire), *owner, now_secs);
}

std::shared_ptr<const authority::FloorSnapshot> current_floors(const AnnounceComponent& c) {
    auto owner = c.installed_authority->load(std::memory_order_acquire);
    if (!owner || !owner->revocation_state()) return nullptr;
    return owner->revocation_state()->snapshot();
}

}  // namespace qel::zere::announce
