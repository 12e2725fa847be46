// Organisation credential sets and gateway credential artifacts as the application layer reads them
// from its callers. Mode byte bit 0 clear: a membership, a dispatcher grant and grants (each a
// 16-bit-length piece, at most eight grants) go through OrgCredentials::from_wire; a set that is
// accepted has a rendering for every refusal it could still meet and checks against the clock. Set:
// the rest is one gateway artifact; a decoded one has a window and rights in range.

#include <vector>

#include "fuzz_input.hpp"
#include "fuzz_target.hpp"
#include "sdk/org/credentials.hpp"
#include "sdk/subnet/gateway.hpp"
#include "zere/identity/entity_keypair.hpp"

namespace fz_sdk_credentials {

using namespace qel;

const zere::EntityKeypair& org_key() {
    static const zere::EntityKeypair k = [] {
        std::array<uint8_t, 32> s{};
        s.fill(0x41);
        return zere::EntityKeypair::from_seed(s);
    }();
    return k;
}

}  // namespace fz_sdk_credentials

QEL_FUZZ_TARGET(sdk_credentials) {
    using namespace fz_sdk_credentials;
    qel::fuzz::FuzzInput in(data, size);
    const uint8_t mode = in.u8();
    if ((mode & 1) == 0) {
        const auto membership = in.piece16();
        const auto dispatcher = in.piece16();
        std::vector<std::vector<uint8_t>> grants;
        for (int i = 0; i < 8 && !in.empty(); ++i) {
            const auto g = in.piece16();
            grants.emplace_back(g.begin(), g.end());
        }
        auto set = sdk::org::OrgCredentials::from_wire(membership, dispatcher, grants, {});
        if (!set) {
            qel::fuzz::require(!set.error().to_string().empty());
            return 0;
        }
        (void)sdk::org::check_current(set->membership, set->dispatcher, mode >> 1, set->membership.not_before);
        return 0;
    }
    auto artifact = sdk::subnet::decode_gateway_artifact(in.rest());
    if (!artifact) return 0;
    qel::fuzz::require(artifact->grant.rights >= 1 && artifact->grant.rights <= 7);
    qel::fuzz::require(artifact->grant.not_before < artifact->grant.not_after);
    return 0;
}

QEL_FUZZ_SEEDS(sdk_credentials) {
    using namespace fz_sdk_credentials;
    using qel::fuzz::SeedWriter;
    const auto& org = org_key();
    zere::authority::OwnerCert cert;
    cert.org = org.entity_id();
    cert.member.fill(0x91);
    cert.not_before = 1'800'000'000;
    cert.not_after = cert.not_before + 86400;
    cert.generation = 1;
    cert.signature = org.sign(cert.signed_bytes());
    zere::org::DispatcherGrant d;
    d.org = org.entity_id();
    d.member = cert.member;
    d.scope = zere::org::DispatcherScope::Any;
    d.not_before = cert.not_before;
    d.not_after = cert.not_before + 3600;
    d.signature = org.sign(d.signing_bytes());
    const auto cb = cert.to_bytes();
    const auto db = d.to_bytes();
    zere::subnet::SubnetGrant g;
    g.authority.fill(0xA7);
    g.subnet = zere::subnet::SubnetId(0x0A140000);
    g.issuer = org.entity_id();
    g.rights = 7;
    g.not_before = cert.not_before;
    g.not_after = cert.not_before + 3600;
    const auto sig = org.sign(g.signed_bytes());
    std::copy(sig.begin(), sig.end(), g.signature.begin());
    zere::subnet::CredentialArtifact direct{std::nullopt, g};
    return {
        SeedWriter(0).piece16(cb).piece16(db).take(),
        SeedWriter(2).piece16(cb).piece16(db).piece16(std::vector<uint8_t>(318, 1)).take(),
        SeedWriter(1).bytes(direct.to_bytes()).take(),
    };
}
