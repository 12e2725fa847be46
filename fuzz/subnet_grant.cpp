// Gateway credential artifacts and the subnet and issuer grants inside them, as a credential installer
// reads them. Mode byte bit 0 clear: the rest of the input is an artifact (a decoded one must encode
// back to the same bytes, and its grant is verified). Set: the harness signs a real grant with
// input-chosen fields, flips one input-chosen byte and reads and verifies it.

#include <array>
#include <vector>

#include "fuzz_input.hpp"
#include "fuzz_target.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/subnet/grants.hpp"

namespace fz_subnet_grant {

using namespace qel;
using namespace qel::zere;
using namespace qel::zere::subnet;

const EntityKeypair& issuer() {
    static const EntityKeypair k = [] {
        std::array<uint8_t, 32> s{};
        s.fill(0x52);
        return EntityKeypair::from_seed(s);
    }();
    return k;
}

}  // namespace fz_subnet_grant

QEL_FUZZ_TARGET(subnet_grant) {
    using namespace fz_subnet_grant;
    qel::fuzz::FuzzInput in(data, size);
    const uint8_t mode = in.u8();
    if ((mode & 1) == 0) {
        const auto bytes = in.rest();
        auto artifact = CredentialArtifact::from_bytes(bytes);
        if (!artifact) return 0;
        const auto again = artifact->to_bytes();
        qel::fuzz::require(std::equal(again.begin(), again.end(), bytes.begin(), bytes.end()));
        (void)SubnetCredentialSet::digest(*artifact);
        (void)artifact->grant.verify();
        return 0;
    }
    SubnetGrant g;
    g.authority.fill(0xA1);
    g.subnet = SubnetId(in.u32());
    g.topology_epoch = in.u32();
    g.issuer = issuer().entity_id();
    g.rights = in.u8();
    g.generation = in.u32();
    g.not_before = in.u64();
    g.not_after = g.not_before + in.u32();
    const auto sig = issuer().sign(g.signed_bytes());
    std::copy(sig.begin(), sig.end(), g.signature.begin());
    auto bytes = g.to_bytes();
    if (!in.empty()) {
        const size_t at = in.u16() % bytes.size();
        bytes[at] ^= in.u8();
    }
    auto read = SubnetGrant::from_bytes(bytes);
    qel::fuzz::require(read.has_value() && read->to_bytes() == bytes);
    (void)read->verify();
    return 0;
}

QEL_FUZZ_SEEDS(subnet_grant) {
    using namespace fz_subnet_grant;
    using qel::fuzz::SeedWriter;
    SubnetGrant g;
    g.authority.fill(0xA1);
    g.subnet = SubnetId(0x0A010000);
    g.issuer = issuer().entity_id();
    g.rights = 3;
    g.not_before = 1'800'000'000;
    g.not_after = g.not_before + 3600;
    const auto sig = issuer().sign(g.signed_bytes());
    std::copy(sig.begin(), sig.end(), g.signature.begin());
    IssuerGrant ig;
    ig.authority = g.authority;
    ig.delegated_issuer = g.issuer;
    ig.rights = 7;
    ig.not_before = g.not_before;
    ig.not_after = g.not_after;
    CredentialArtifact direct{std::nullopt, g};
    CredentialArtifact delegated{ig, g};
    return {
        SeedWriter(0).bytes(direct.to_bytes()).take(),
        SeedWriter(0).bytes(delegated.to_bytes()).take(),
        SeedWriter(1).u32(0x0A010000).u32(3).u8(5).u32(2).u64(1'800'000'000).u32(3600).take(),
        SeedWriter(1).u32(0).u32(0).u8(9).u32(0).u64(1'800'000'000).u32(2'592'001).u16(105).u8(2).take(),
    };
}
