#include "zere/org/announcement_owner.hpp"

#include <span>

#include "zere/identity/node_id.hpp"

namespace qel::zere::org {

bool owner_cert_window_ok(const authority::OwnerCert& cert) {
    return cert.not_before < cert.not_after && cert.not_after - cert.not_before <= authority::MAX_ORG_CERT_TTL_SECS;
}

bool above_revocation_floor(const authority::FloorSnapshot* floors, const authority::Id32& org,
                            const authority::Id32& member, uint32_t generation) {
    if (!floors) return true;
    auto it = floors->find({org, member});
    return it == floors->end() || generation >= it->second;
}

std::optional<authority::VerifiedOwner> verify_announcement_owner_cert(const capability::CapabilityAnnouncement& a,
                                                                       bool is_signed,
                                                                       const authority::FloorSnapshot* floors,
                                                                       uint64_t now_secs) {
    if (!a.owner_cert || !is_signed) return std::nullopt;
    const auto& cert = *a.owner_cert;
    if (cert.member != a.entity_id) return std::nullopt;
    if (a.node_id != derive_node_id(std::span<const uint8_t, 32>(a.entity_id))) return std::nullopt;
    if (!owner_cert_window_ok(cert)) return std::nullopt;
    // No skew here: not_before <= now < not_after.
    if (cert.check_at(now_secs, 0) != authority::kOrgCertValid) return std::nullopt;
    if (!above_revocation_floor(floors, cert.org, cert.member, cert.generation)) return std::nullopt;
    return authority::VerifiedOwner{cert.member, cert.org, cert.generation};
}

}  // namespace qel::zere::org
