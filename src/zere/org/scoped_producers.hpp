#pragma once
// The announcing side of organisation-scoped announcements: during a full announce the node seals one
// frame for its own organisation's audience (services served for the same organisation, serve mode 1)
// and one per usable provider grant it installed (services served for the grant, serve mode 2). Each
// frame is the whole sealed record, signature last (391 + n bytes). A frame that cannot be made is
// left out; nothing is reported.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "zere/authority/node_authority.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/org/audience.hpp"
#include "zere/org/scoped_ann.hpp"

namespace qel::zere::org {

// What the producers read of the installed node authority. The key is wiped when the value goes.
struct OwnerSealKey {
    Id32 owner_org{};
    uint64_t verification_skew_secs = 0;
    Id32 audience_id{};
    std::array<uint8_t, 32> audience_secret{};

    OwnerSealKey() = default;
    OwnerSealKey(const OwnerSealKey&) = default;
    OwnerSealKey& operator=(const OwnerSealKey&) = default;
    ~OwnerSealKey();
    static OwnerSealKey from_authority(const authority::NodeAuthority& authority);
};

// The tag texts "qrpc:<name>" of the services, equal ones once, in the services' order.
std::vector<std::string> service_tag_texts(std::span<const std::string> service_names);

// One frame for the owner audience (grant id zero), expiring at now + ttl (saturating); empty when
// sealing fails.
std::vector<std::vector<uint8_t>> seal_owner_scoped_announcement(const EntityKeypair& identity,
                                                                 const OwnerSealKey& owner, const OwnerCert& own_cert,
                                                                 std::span<const std::string> service_names,
                                                                 uint64_t version, uint64_t now_secs,
                                                                 uint64_t ttl_secs);

// One frame per installed grant audience, in grant-id order, for each grant that is valid at now with
// the authority's skew (itself at most 300), issued by the owner organisation, covering this node,
// naming the capability of one of the services, not the reserved zero id, and whose expiry
// min(grant not_after, now + ttl, certificate not_after) is still ahead. The frame carries that one
// service's tag.
std::vector<std::vector<uint8_t>> seal_grant_scoped_announcements(const EntityKeypair& identity,
                                                                  const OwnerSealKey& owner, const OwnerCert& own_cert,
                                                                  const GrantAudienceRegistry::Map& grants,
                                                                  std::span<const std::string> service_names,
                                                                  uint64_t version, uint64_t now_secs,
                                                                  uint64_t ttl_secs);

}  // namespace qel::zere::org
