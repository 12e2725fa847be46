// The two producers of sealed frames in the announce path: the owner-audience frame and one frame per
// usable grant audience, with each condition that leaves a grant out.

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "org_fixture.hpp"
#include "zere/org/scoped_producers.hpp"

namespace qel::zere::org::test {
namespace {

struct Provider {
    GrantParties p;
    OwnerSealKey owner;
    OwnerCert cert;
    Provider() {
        owner.owner_org = p.issuer.entity_id();
        owner.verification_skew_secs = 30;
        owner.audience_id = filled(0x55);
        owner.audience_secret = filled(0x66);
        cert.org = p.issuer.entity_id();
        cert.member = p.provider.entity_id();
        cert.not_before = kNow - 100;
        cert.not_after = kNow + 86400;
        cert.generation = 1;
        cert.signature = p.issuer.sign(cert.signed_bytes());
    }
    GrantAudienceRegistry::Map map_of(const ProviderGrant& g) const {
        GrantAudienceRegistry::Map m;
        auto e = std::make_shared<GrantAudienceEntry>();
        e->grant = g;
        e->record = p.audience_secret();
        m.emplace(g.grant_id, std::move(e));
        return m;
    }
};

CapabilityBody open_frame(const std::vector<uint8_t>& frame, std::span<const uint8_t, 32> key) {
    auto rec = ScopedAnnouncement::decode(frame);
    EXPECT_TRUE(rec.has_value());
    EXPECT_TRUE(verify_scoped_announcement(*rec));
    auto body = open_scoped_announcement(*rec, key);
    EXPECT_TRUE(body.has_value());
    auto caps = decode_capability_body(*body);
    EXPECT_TRUE(caps.has_value());
    return *caps;
}

TEST(OwnerScopedFrame, OneFrameForTheOwnerAudience) {
    const Provider v;
    const std::vector<std::string> names = {"echo", "status", "echo"};
    auto frames = seal_owner_scoped_announcement(v.p.provider, v.owner, v.cert, names, 5, kNow, 120);
    ASSERT_EQ(frames.size(), 1u);
    const auto& f = frames[0];
    auto rec = ScopedAnnouncement::decode(f);
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(f.size(), 391 + rec->ciphertext.size());
    EXPECT_TRUE(all_zero(std::span<const uint8_t>(f).subspan(253, 32)));  // no grant
    EXPECT_TRUE(std::equal(f.begin() + 221, f.begin() + 253, v.owner.audience_id.begin()));
    EXPECT_EQ(rec->expires_at, kNow + 120);
    EXPECT_EQ(rec->version, 5u);
    EXPECT_EQ(rec->org_id, v.owner.owner_org);
    EXPECT_EQ(rec->owner_cert, v.cert);
    const auto caps = open_frame(f, v.owner.audience_secret);
    EXPECT_EQ(caps.tags, (std::vector<std::string>{"qrpc:echo", "qrpc:status"}));
    EXPECT_TRUE(caps.metadata.empty());
    // The expiry saturates; no services still seals an empty tag list.
    auto far = seal_owner_scoped_announcement(v.p.provider, v.owner, v.cert, {}, 5, kNow,
                                              std::numeric_limits<uint64_t>::max());
    ASSERT_EQ(far.size(), 1u);
    EXPECT_EQ(ScopedAnnouncement::decode(far[0])->expires_at, std::numeric_limits<uint64_t>::max());
    EXPECT_TRUE(open_frame(far[0], v.owner.audience_secret).tags.empty());
}

TEST(GrantScopedFrames, ConditionsPerGrant) {
    const Provider v;
    const std::vector<std::string> names = {"echo", "infer"};
    struct Row {
        const char* name;
        std::function<ProviderGrant()> grant;
        std::function<void(Provider&)> setup;
        uint64_t ttl;
        int64_t expiry;  // -1: no frame; else the frame's expiry minus kNow
    };
    auto none = [](Provider&) {};
    auto one_node = [&](const Id32& node) {
        auto g = v.p.grant();
        g.target_kind = GrantTargetKind::Node;
        g.target = node;
        return v.p.sign(g);
    };
    const std::vector<Row> rows =
        {
            {"usable: expiry now + ttl", [&] { return v.p.grant(); }, none, 600, 600},
            {"grant ends first", [&] { return v.p.grant(kNow - 60, kNow + 90); }, none, 600, 90},
            {"certificate ends first", [&] { return v.p.grant(); },
             [](Provider& w) {
        w.cert.not_after = kNow + 45;
        w.cert.signature = w.p.issuer.sign(w.cert.signed_bytes());
             },
             600, 45},
            {"skew 301", [&] { return v.p.grant(); }, [](Provider& w) { w.owner.verification_skew_secs = 301; }, 600,
             -1},
            {"ended: not_after + skew == now", [&] { return v.p.grant(kNow - 600, kNow - 30); }, none, 600, -1},
            {"starts: not_before - skew == now", [&] { return v.p.grant(kNow + 30, kNow + 600); }, none, 60, 60},
            {"starts later than the skew", [&] { return v.p.grant(kNow + 31, kNow + 600); }, none, 60, -1},
            {"broken signature",
             [&] {
        auto g = v.p.grant();
        g.grant_data ^= 1;
        return g;
             },
             none, 600, -1},
                           {"issued by another organisation", [&] { return v.p.grant(); },
                            [](Provider& w) { w.owner.owner_org = filled(0x77); }, 600, -1},
                           {"for this node", [&] { return one_node(v.p.provider.entity_id()); }, none, 600, 600},
                           {"for another node", [&] { return one_node(filled(0x78)); }, none, 600, -1},
                           {"a capability none of the services has",
                            [&] {
        auto g = v.p.grant();
        g.capability_id = service_capability_id("other");
        return v.p.sign(g);
                            },
                            none, 600, -1},
        {"expiry not ahead (ttl 0)", [&] { return v.p.grant(); }, none, 0, -1},
        };
    for (const auto& row : rows) {
        Provider w;
        row.setup(w);
        const ProviderGrant g = row.grant();
        auto frames =
            seal_grant_scoped_announcements(w.p.provider, w.owner, w.cert, w.map_of(g), names, 9, kNow, row.ttl);
        if (row.expiry < 0) {
            EXPECT_TRUE(frames.empty()) << row.name;
            continue;
        }
        ASSERT_EQ(frames.size(), 1u) << row.name;
        auto rec = ScopedAnnouncement::decode(frames[0]);
        ASSERT_TRUE(rec.has_value());
        EXPECT_EQ(rec->expires_at, kNow + uint64_t(row.expiry)) << row.name;
        EXPECT_EQ(rec->grant_id, g.grant_id) << row.name;
        EXPECT_EQ(rec->audience_id, w.p.audience_id) << row.name;
        // Only the granted service, sealed for the grant's audience and not the owner's.
        EXPECT_EQ(open_frame(frames[0], w.p.secret).tags, std::vector<std::string>{"qrpc:infer"}) << row.name;
        EXPECT_FALSE(open_scoped_announcement(*rec, w.owner.audience_secret).has_value()) << row.name;
    }
}

TEST(GrantScopedFrames, OneFramePerGrantInGrantOrder) {
    const Provider v;
    GrantAudienceRegistry::Map m;
    for (uint8_t id : {0x40, 0x30, 0x50}) {
        GrantParties q;
        q.grant_id = filled(id);
        auto e = std::make_shared<GrantAudienceEntry>();
        e->grant = q.grant();
        e->record = q.audience_secret();
        m.emplace(e->grant.grant_id, std::move(e));
    }
    const std::vector<std::string> names = {"infer"};
    auto frames = seal_grant_scoped_announcements(v.p.provider, v.owner, v.cert, m, names, 1, kNow, 60);
    ASSERT_EQ(frames.size(), 3u);
    uint8_t last = 0;
    for (const auto& f : frames) {
        EXPECT_GT(f[253], last);
        last = f[253];
    }
}

}  // namespace
}  // namespace qel::zere::org::test
