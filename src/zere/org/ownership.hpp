#pragma once
// Ownership claims in the capability index. A received announcement whose owner certificate checks
// out is indexed with the ownership it claims (organisation, certificate generation). When a
// revocation floor of (organisation, member) rises above that generation, the claim is retracted:
// the entry stays, only its ownership goes. Ingest closes the race between its certificate check and
// the insert by applying a freshly read floor once the entry is stored.

#include <cstdint>
#include <memory>

#include "zere/authority/node_authority.hpp"
#include "zere/authority/org_cert.hpp"
#include "zere/capability/announcement.hpp"
#include "zere/folds/capability_index.hpp"

namespace qel::zere::org {

// Retracts the claims of `member`'s node certified under `org` at a generation below `floor`. Returns
// how many entries changed; when any did, emits one "ownership-retracted" event (kind 5) and wakes
// the index's watchers, after the write lock is released. A member that is not indexed costs a read
// lock only.
uint64_t retract_ownership(const folds::CapabilityFold& index, const authority::Id32& org,
                           const authority::Id32& member, uint32_t floor);

// With floors: retracts `verified`'s claim when its pair's floor is above its generation.
void apply_org_floor(const folds::CapabilityFold& index, const authority::FloorSnapshot* floors,
                     const authority::Id32& entity_id, const authority::VerifiedOwner& verified);

// The node's installed-authority slot, from which ingest reads the current floors.
using InstalledAuthoritySlot = std::atomic<std::shared_ptr<authority::NodeAuthority>>;

// Ingest of a received announcement: the owner certificate judged against the installed
// authority's floors at `now_secs`, the entry stored with the claim it proves, then the floor
// applied again with a fresh read of the floors. `via`: the neighbour that delivered it (its share of
// the index holds the entry; none: the announcer's own).
Result<folds::FoldApplyOutcome, folds::FoldError> ingest_announcement(const folds::CapabilityFold& index,
                                                                      const InstalledAuthoritySlot* installed,
                                                                      const capability::CapabilityAnnouncement& a,
                                                                      bool is_signed, uint64_t now_secs,
                                                                      std::optional<uint64_t> via = std::nullopt);

}  // namespace qel::zere::org
