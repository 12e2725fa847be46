#pragma once
// An organisation, its members' certificates, a node authority for the receiving node and sealed
// 0x0C04 events, for the tests of the organisation-scoped receive path.

#include <memory>
#include <string>
#include <vector>

#include "org_fixture.hpp"
#include "zere/authority/node_authority.hpp"
#include "zere/authority/revocation_state.hpp"
#include "zere/identity/node_id.hpp"
#include "zere/org/scoped_ann.hpp"
#include "zere/org/scoped_producers.hpp"

namespace qel::zere::org::test {

inline authority::OwnerCert member_cert(const EntityKeypair& org, const Id32& member, uint32_t generation = 1,
                                        uint64_t not_before = kNow - 10, uint64_t not_after = kNow + 86400) {
    authority::OwnerCert cert;
    cert.org = org.entity_id();
    cert.member = member;
    cert.not_before = not_before;
    cert.not_after = not_after;
    cert.generation = generation;
    cert.signature = org.sign(cert.signed_bytes());
    return cert;
}

inline uint64_t node_of(const EntityKeypair& k) {
    const Id32 id = k.entity_id();
    return derive_node_id(std::span<const uint8_t, 32>(id));
}

struct ScopedOrg {
    EntityKeypair org = seeded_keypair(0x41);
    Id32 audience_id = filled(0x5A);
    std::array<uint8_t, 32> audience_secret = filled(0x5B);
    uint64_t skew = 60;

    // The authority of a member node of this organisation, with the given floors.
    std::shared_ptr<authority::NodeAuthority> authority_for(const EntityKeypair& member,
                                                            authority::FloorSnapshot floors = {}) const {
        authority::NodeAuthorityConfig m;
        m.version = 1;
        m.owner_org = org.entity_id();
        m.owner_cert = member_cert(org, member.entity_id());
        m.verification_skew_secs = skew;
        authority::OwnerAudience a;
        a.org_id = org.entity_id();
        a.audience_id = audience_id;
        a.audience_secret = audience_secret;
        auto core = std::make_shared<authority::RevocationStateCore>("/nonexistent/revocation-state.json",
                                                                     authority::SidecarIdentity{}, std::move(floors));
        return std::make_shared<authority::NodeAuthority>(core, m, a, "/nonexistent", authority::DirectoryIdentity{});
    }

    // The owner-audience event of `announcer` carrying `tags`, at hop `hop`.
    std::vector<uint8_t> owner_event(const EntityKeypair& announcer, const std::vector<std::string>& tags,
                                     uint64_t version = 1, uint8_t hop = 0, uint64_t expires_at = kNow + 600,
                                     std::optional<authority::OwnerCert> cert = std::nullopt) const {
        const auto body = encode_capability_body(tags);
        auto rec = seal_scoped_announcement(announcer, org.entity_id(),
                                            cert ? *cert : member_cert(org, announcer.entity_id()), audience_id, Id32{},
                                            std::span<const uint8_t, 32>(audience_secret), version, expires_at, body);
        return rec ? encode_scoped_event(rec->encode(), hop) : std::vector<uint8_t>{};
    }
};

}  // namespace qel::zere::org::test
