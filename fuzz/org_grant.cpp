// Organisation grants as they arrive in admission proofs and credential sets: the 318-byte provider
// grant and the 185-byte dispatcher grant. Mode byte bit 0 selects the record (clear: provider, set:
// dispatcher); bit 1 clear: the input is the record; set: the harness signs a valid record and flips
// one input-chosen byte, so that the checks of nearly valid grants are explored as well as decoding.
// A decoded record must re-encode to its input; a provider grant that checks valid goes on to the
// audience installation.

#include <algorithm>
#include <array>
#include <vector>

#include "fuzz_input.hpp"
#include "fuzz_target.hpp"
#include "zere/authority/grant.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/org/audience.hpp"

namespace fz_org_grant {

using namespace qel;
using namespace qel::zere;
using namespace qel::zere::org;

constexpr uint64_t kNow = 1'800'000'000;

const EntityKeypair& org_key() {
    static const EntityKeypair k = [] {
        std::array<uint8_t, 32> s{};
        s.fill(0x4F);
        return EntityKeypair::from_seed(s);
    }();
    return k;
}

std::array<uint8_t, 32> secret() {
    std::array<uint8_t, 32> s{};
    s.fill(0x11);
    return s;
}

std::vector<uint8_t> valid_provider(uint8_t rights, bool any_node) {
    ProviderGrant g;
    g.grant_id.fill(0x33);
    g.issuer_org = org_key().entity_id();
    g.grantee_org.fill(0x02);
    g.capability_id = service_capability_id("infer");
    g.rights = (rights % 3) + 1;
    g.target_kind = any_node ? GrantTargetKind::AnyNodeOwnedBy : GrantTargetKind::Node;
    g.target = any_node ? g.issuer_org : Id32{};
    if (g.rights & kRightDiscover) {
        const auto s = secret();
        DiscoveryBinding b;
        b.audience_id.fill(0x22);
        b.commitment = audience_commitment(s);
        g.binding = b;
    }
    g.not_before = kNow - 60;
    g.not_after = kNow + 3600;
    g.signature = org_key().sign(g.signing_bytes());
    const auto w = g.to_bytes();
    return {w.begin(), w.end()};
}

std::vector<uint8_t> valid_dispatcher(bool any) {
    DispatcherGrant d;
    d.org = org_key().entity_id();
    d.member.fill(0x05);
    d.scope = any ? DispatcherScope::Any : DispatcherScope::Capability;
    if (!any) d.capability_id = service_capability_id("echo");
    d.not_before = kNow - 60;
    d.not_after = kNow + 3600;
    d.signature = org_key().sign(d.signing_bytes());
    const auto w = d.to_bytes();
    return {w.begin(), w.end()};
}

void provider(std::span<const uint8_t> bytes, uint64_t skew) {
    auto g = ProviderGrant::from_bytes(bytes);
    if (!g) return;
    const auto again = g->to_bytes();
    qel::fuzz::require(std::equal(again.begin(), again.end(), bytes.begin(), bytes.end()));
    const uint8_t code = g->check();
    const uint8_t timed = g->check_at(kNow, skew);
    qel::fuzz::require(code == 255 || timed != 255);
    AudienceSecret s;
    s.grant_id = g->grant_id;
    s.audience_id.fill(0x22);
    s.secret = secret();
    auto e = install_grant_audience(s, *g, kNow, skew);
    for (uint8_t b : s.secret) qel::fuzz::require(b == 0);
    if (e) qel::fuzz::require(code == 255 && e->grant == *g);
}

void dispatcher(std::span<const uint8_t> bytes, uint64_t skew) {
    auto d = DispatcherGrant::from_bytes(bytes);
    if (!d) return;
    const auto again = d->to_bytes();
    qel::fuzz::require(std::equal(again.begin(), again.end(), bytes.begin(), bytes.end()));
    const uint8_t code = d->verify();
    qel::fuzz::require(code == 255 || d->check_at(kNow, skew) != 255);
}

}  // namespace fz_org_grant

QEL_FUZZ_TARGET(org_grant) {
    using namespace fz_org_grant;
    qel::fuzz::FuzzInput in(data, size);
    const uint8_t mode = in.u8();
    const uint64_t skew = in.u16() % 400;
    const bool is_dispatcher = (mode & 1) != 0;
    if ((mode & 2) == 0) {
        const auto rest = in.rest();
        if (is_dispatcher)
            dispatcher(rest, skew);
        else
            provider(rest, skew);
        return 0;
    }
    const uint8_t variant = in.u8();
    auto bytes = is_dispatcher ? valid_dispatcher(variant & 1) : valid_provider(variant, (variant & 4) != 0);
    const size_t at = in.u16() % bytes.size();
    bytes[at] ^= in.u8();
    if (is_dispatcher)
        dispatcher(bytes, skew);
    else
        provider(bytes, skew);
    return 0;
}

QEL_FUZZ_SEEDS(org_grant) {
    using namespace fz_org_grant;
    using qel::fuzz::SeedWriter;
    return {
        SeedWriter(0).u16(30).bytes(valid_provider(2, true)).take(),
        SeedWriter(0).u16(300).bytes(valid_provider(1, false)).take(),
        SeedWriter(1).u16(30).bytes(valid_dispatcher(true)).take(),
        SeedWriter(1).u16(30).bytes(valid_dispatcher(false)).take(),
        SeedWriter(2).u16(30).u8(2).u16(300).u8(0x01).take(),
        SeedWriter(2).u16(30).u8(0).u16(128).u8(0x04).take(),
        SeedWriter(3).u16(30).u8(0).u16(64).u8(0x03).take(),
    };
}
