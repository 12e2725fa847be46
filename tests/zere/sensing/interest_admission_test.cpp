// Who may make a node scan its capability index or serve a stream: an Interest is checked for its
// sender and owner before the producer candidates are gathered, so a flood of refused interests costs
// no scan; an organisation-scoped interest is admitted only for the node's own organisation or the
// organisations of its installed grant audiences, never for one the sender made up.

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "runtime/node_clock.hpp"
#include "support/rss.hpp"
#include "zere/authority/install.hpp"
#include "zere/authority/node_authority.hpp"
#include "zere/authority/revocation_state.hpp"
#include "zere/org/audience.hpp"
#include "zere/org/component.hpp"
#include "zere/sensing/arms.hpp"
#include "zere/sensing/org.hpp"

namespace qel::zere::sensing {
namespace interest_admission_test {

constexpr uint64_t kWall = 1'767'225'600;

Instant at_ms(uint64_t v) { return Duration::from_millis(v); }

// A node whose sensing owner is entity `owner`; node 7 is that owner's peer, node 8 a stranger.
struct Door {
    static constexpr uint64_t kOwnerPeer = 7, kStranger = 8, kProducer = 900;
    std::shared_ptr<const EntityKeypair> keys = std::make_shared<const EntityKeypair>(EntityKeypair::generate());
    EntityKeypair owner = EntityKeypair::generate();
    EntityKeypair stranger = EntityKeypair::generate();
    std::unique_ptr<SensingPlane> plane;
    uint64_t scans = 0;
    std::vector<uint64_t> sent_to;

    Door() {
        SensingPlaneConfig c;
        c.own_node = keys->node_id();
        c.keypair = keys;
        c.owner_root = owner.entity_id();
        plane = std::make_unique<SensingPlane>(c);
        plane->peer_entity = [this](uint64_t n) -> std::optional<Id32> {
            if (n == kOwnerPeer) return owner.entity_id();
            if (n == kStranger) return stranger.entity_id();
            return std::nullopt;
        };
        plane->candidates = [this](const std::string&) {
            ++scans;
            ProducerCandidate p;
            p.node = kProducer;
            p.eligible = 1;
            p.reachable = true;
            return std::vector<ProducerCandidate>{p};
        };
        plane->send = [this](uint64_t n, uint32_t, uint16_t, std::vector<uint8_t>) { sent_to.push_back(n); };
    }
    std::vector<uint8_t> interest(uint64_t subscriber, const Id32& owner_root, const std::string& name = "temp") {
        SensingInterest i;
        i.name = name;
        i.scope = SensingScope::single_node(kProducer);
        i.owner_root = owner_root;
        SensingMessage m;
        m.tag = SensingMessage::Tag::Interest;
        m.interest = make_interest_arm(i, at_ms(50), Duration::from_secs(30));
        m.interest.subscriber = subscriber;
        return *encode_message(m);
    }
};

TEST(SensingInterestAdmission, RefusedInterestsCostNoIndexScan) {
    Door d;
    struct Case {
        const char* what;
        uint64_t from;
        std::vector<uint8_t> message;
    };
    const std::vector<Case> cases = {
        {"a stranger's own interest", Door::kStranger, d.interest(Door::kStranger, d.stranger.entity_id())},
        {"a stranger claiming the owner", Door::kStranger, d.interest(Door::kStranger, d.owner.entity_id())},
        {"another subscriber than the sender", Door::kStranger, d.interest(Door::kOwnerPeer, d.owner.entity_id())},
        {"an unpinned peer", 55, d.interest(55, d.owner.entity_id())},
    };
    uint64_t rejects = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        handle_sensing_message(*d.plane, c.from, c.message, at_ms(1), kWall);
        EXPECT_EQ(d.scans, 0u);
        EXPECT_EQ(d.plane->counters.identity_rejects.load(), ++rejects);
        EXPECT_TRUE(d.sent_to.empty());
    }

    // A flood of them from one peer: every one refused and counted, none scans.
    const uint64_t rss_before = qel::test::rss_kib();
    constexpr uint64_t kFlood = 20'000;
    for (uint64_t i = 0; i < kFlood; ++i)
        handle_sensing_message(*d.plane, Door::kStranger,
                               d.interest(Door::kStranger, d.stranger.entity_id(), "s" + std::to_string(i)),
                               at_ms(2 + i / 100), kWall);
    EXPECT_EQ(d.scans, 0u);
    EXPECT_EQ(d.plane->counters.identity_rejects.load(), rejects + kFlood);
    std::printf("sensing interest flood: %llu refused, rss %.1f -> %.1f MiB\n", static_cast<unsigned long long>(kFlood),
                rss_before / 1024.0, qel::test::rss_kib() / 1024.0);

