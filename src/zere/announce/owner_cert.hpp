#pragma once
// Owner certificates on announcements. The node attaches its installed owner certificate only while it
// is emitting one (the owner-certificate flag), the configured skew is at most 300 s, the certificate
// checks at now within that skew and its generation is not below the revocation floor of (org, member).
// A certificate carried by an announcement proves ownership only on a signed announcement whose node id
// derives from the entity that the certificate names, within its window and above the floor.

#include <cstdint>
#include <memory>
#include <optional>

#include "zere/announce/state.hpp"
#include "zere/authority/org_cert.hpp"
#include "zere/authority/revocation_state.hpp"
#include "zere/org/announcement_owner.hpp"

namespace qel::zere::announce {

using authority::VerifiedOwner;

// The checks of the node's own installed certificate at `now_secs` (whole Unix seconds).
std::optional<authority::OwnerCert> verify_own_owner_cert(bool authority_flag, const authority::NodeAuthority& owner,
                                                          uint64_t now_secs);
// The same on the node's currently installed authority; nothing when none is installed.
std::optional<authority::OwnerCert> load_verified_owner_cert(const AnnounceComponent& c, uint64_t now_secs);

// What an announcement's certificate proves (the organisation's rules, shared with its ownership index).
using org::verify_announcement_owner_cert;

// The live floor table of the installed authority, or null.
std::shared_ptr<const authority::FloorSnapshot> current_floors(const AnnounceComponent& c);

}  // namespace qel::zere::announce
