#include <gtest/gtest.h>

#include <blake2.h>

#include <array>
#include <string>
#include <vector>

#include "zere/identity/entity_keypair.hpp"
#include "zere/subnet/grants.hpp"
#include "zere/support/seeds.hpp"

namespace qel::zere::subnet {
namespace {

using Kind = SubnetError::Kind;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kStart = 1'800'000'000;

using node::test::seeded_keypair;

SubnetGrant signed_grant(const EntityKeypair& issuer, uint64_t not_before, uint64_t not_after) {
    SubnetGrant g;
    g.authority.fill(0xA1);
    g.subnet = SubnetId::of_levels(10, 1);
    g.topology_epoch = 3;
    g.issuer = issuer.entity_id();
    g.subject = seeded_keypair(7).entity_id();
    g.rights = 5;
    g.generation = 12;
    g.not_before = not_before;
    g.not_after = not_after;
    g.grant_data = 0x0102030405060708ull;
    const auto sig = issuer.sign(g.signed_bytes());
    std::copy(sig.begin(), sig.end(), g.signature.begin());
    return g;
}

IssuerGrant signed_issuer_grant(const EntityKeypair& root, const EntityKeypair& delegate) {
    IssuerGrant g;
    g.authority.fill(0xA1);
    g.scope_subnet = SubnetId::of_levels(10);
    g.topology_epoch = 3;
    g.delegated_issuer = delegate.entity_id();
    g.rights = 7;
    g.generation = 2;
    g.not_before = kStart;
    g.not_after = kStart + 86400;
    const auto sig = root.sign(g.signed_bytes());
    std::copy(sig.begin(), sig.end(), g.signature.begin());
    return g;
}

TEST(SubnetGrant, WireFormAndSignedBytes) {
    const SubnetGrant g = signed_grant(seeded_keypair(1), kStart, kStart + 60);
    const Bytes wire = g.to_bytes();
    ASSERT_EQ(wire.size(), 198u);
    EXPECT_EQ(wire[0], 1);
    EXPECT_EQ(wire[33], 0x00);  // subnet little-endian: level 3 first
    EXPECT_EQ(wire[36], 10);
    EXPECT_EQ(wire[105], 5);
    EXPECT_EQ(wire[106], 12);
    EXPECT_EQ(wire[126], 0x08);
    const Bytes signed_part = g.signed_bytes();
    ASSERT_EQ(signed_part.size(), 153u);
    EXPECT_EQ(std::string(signed_part.begin(), signed_part.begin() + 19), "qel.subnet.grant.v1");
    EXPECT_TRUE(std::equal(wire.begin(), wire.begin() + 134, signed_part.begin() + 19));
    EXPECT_EQ(*SubnetGrant::from_bytes(wire), g);
    EXPECT_EQ(SubnetGrant::from_bytes(Bytes(197)).error().kind, Kind::InvalidFormat);
    EXPECT_EQ(SubnetGrant::from_bytes(Bytes(199)).error().kind, Kind::InvalidFormat);

    const IssuerGrant ig = signed_issuer_grant(seeded_keypair(1), seeded_keypair(2));
    const Bytes iwire = ig.to_bytes();
    ASSERT_EQ(iwire.size(), 158u);
    const Bytes isigned = ig.signed_bytes();
    ASSERT_EQ(isigned.size(), 120u);
    EXPECT_EQ(std::string(isigned.begin(), isigned.begin() + 26), "qel.subnet.issuer-grant.v1");
    EXPECT_EQ(iwire[73], 7);
    EXPECT_EQ(*IssuerGrant::from_bytes(iwire), ig);
    EXPECT_TRUE(verify_ed25519(seeded_keypair(1).entity_id(), isigned, ig.signature));
    EXPECT_EQ(IssuerGrant::from_bytes(Bytes(157)).error().kind, Kind::InvalidFormat);
}

TEST(SubnetGrant, VerifyChecksWindowLifetimeThenSignature) {
    const auto issuer = seeded_keypair(1);
    struct Case {
        const char* what;
        SubnetGrant grant;
        std::optional<Kind> error;
    };
    SubnetGrant tampered_rights = signed_grant(issuer, kStart, kStart + 60);
    tampered_rights.rights = 7;
    SubnetGrant tampered_generation = signed_grant(issuer, kStart, kStart + 60);
    tampered_generation.generation = 13;
    SubnetGrant tampered_data = signed_grant(issuer, kStart, kStart + 60);
    tampered_data.grant_data ^= 1;
    SubnetGrant other_issuer = signed_grant(issuer, kStart, kStart + 60);
    other_issuer.issuer = seeded_keypair(2).entity_id();
    SubnetGrant not_a_point = signed_grant(issuer, kStart, kStart + 60);
    not_a_point.issuer.fill(0);
    SubnetGrant empty_window_unsigned = signed_grant(issuer, kStart, kStart);
    empty_window_unsigned.signature.fill(0);
    SubnetGrant wide_unsigned = signed_grant(issuer, kStart, kStart + 2'592'001);
    wide_unsigned.signature.fill(0);
    const std::vector<Case> cases = {
        {"a short window", signed_grant(issuer, kStart, kStart + 1), std::nullopt},
        {"exactly 30 days", signed_grant(issuer, kStart, kStart + 2'592'000), std::nullopt},
        {"30 days and a second", signed_grant(issuer, kStart, kStart + 2'592'001), Kind::LifetimeTooWide},
        {"not_before = not_after", signed_grant(issuer, kStart, kStart), Kind::InvalidValidityWindow},
        {"not_before > not_after", signed_grant(issuer, kStart + 5, kStart), Kind::InvalidValidityWindow},
        {"empty window, bad signature", empty_window_unsigned, Kind::InvalidValidityWindow},
        {"too wide, bad signature", wide_unsigned, Kind::LifetimeTooWide},
        {"rights changed", tampered_rights, Kind::InvalidSignature},
        {"generation changed", tampered_generation, Kind::InvalidSignature},
        {"grant data changed", tampered_data, Kind::InvalidSignature},
        {"issuer swapped", other_issuer, Kind::InvalidSignature},
        {"issuer not a key", not_a_point, Kind::InvalidSignature},
    };
    for (const auto& c : cases) {
        auto r = c.grant.verify();
        if (c.error) {
            ASSERT_FALSE(r) << c.what;
            EXPECT_EQ(r.error().kind, *c.error) << c.what << ": " << r.error().to_string();
        } else {
            EXPECT_TRUE(r) << c.what << ": " << r.error().to_string();
        }
    }
    // A grant read back from its bytes verifies like the original.
    EXPECT_TRUE(SubnetGrant::from_bytes(signed_grant(issuer, kStart, kStart + 60).to_bytes())->verify());
}

TEST(CredentialArtifact, TagsLengthsAndSetId) {
    const SubnetGrant direct_grant = signed_grant(seeded_keypair(1), kStart, kStart + 60);
    Bytes direct{1};
    const Bytes gw = direct_grant.to_bytes();
    direct.insert(direct.end(), gw.begin(), gw.end());
    ASSERT_EQ(direct.size(), 199u);

    const IssuerGrant ig = signed_issuer_grant(seeded_keypair(1), seeded_keypair(2));
    const SubnetGrant delegated_grant = signed_grant(seeded_keypair(2), kStart, kStart + 60);
    Bytes delegated{2};
    const Bytes igw = ig.to_bytes();
    delegated.insert(delegated.end(), igw.begin(), igw.end());
    const Bytes dgw = delegated_grant.to_bytes();
    delegated.insert(delegated.end(), dgw.begin(), dgw.end());
    ASSERT_EQ(delegated.size(), 357u);

    auto a = CredentialArtifact::from_bytes(direct);
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->issuer_grant);
    EXPECT_EQ(a->grant, direct_grant);
    EXPECT_EQ(a->to_bytes(), direct);
    auto b = CredentialArtifact::from_bytes(delegated);
    ASSERT_TRUE(b);
    ASSERT_TRUE(b->issuer_grant);
    EXPECT_EQ(*b->issuer_grant, ig);
    EXPECT_EQ(b->grant, delegated_grant);
    EXPECT_EQ(b->to_bytes(), delegated);

