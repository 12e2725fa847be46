// Grant audiences: the install checks and their codes, the wiping of refused secrets, the provider
// and consumer installations and the registry's duplicate, capacity and generation rules.

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <vector>

#include "org_fixture.hpp"

namespace qel::zere::org::test {
namespace {

using R = AudienceInstallRefusal;

TEST(InstallGrantAudience, CodesAndWiping) {
    const GrantParties p;
    struct Row {
        const char* name;
        std::function<ProviderGrant()> grant;
        std::function<void(AudienceSecret&)> secret;
        uint64_t skew;
        int expected;  // -1: installs
    };
    auto keep = [](AudienceSecret&) {};
    const std::vector<Row> rows =
        {
            {"valid", [&] { return p.grant(); }, keep, 30, -1},
            {"bad signature",
             [&] {
        auto g = p.grant();
        g.grant_data ^= 1;
        return g;
             },
             keep, 30, 1},
            {"expired", [&] { return p.grant(kNow - 7200, kNow - 31); }, keep, 30, 2},
            {"not before 300 s ahead, skew 300", [&] { return p.grant(kNow + 300, kNow + 900); }, keep, 300, -1},
            {"not before 301 s ahead, skew 300", [&] { return p.grant(kNow + 301, kNow + 900); }, keep, 300, 2},
            {"skew 301", [&] { return p.grant(); }, keep, 301, 2},
            {"rights 2 without a binding",
             [&] {
        auto g = p.grant();
        g.rights = kRightInvoke;
        g.binding.reset();
        return p.sign(g);
             },
             keep, 30, 3},
                           {"secret of another grant id", [&] { return p.grant(); },
                            [](AudienceSecret& s) { s.grant_id = filled(0x34); }, 30, 5},
                           {"secret of another audience", [&] { return p.grant(); },
                            [](AudienceSecret& s) { s.audience_id = filled(0x23); }, 30, 5},
                           {"another secret", [&] { return p.grant(); }, [](AudienceSecret& s) { s.secret[0] ^= 1; },
                            30, 5},
                           };
    for (const auto& row : rows) {
        AudienceSecret s = p.audience_secret();
        row.secret(s);
        const auto offered = s;
        auto e = install_grant_audience(s, row.grant(), kNow, row.skew);
        EXPECT_TRUE(all_zero(s.secret)) << row.name << ": the caller's copy is wiped";
        if (row.expected < 0) {
            ASSERT_TRUE(e.has_value()) << row.name << ": " << to_string(e.error());
            EXPECT_EQ(e->record.secret, offered.secret) << row.name;
            EXPECT_EQ(e->grant, row.grant()) << row.name;
        } else {
            ASSERT_FALSE(e.has_value()) << row.name;
            EXPECT_EQ(static_cast<int>(e.error()), row.expected) << row.name;
        }
    }
    EXPECT_EQ(to_string(R::SecretMismatch), "audience secret does not match the grant");
    EXPECT_EQ(to_string(R::IdentityExhausted), "consumer grant identity space exhausted");
}

TEST(GrantAudienceInstall, ProviderAndConsumerSides) {
    const GrantParties p;
    const AudienceInstallContext provider{p.issuer.entity_id(), p.provider.entity_id(), 30};
    const AudienceInstallContext consumer{p.grantee.entity_id(), seeded_keypair(0x08).entity_id(), 30};
    auto one_node = [&](const Id32& node) {
        auto g = p.grant();
        g.target_kind = GrantTargetKind::Node;
        g.target = node;
        return p.sign(g);
    };
    struct Row {
        const char* name;
        bool provider_side;
        std::optional<AudienceInstallContext> ctx;
        ProviderGrant grant;
        int expected;
    };
    const std::vector<Row> rows = {
        {"provider, any node of the owner", true, provider, p.grant(), -1},
        {"provider, this node", true, provider, one_node(p.provider.entity_id()), -1},
        {"provider, another node", true, provider, one_node(filled(0x66)), 7},
        {"provider of another organisation", true,
         AudienceInstallContext{p.grantee.entity_id(), p.provider.entity_id(), 30}, p.grant(), 6},
        {"provider without authority", true, std::nullopt, p.grant(), 0},
        {"consumer of the grantee", false, consumer, p.grant(), -1},
        {"consumer of the issuer", false, provider, p.grant(), 8},
        {"consumer without authority", false, std::nullopt, p.grant(), 0},
        {"install codes come first", false, consumer, p.grant(kNow - 7200, kNow - 3600), 2},
    };
    for (const auto& row : rows) {
        GrantAudienceRegistry reg;
        AudienceSecret s = p.audience_secret();
        auto r = row.provider_side ? install_provider_grant_audience(reg, row.ctx, row.grant, s, kNow)
                                   : install_consumer_grant_audience(reg, row.ctx, row.grant, s, kNow);
        EXPECT_TRUE(all_zero(s.secret)) << row.name;
        if (row.expected < 0) {
            ASSERT_TRUE(r.has_value()) << row.name << ": " << to_string(r.error());
            EXPECT_TRUE(*r) << row.name;
            auto e = reg.find(p.grant_id);
            ASSERT_TRUE(e) << row.name;
            EXPECT_EQ(e->record.secret, p.secret);
            EXPECT_EQ(e->consumer_identity, 1u);
        } else {
            ASSERT_FALSE(r.has_value()) << row.name;
            EXPECT_EQ(static_cast<int>(r.error()), row.expected) << row.name;
            EXPECT_EQ(reg.size(), 0u) << row.name;
        }
    }
}

TEST(GrantAudienceRegistry, SameGrantConflictAndRemoval) {
    const GrantParties p;
    const AudienceInstallContext ctx{p.issuer.entity_id(), p.provider.entity_id(), 30};
    GrantAudienceRegistry reg;
    auto install = [&](const ProviderGrant& g) {
        AudienceSecret s = p.audience_secret();
        return install_provider_grant_audience(reg, ctx, g, s, kNow);
    };
    ASSERT_EQ(install(p.grant()), (Result<bool, R>(true)));
    const auto before = reg.snapshot();
    EXPECT_EQ(install(p.grant()), (Result<bool, R>(false)));  // the same grant: nothing changes
    EXPECT_EQ(reg.snapshot(), before);
    EXPECT_EQ(reg.generation(), 1u);
    // Another grant under the same id (a later window, signed as well).
    auto r = install(p.grant(kNow - 30, kNow + 7200));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), R::GrantIdConflict);
    EXPECT_EQ(reg.refusals(), 1u);
    EXPECT_EQ(reg.snapshot(), before);
    EXPECT_TRUE(reg.remove(p.grant_id));
    EXPECT_FALSE(reg.remove(p.grant_id));
    EXPECT_EQ(before->size(), 1u);  // a reader's snapshot stays whole
    EXPECT_EQ(reg.size(), 0u);
}

