// Sealed frames in the announce path: a node of an organisation announces its same-organisation
// service in a frame for the owner audience and its granted service in a frame for the grant's
// audience, after the public announcement, to its peers on 0x0C04; a peer holding the keys opens both.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "org_fixture.hpp"
#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "zere/announce/attempt.hpp"
#include "zere/announce/refresh.hpp"
#include "zere/announce/state.hpp"
#include "zere/lifecycle/lifecycle_support.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/node/receive_slots.hpp"
#include "zere/org/scoped_ann.hpp"
#include "zere/rpc/rpc_fixture.hpp"
#include "zere/support/subprotocol_capture.hpp"

namespace qel::zere::org::test {
namespace {

using FrameCapture = qel::test::SubprotocolCapture;

std::vector<std::string> opened_tags(const std::vector<uint8_t>& event, std::span<const uint8_t, 32> key) {
    auto view = decode_scoped_event(event);
    EXPECT_TRUE(view.has_value());
    if (!view) return {};
    EXPECT_EQ(view->hop, 0);
    auto rec = ScopedAnnouncement::decode(view->record);
    EXPECT_TRUE(rec && verify_scoped_announcement(*rec));
    auto body = open_scoped_announcement(*rec, key);
    EXPECT_TRUE(body.has_value());
    auto caps = body ? decode_capability_body(*body) : std::unexpected(ScopedAnnError{});
    return caps ? caps->tags : std::vector<std::string>{};
}

TEST(AnnounceFrames, OwnerAndGrantFramesReachAPeer) {
    auto rt = node::test::make_runtime();
    auto clock = std::make_shared<rt::ManualClock>();
    ASSERT_EQ(clock->wall_secs(), kNow);
    auto make = [&](uint8_t seed) {
        return node::test::make_steady_node(seeded_keypair(seed), rt->handle(), clock,
                                            [](node::ZereNodeConfig& cfg) { cfg.auto_direct_upgrade = false; });
    };
    auto a = make(0x61);
    auto b = make(0x62);
    ASSERT_TRUE(a && b);
    auto frames = std::make_shared<FrameCapture>();
    (void)b->receive()->capability[4].install(frames);
    ASSERT_TRUE(node::test::pair_nodes(*rt, *b, *a));
    node::start_arc(a);
    node::start_arc(b);

    // A belongs to the grant's issuing organisation.
    const GrantParties p;
    authority::OwnerCert cert;
    cert.org = p.issuer.entity_id();
    cert.member = a->identity_handle()->entity_id();
    cert.not_before = kNow - 10;
    cert.not_after = kNow + 86400;
    cert.generation = 1;
    cert.signature = p.issuer.sign(cert.signed_bytes());
    authority::NodeAuthorityConfig m;
    m.version = 1;
    m.owner_org = cert.org;
    m.owner_cert = cert;
    authority::OwnerAudience owner_audience;
    owner_audience.org_id = cert.org;
    owner_audience.audience_id = filled(0x5A);
    owner_audience.audience_secret = filled(0x5B);
    auto core = std::make_shared<authority::RevocationStateCore>(
        "/nonexistent/revocation-state.json", authority::SidecarIdentity{}, authority::FloorSnapshot{});
    auto c = a->announce();
    c->installed_authority->store(std::make_shared<authority::NodeAuthority>(core, m, owner_audience, "/nonexistent",
                                                                             authority::DirectoryIdentity{}));
    c->owner_cert_flag->store(true);
    AudienceSecret secret = p.audience_secret();
    ASSERT_TRUE(install_provider_grant_audience(*c->provider_grants, AudienceInstallContext{cert.org, cert.member, 0},
                                                p.grant(), secret, kNow)
                    .has_value());
    c->served->insert("echo", announce::ServiceScope::OwnerOrg);
    c->served->insert("infer", announce::ServiceScope::ProviderGrant);

    // The send moves the clock while it waits, as a lost datagram is resent only on it.
    auto sent = rpc::test::run_step(*rt, *clock, announce::announce_capabilities(c, capability::CapabilitySet{}));
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent, announce::AnnounceOutcome::Sent);
    ASSERT_TRUE(node::test::eventually([&] { return frames->size() == 2; }));
    {
        std::lock_guard lock(frames->mu);
        EXPECT_EQ(opened_tags(frames->got[0], owner_audience.audience_secret), std::vector<std::string>{"qrpc:echo"});
        EXPECT_EQ(opened_tags(frames->got[1], p.secret), std::vector<std::string>{"qrpc:infer"});
    }
    // The public announcement carries neither service.
    const auto stored = c->local->load();
    EXPECT_FALSE(stored->announcement.capabilities.contains("qrpc:echo"));
    EXPECT_FALSE(stored->announcement.capabilities.contains("qrpc:infer"));
    EXPECT_EQ(stored->scoped_frames.size(), 2u);

    // A changed grant set makes the stored frames stale.
    auto fresh = rt::block_on(rt->handle(), announce::refresh_local_announcement(c, clock->wall_secs()));
    ASSERT_TRUE(fresh && *fresh);
    EXPECT_EQ((*fresh)->scoped_frames.size(), 2u);
    ASSERT_TRUE(c->provider_grants->remove(p.grant_id));
    auto stale = rt::block_on(rt->handle(), announce::refresh_local_announcement(c, clock->wall_secs()));
    ASSERT_TRUE(stale);
    EXPECT_FALSE(stale->has_value());

    (void)rt::block_on(rt->handle(), node::shutdown(*a));
    (void)rt::block_on(rt->handle(), node::shutdown(*b));
}

}  // namespace
}  // namespace qel::zere::org::test