    // The set id is the keyed BLAKE2s-256 of the received bytes.
    for (const Bytes* bytes : {&direct, &delegated}) {
        static constexpr char kKey[] = "qel.subnet.credset.v1";
        std::array<uint8_t, 32> expected{};
        ASSERT_EQ(blake2s(expected.data(), bytes->data(), kKey, 32, bytes->size(), sizeof kKey - 1), 0);
        EXPECT_EQ(SubnetCredentialSet::digest(*CredentialArtifact::from_bytes(*bytes)), expected);
    }
    EXPECT_NE(SubnetCredentialSet::digest(*a), SubnetCredentialSet::digest(*b));

    const auto with_tag = [](Bytes b, uint8_t tag) {
        b[0] = tag;
        return b;
    };
    const std::vector<std::pair<const char*, Bytes>> refused =
        {
            {"empty", {}},
            {"tag only", {1}},
            {"tag 1, 357 bytes", with_tag(delegated, 1)},
            {"tag 2, 199 bytes", with_tag(direct, 2)},
            {"tag 0", with_tag(direct, 0)},
            {"tag 3", with_tag(delegated, 3)},
            {"tag 1, 198 bytes", Bytes(direct.begin(), direct.end() - 1)},
            {"tag 1, 200 bytes",
             [&] {
        Bytes x = direct;
        x.push_back(0);
        return x;
             }()},
            {"tag 2, 356 bytes", Bytes(delegated.begin(), delegated.end() - 1)},
    };
    for (const auto& [what, bytes] : refused) {
        auto r = CredentialArtifact::from_bytes(bytes);
        ASSERT_FALSE(r) << what;
        EXPECT_EQ(r.error().to_string(), "subnet:invalid_format") << what;
    }
}

TEST(SubnetNamedExport, TryFromChecksInOrder) {
    const std::string hex(64, 'a');
    const auto dto = [&](std::string access, std::string authority_hex, std::vector<uint8_t> levels) {
        SubnetNamedExportDto d;
        d.name = "svc";
        d.access = std::move(access);
        d.binding.subnet.authority_hex = std::move(authority_hex);
        d.binding.subnet.path.levels = std::move(levels);
        d.binding.topology_epoch = 9;
        return d;
    };
    struct Case {
        const char* what;
        SubnetNamedExportDto in;
        std::optional<Kind> error;
    };
    const std::vector<Case> cases = {
        {"same_org", dto("same_org", hex, {10, 1}), std::nullopt},
        {"sameOrg", dto("sameOrg", hex, {10, 1}), std::nullopt},
        {"granted", dto("granted", hex, {}), std::nullopt},
        {"Granted", dto("Granted", hex, {}), Kind::InvalidAccess},
        {"same-org", dto("same-org", hex, {}), Kind::InvalidAccess},
        {"SAME_ORG", dto("SAME_ORG", hex, {}), Kind::InvalidAccess},
        {"empty access", dto("", hex, {}), Kind::InvalidAccess},
        {"63 digits", dto("granted", std::string(63, 'a'), {}), Kind::InvalidIdHex},
        {"65 digits", dto("granted", std::string(65, 'a'), {}), Kind::InvalidIdHex},
        {"a g", dto("granted", "g" + std::string(63, 'a'), {}), Kind::InvalidIdHex},
        {"five levels", dto("granted", hex, {1, 2, 3, 4, 5}), Kind::PathTooDeep},
        {"access and hex both bad", dto("nope", "zz", {1, 2, 3, 4, 5}), Kind::InvalidAccess},
        {"hex and path both bad", dto("granted", "zz", {1, 2, 3, 4, 5}), Kind::InvalidIdHex},
    };
    for (const auto& c : cases) {
        auto r = subnet_named_export_try_from(c.in);
        if (c.error) {
            ASSERT_FALSE(r) << c.what;
            EXPECT_EQ(r.error().kind, *c.error) << c.what;
        } else {
            EXPECT_TRUE(r) << c.what << ": " << r.error().to_string();
        }
    }
    auto same = subnet_named_export_try_from(dto("same_org", hex, {10, 0, 3}));
    EXPECT_EQ(same->access, SubnetExportAccess::SameOrg);
    EXPECT_EQ(same->name, "svc");
    EXPECT_EQ(same->subnet, SubnetId::of_levels(10, 0, 3).value());
    EXPECT_EQ(same->topology_epoch, 9u);
    EXPECT_EQ(subnet_named_export_try_from(dto("granted", hex, {}))->subnet, 0u);
    // Upper and lower case digits decode alike, high nibble first.
    std::string mixed = "0F" + std::string(62, 'a');
    auto upper = subnet_named_export_try_from(dto("granted", mixed, {}));
    mixed[1] = 'f';
    auto lower = subnet_named_export_try_from(dto("granted", mixed, {}));
    EXPECT_EQ(upper->authority, lower->authority);
    EXPECT_EQ(upper->authority[0], 0x0F);
    EXPECT_EQ(upper->authority[1], 0xAA);
}

}  // namespace
}  // namespace qel::zere::subnet