    // The owner's interest is still served: one scan, routed to the producer.
    handle_sensing_message(*d.plane, Door::kOwnerPeer, d.interest(Door::kOwnerPeer, d.owner.entity_id()), at_ms(500),
                           kWall);
    EXPECT_EQ(d.scans, 1u);
    ASSERT_EQ(d.sent_to.size(), 1u);
    EXPECT_EQ(d.sent_to[0], Door::kProducer);
}

// ---- organisation-scoped interests ----------------------------------------------------------------

authority::OwnerCert certify(const EntityKeypair& org, const Id32& member) {
    authority::OwnerCert c;
    c.org = org.entity_id();
    c.member = member;
    c.not_before = kWall - 3600;
    c.not_after = kWall + 86400;
    c.generation = 3;
    c.signature = org.sign(c.signed_bytes());
    return c;
}

struct OrgDoor {
    static constexpr uint64_t kSender = 5, kTarget = 900;
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    std::shared_ptr<const EntityKeypair> keys = std::make_shared<const EntityKeypair>(EntityKeypair::generate());
    EntityKeypair own_org = EntityKeypair::generate();
    EntityKeypair sender = EntityKeypair::generate();
    std::shared_ptr<authority::AuthorityComponent> auth;
    std::shared_ptr<org::GrantAudienceRegistry> audiences = std::make_shared<org::GrantAudienceRegistry>();
    std::unique_ptr<SensingPlane> plane;
    std::vector<uint64_t> sent_to;

    OrgDoor() {
        auth = authority::make_authority_component(authority::build_org_authority_state(clock), keys->entity_id(),
                                                   std::nullopt, std::make_shared<std::atomic<bool>>(false), clock);
        authority::NodeAuthorityConfig cfg;
        cfg.version = 1;
        cfg.owner_org = own_org.entity_id();
        cfg.owner_cert = certify(own_org, keys->entity_id());
        auto store = std::make_shared<authority::RevocationStateCore>(
            "/nonexistent/revocation-state.json", authority::SidecarIdentity{}, authority::FloorSnapshot{});
        auto installed = std::make_shared<authority::NodeAuthority>(store, cfg, authority::OwnerAudience{},
                                                                    "/nonexistent", authority::DirectoryIdentity{});
        EXPECT_TRUE(authority::SensingOrgAudience::build(*auth, installed));
        SensingPlaneConfig c;
        c.own_node = keys->node_id();
        c.keypair = keys;
        c.owner_root.fill(0x11);
        plane = std::make_unique<SensingPlane>(c);
        plane->authority = auth;
        plane->grant_audiences = audiences;
        plane->peer_entity = [this](uint64_t n) -> std::optional<Id32> {
            if (n == kSender) return sender.entity_id();
            return std::nullopt;
        };
        plane->send = [this](uint64_t n, uint32_t, uint16_t, std::vector<uint8_t>) { sent_to.push_back(n); };
    }
    std::vector<uint8_t> message(const EntityKeypair& org) const {
        SensingInterest i;
        i.name = "temp";
        i.scope = SensingScope::single_node(kTarget);
        i.owner_root = org.entity_id();
        SensingMessage m;
        m.tag = SensingMessage::Tag::OrgRoutedInterest;
        m.interest = make_interest_arm(i, at_ms(50), Duration::from_secs(30));
        m.interest.target = kTarget;
        m.interest.owner_cert = certify(org, sender.entity_id()).to_bytes();
        return *encode_message(m);
    }
    bool filed(const EntityKeypair& org) const {
        SensingInterest i;
        i.name = "temp";
        i.scope = SensingScope::single_node(kTarget);
        i.owner_root = org.entity_id();
        std::lock_guard lock(plane->table_lock);
        return plane->table.find_subscriber({"temp", i.digest(), kTarget}, SensingSubscriber::remote(kSender))
            .has_value();
    }
};

TEST(SensingInterestAdmission, OrganisationScopedOnlyForTheOwnOrAnAudiencesOrganisation) {
    // A certificate of an organisation the sender made up: well formed, signed, naming the sender.
    OrgDoor d;
    const EntityKeypair made_up = EntityKeypair::generate();
    for (int i = 0; i < 3; ++i) handle_sensing_message(*d.plane, OrgDoor::kSender, d.message(made_up), at_ms(1), kWall);
    EXPECT_FALSE(d.filed(made_up));
    EXPECT_TRUE(d.sent_to.empty());
    EXPECT_EQ(d.plane->counters.org_check_rejects.load(), 3u);
    EXPECT_EQ(d.plane->counters.foreign_org_rejects.load(), 3u);

    // The node's own organisation is admitted and forwarded.
    handle_sensing_message(*d.plane, OrgDoor::kSender, d.message(d.own_org), at_ms(2), kWall);
    EXPECT_TRUE(d.filed(d.own_org));
    EXPECT_EQ(d.sent_to.size(), 1u);

    // An organisation party to an installed grant audience is admitted too.
    const EntityKeypair partner = EntityKeypair::generate();
    org::GrantAudienceEntry entry;
    entry.record.grant_id.fill(0x61);
    entry.grant.grant_id = entry.record.grant_id;
    entry.grant.issuer_org = partner.entity_id();
    entry.grant.grantee_org = d.own_org.entity_id();
    ASSERT_TRUE(d.audiences->register_audience(std::move(entry), kWall).has_value());
    handle_sensing_message(*d.plane, OrgDoor::kSender, d.message(partner), at_ms(3), kWall);
    EXPECT_TRUE(d.filed(partner));
    EXPECT_EQ(d.plane->counters.foreign_org_rejects.load(), 3u);
}

}  // namespace interest_admission_test
}  // namespace qel::zere::sensing
