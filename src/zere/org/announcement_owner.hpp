#pragma once
// What an owner certificate carried by a capability announcement proves. It proves ownership only on a
// signed announcement whose node id derives from the entity that the certificate names, within the
// certificate's window and at or above the revocation floor of (org, member). The organisation's
// ownership index and the announcement path both judge certificates by these rules.

#include <cstdint>
#include <optional>

#include "zere/authority/org_cert.hpp"
#include "zere/authority/revocation_state.hpp"
#include "zere/capability/announcement.hpp"

namespace qel::zere::org {

// A certificate window that opens before it closes and spans at most the longest certificate lifetime.
bool owner_cert_window_ok(const authority::OwnerCert& cert);

// True when no floor is stored for (org, member) or `generation` reaches it; `floors` may be null.
bool above_revocation_floor(const authority::FloorSnapshot* floors, const authority::Id32& org,
                            const authority::Id32& member, uint32_t generation);

// What an announcement's certificate proves, judged at `now_secs` without skew; `floors` may be null.
std::optional<authority::VerifiedOwner> verify_announcement_owner_cert(
    const capability::CapabilityAnnouncement& announcement, bool is_signed, const authority::FloorSnapshot* floors,
    uint64_t now_secs);

}  // namespace qel::zere::org
