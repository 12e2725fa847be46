#pragma once
// Organisation keys, signed provider and dispatcher grants and audience secrets for the tests of the
// organisation records.

#include <array>
#include <cstdint>

#include "zere/authority/grant.hpp"
#include "zere/authority/org_cert.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/org/audience.hpp"
#include "zere/support/seeds.hpp"

namespace qel::zere::org::test {

inline constexpr uint64_t kNow = 1'767'225'600;

using node::test::seeded_keypair;

inline Id32 filled(uint8_t b) {
    Id32 id{};
    id.fill(b);
    return id;
}

struct GrantParties {
    EntityKeypair issuer = seeded_keypair(0x01);    // the provider's organisation
    EntityKeypair grantee = seeded_keypair(0x02);   // the consumer's organisation
    EntityKeypair provider = seeded_keypair(0x03);  // a node of the issuer
    std::array<uint8_t, 32> secret = filled(0x11);
    Id32 audience_id = filled(0x22);
    Id32 grant_id = filled(0x33);

    // A valid, signed DISCOVER|INVOKE grant of "qrpc:infer" for every node of the issuer.
    ProviderGrant grant(uint64_t not_before = kNow - 60, uint64_t not_after = kNow + 3600) const {
        ProviderGrant g;
        g.grant_id = grant_id;
        g.issuer_org = issuer.entity_id();
        g.grantee_org = grantee.entity_id();
        g.capability_id = service_capability_id("infer");
        g.rights = kRightDiscover | kRightInvoke;
        g.target_kind = GrantTargetKind::AnyNodeOwnedBy;
        g.target = issuer.entity_id();
        g.binding = DiscoveryBinding{audience_id, audience_commitment(std::span<const uint8_t, 32>(secret))};
        g.not_before = not_before;
        g.not_after = not_after;
        g.grant_data = 0xA1B2C3D4E5F60718ULL;
        return sign(g);
    }
    ProviderGrant sign(ProviderGrant g) const {
        g.signature = issuer.sign(g.signing_bytes());
        return g;
    }
    AudienceSecret audience_secret() const {
        AudienceSecret s;
        s.grant_id = grant_id;
        s.audience_id = audience_id;
        s.secret = secret;
        return s;
    }
};

inline bool all_zero(std::span<const uint8_t> b) {
    for (uint8_t x : b)
        if (x != 0) return false;
    return true;
}

}  // namespace qel::zere::org::test