GrantAudienceEntry entry_for(uint32_t n, uint64_t not_after) {
    GrantAudienceEntry e;
    e.grant.grant_id = filled(0);
    e.grant.grant_id[0] = uint8_t(n);
    e.grant.grant_id[1] = uint8_t(n >> 8);
    e.grant.grant_id[31] = 1;
    e.grant.not_after = not_after;
    e.record.grant_id = e.grant.grant_id;
    e.record.secret.fill(0x5A);
    return e;
}

TEST(GrantAudienceRegistry, CapacityDropsOnlyStaleAudiences) {
    GrantAudienceRegistry reg;
    // 1023 current audiences and one that ended exactly 300 s before now.
    for (uint32_t i = 0; i < 1023; ++i) ASSERT_TRUE(reg.register_audience(entry_for(i, kNow + 60), kNow).has_value());
    ASSERT_TRUE(reg.register_audience(entry_for(1023, kNow - 300), kNow - 400).has_value());
    ASSERT_EQ(reg.size(), 1024u);
    // The stale one makes room.
    ASSERT_EQ(reg.register_audience(entry_for(2000, kNow + 60), kNow), (Result<bool, R>(true)));
    EXPECT_EQ(reg.size(), 1024u);
    EXPECT_FALSE(reg.find(entry_for(1023, 0).grant.grant_id));
    // Nothing stale remains: the next one is refused and the registry is as it was.
    const auto before = reg.snapshot();
    auto r = reg.register_audience(entry_for(2001, kNow + 60), kNow);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), R::RegistryFull);
    EXPECT_EQ(reg.snapshot(), before);
    EXPECT_EQ(reg.refusals(), 1u);
}

TEST(GrantAudienceRegistry, SaturatedGenerationRefuses) {
    GrantAudienceRegistry reg(std::numeric_limits<uint64_t>::max() - 1);
    auto first = reg.register_audience(entry_for(1, kNow + 60), kNow);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(reg.find(entry_for(1, 0).grant.grant_id)->consumer_identity, std::numeric_limits<uint64_t>::max());
    auto r = reg.register_audience(entry_for(2, kNow + 60), kNow);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), R::IdentityExhausted);
    EXPECT_EQ(reg.size(), 1u);
}

}  // namespace
}  // namespace qel::zere::org::test
