// Organisation-scoped routed interests at one hop, through a recording send seam: the carried
// certificate is checked against the sender and the store's floors, the admission is re-checked when
// the interest is filed, and the interest goes on with this hop's own certificate.
//
// Organisation-scoped sensing between real nodes on 127.0.0.1: R, M and P belong to one organisation
// (each with an installed authority whose owner certificate names it). R sends M an OrgRoutedInterest
// for P's stream carrying R's certificate; M checks it, files R under the organisation's commitment and
// forwards the interest with its own certificate; P checks M's and serves; P's records come back
// through M. A stale certificate (a floor raised above it) stops at the first hop and strikes R.

#include <gtest/gtest.h>

#include <memory>

#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "zere/announce/attempt.hpp"
#include "zere/announce/state.hpp"
#include "zere/authority/install.hpp"
#include "zere/capability/sets.hpp"
#include "zere/channel/channel_component.hpp"
#include "zere/channel/penalty_table.hpp"
#include "zere/lifecycle/lifecycle_support.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/org/component.hpp"
#include "zere/sensing/arms.hpp"
#include "zere/sensing/client.hpp"
#include "zere/sensing/component.hpp"
#include "zere/sensing/routed.hpp"
#include "zere/sensing/sensing_mesh.hpp"
#include "zere/support/nodes.hpp"

namespace qel::zere::sensing {
namespace org_test {

using authority::FloorSnapshot;
using authority::NodeAuthority;
using authority::OwnerCert;
using authority::RevocationStateCore;
using node::test::seeded_keypair;

constexpr uint64_t kNow = 1'767'225'600;  // the manual clock's wall time, in seconds

Instant ms(uint64_t v) { return Duration::from_millis(v); }

OwnerCert cert_for(const EntityKeypair& org, const Id32& member, uint32_t generation = 3,
                   uint64_t not_after = kNow + 86400) {
    OwnerCert c;
    c.org = org.entity_id();
    c.member = member;
    c.not_before = kNow - 3600;
    c.not_after = not_after;
    c.generation = generation;
    c.signature = org.sign(c.signed_bytes());
    return c;
}

std::shared_ptr<NodeAuthority> authority_for(const EntityKeypair& org, const Id32& member,
                                             std::shared_ptr<RevocationStateCore> store) {
    authority::NodeAuthorityConfig cfg;
    cfg.version = 1;
    cfg.owner_org = org.entity_id();
    cfg.owner_cert = cert_for(org, member);
    authority::OwnerAudience audience;
    return std::make_shared<NodeAuthority>(std::move(store), cfg, audience, "/nonexistent",
                                           authority::DirectoryIdentity{});
}

std::shared_ptr<RevocationStateCore> store_with(FloorSnapshot floors = {}) {
    return std::make_shared<RevocationStateCore>("/nonexistent/revocation-state.json", authority::SidecarIdentity{},
                                                 std::move(floors));
}

// A hop whose node belongs to organisation 1; its peer S (node 5) is a member too.
struct OrgHop {
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    std::shared_ptr<const EntityKeypair> keys = std::make_shared<const EntityKeypair>(EntityKeypair::generate());
    EntityKeypair org = seeded_keypair(1);
    EntityKeypair sender = EntityKeypair::generate();
    static constexpr uint64_t kSender = 5;
    static constexpr uint64_t kTarget = 900;
    std::shared_ptr<authority::AuthorityComponent> auth;
    std::unique_ptr<SensingPlane> plane;
    struct Sent {
        uint64_t node;
        uint16_t sp;
        std::vector<uint8_t> ev;
    };
    std::vector<Sent> sent;

    // `sender_floor`: the revocation floor of the sender in organisation 1.
    explicit OrgHop(std::optional<uint32_t> sender_floor = std::nullopt) {
        FloorSnapshot floors;
        if (sender_floor) floors[{org.entity_id(), sender.entity_id()}] = *sender_floor;
        auth = authority::make_authority_component(authority::build_org_authority_state(clock), keys->entity_id(),
                                                   std::nullopt, std::make_shared<std::atomic<bool>>(false), clock);
        EXPECT_TRUE(
            authority::SensingOrgAudience::build(*auth, authority_for(org, keys->entity_id(), store_with(floors))));
        SensingPlaneConfig c;
        c.own_node = keys->node_id();
        c.keypair = keys;
        c.owner_root.fill(0x11);
        plane = std::make_unique<SensingPlane>(c);
        plane->authority = auth;
        plane->peer_entity = [this](uint64_t n) -> std::optional<Id32> {
            if (n == kSender) return sender.entity_id();
            return std::nullopt;
        };
        plane->send = [this](uint64_t n, uint32_t, uint16_t sp, std::vector<uint8_t> ev) {
            sent.push_back({n, sp, std::move(ev)});
        };
    }
    SensingInterest interest() const {
        SensingInterest i;
        i.name = "temp";
        i.scope = SensingScope::single_node(kTarget);
        i.owner_root = org.entity_id();
        return i;
    }
    std::vector<uint8_t> message(const OwnerCert& cert, uint64_t period_ms = 50) const {
        SensingMessage m;
        m.tag = SensingMessage::Tag::OrgRoutedInterest;
        m.interest = make_interest_arm(interest(), ms(period_ms), Duration::from_secs(30));
        m.interest.target = kTarget;
        m.interest.owner_cert = cert.to_bytes();
        return *encode_message(m);
    }
    std::vector<uint8_t> sender_message() const { return message(cert_for(org, sender.entity_id())); }
    SensingStreamKey key() const { return {"temp", interest().digest(), kTarget}; }
    std::optional<SubscriberEntry> sender_entry() const {
        std::lock_guard lock(plane->table_lock);
        return plane->table.find_subscriber(key(), SensingSubscriber::remote(kSender));
    }
};

TEST(SensingOrgRouted, IsFiledUnderTheCommitmentAndGoesOnWithTheHopsOwnCertificate) {
    OrgHop h;
    handle_sensing_message(*h.plane, OrgHop::kSender, h.sender_message(), ms(1), kNow);
    auto entry = h.sender_entry();
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->audience, authority::canonical_sensing_commitment(h.org.entity_id()));
    EXPECT_NE(entry->audience, h.org.entity_id());
    ASSERT_EQ(h.sent.size(), 1u);
    EXPECT_EQ(h.sent[0].node, OrgHop::kTarget);
    EXPECT_EQ(h.sent[0].sp, kSensingMessageSubprotocol);
    auto m = decode_message(h.sent[0].ev);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->tag, SensingMessage::Tag::OrgRoutedInterest);
    // Not the sender's certificate: this hop vouches for itself.
    const auto own = h.auth->org.installed_authority->load()->membership().owner_cert.to_bytes();
    EXPECT_EQ(m->interest.owner_cert, own);
    EXPECT_EQ(OwnerCert::from_bytes(m->interest.owner_cert)->member, h.keys->entity_id());
    EXPECT_EQ(m->interest.interest_id, h.interest().digest());
    EXPECT_EQ(h.plane->counters.org_check_rejects.load(), 0u);
}

TEST(SensingOrgRouted, CertificateRefusals) {
    const EntityKeypair stranger = EntityKeypair::generate();
    struct Case {
        const char* what;
        std::function<std::vector<uint8_t>(OrgHop&)> message;
        uint64_t wall = kNow;
    };
    const std::vector<Case> cases =
        {
            {"another member's certificate",
             [&](OrgHop& h) { return h.message(cert_for(h.org, stranger.entity_id())); }},
            {"expired", [](OrgHop& h) { return h.message(cert_for(h.org, h.sender.entity_id(), 3, kNow + 10)); },
             kNow + 10},
            {"not yet valid", [](OrgHop& h) { return h.sender_message(); }, kNow - 7200},
            {"bad signature",
             [](OrgHop& h) {
        auto c = cert_for(h.org, h.sender.entity_id());
        c.signature[0] ^= 1;
        return h.message(c);
             }},
            {"below the floor", [](OrgHop& h) { return h.message(cert_for(h.org, h.sender.entity_id(), 2)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        OrgHop hop(3);
        handle_sensing_message(*hop.plane, OrgHop::kSender, c.message(hop), ms(1), c.wall);
        EXPECT_EQ(hop.plane->counters.org_check_rejects.load(), 1u);
        EXPECT_FALSE(hop.sender_entry().has_value());
        EXPECT_TRUE(hop.sent.empty());
    }
    // A generation equal to the floor passes.
    OrgHop h(3);
    handle_sensing_message(*h.plane, OrgHop::kSender, h.sender_message(), ms(1), kNow);
    EXPECT_EQ(h.plane->counters.org_check_rejects.load(), 0u);
    EXPECT_TRUE(h.sender_entry().has_value());

    // A node without an installed authority admits no organisation-scoped interest.
    OrgHop bare;
    bare.plane->authority = nullptr;
    handle_sensing_message(*bare.plane, OrgHop::kSender, bare.sender_message(), ms(1), kNow);
    EXPECT_EQ(bare.plane->counters.org_check_rejects.load(), 1u);
    EXPECT_FALSE(bare.sender_entry().has_value());
    // An unknown sender entity proves nothing.
    OrgHop unknown;
    handle_sensing_message(*unknown.plane, 77, unknown.sender_message(), ms(1), kNow);
    EXPECT_EQ(unknown.plane->counters.org_check_rejects.load(), 1u);
}

TEST(SensingOrgRouted, AnInterestOfAnotherOrganisationIsRefused) {
    // Anyone can make up organisation 2 and certify itself in it: this node serves only its own (or
    // one of an installed grant audience).
    OrgHop h;
    const EntityKeypair other = seeded_keypair(2);
    handle_sensing_message(*h.plane, OrgHop::kSender, h.message(cert_for(other, h.sender.entity_id())), ms(1), kNow);
    EXPECT_FALSE(h.sender_entry().has_value());
    EXPECT_EQ(h.plane->counters.foreign_org_rejects.load(), 1u);
    EXPECT_EQ(h.plane->counters.org_check_rejects.load(), 1u);
    EXPECT_TRUE(h.sent.empty());
}

TEST(SensingOrgRouted, AStaleAdmissionIsRefused) {
    OrgHop h;
    auto cert = cert_for(h.org, h.sender.entity_id());
    auto check = check_org_certificate(*h.auth, h.sender.entity_id(), cert.to_bytes(), kNow);
    ASSERT_TRUE(check.admission.has_value());
    RoutedInterestRequest req{OrgHop::kTarget, ms(50), Duration::from_secs(30), h.interest(), 1, h.org.entity_id()};
    ASSERT_TRUE(org_admission_current(*h.auth, *check.admission));

    // An installation between the check and the handler (same organisation, a new authority object).
    ASSERT_TRUE(authority::SensingOrgAudience::build(*h.auth, authority_for(h.org, h.keys->entity_id(), store_with())));
    handle_routed_interest(*h.plane, req, &*check.admission, OrgHop::kSender, ms(1), kNow);
    EXPECT_EQ(h.plane->counters.audience_rejects.load(), 1u);
    EXPECT_FALSE(h.sender_entry().has_value());
    EXPECT_TRUE(h.sent.empty());

    // A fresh admission passes; with the change count at its largest value none does.
    check = check_org_certificate(*h.auth, h.sender.entity_id(), cert.to_bytes(), kNow);
    ASSERT_TRUE(check.admission.has_value());
    OrgAdmission invalid = *check.admission;
    invalid.valid = false;
    handle_routed_interest(*h.plane, req, &invalid, OrgHop::kSender, ms(1), kNow);
    EXPECT_EQ(h.plane->counters.audience_rejects.load(), 2u);
    h.auth->org.authority_install_count->value.store(UINT64_MAX);
    check = check_org_certificate(*h.auth, h.sender.entity_id(), cert.to_bytes(), kNow);
    ASSERT_TRUE(check.admission.has_value());
    handle_routed_interest(*h.plane, req, &*check.admission, OrgHop::kSender, ms(1), kNow);
    EXPECT_EQ(h.plane->counters.audience_rejects.load(), 3u);
    EXPECT_FALSE(h.sender_entry().has_value());
    h.auth->org.authority_install_count->value.store(7);
    check = check_org_certificate(*h.auth, h.sender.entity_id(), cert.to_bytes(), kNow);
    handle_routed_interest(*h.plane, req, &*check.admission, OrgHop::kSender, ms(1), kNow);
    EXPECT_TRUE(h.sender_entry().has_value());
    EXPECT_EQ(h.sent.size(), 1u);

    // A plain interest carrying an admission, and an organisation one without, are audience refusals.
    RoutedInterestRequest plain = req;
    plain.org = 0;
    handle_routed_interest(*h.plane, plain, &*check.admission, OrgHop::kSender, ms(2), kNow);
    handle_routed_interest(*h.plane, req, nullptr, OrgHop::kSender, ms(2), kNow);
    EXPECT_EQ(h.plane->counters.audience_rejects.load(), 5u);
}

TEST(SensingOrgRouted, RefusalsStrikeAndAPenalisedPeerIsNotHeard) {
    OrgHop h;
    channel::PenaltySettings settings;
    settings.threshold = 2;
    auto penalties = std::make_shared<channel::PenaltyTable>(settings, h.clock);
    h.plane->penalty_active = [penalties](uint64_t n) { return penalties->is_blocked(n); };
    h.plane->record_strike = [penalties](uint64_t n) { penalties->record_failure(n); };
    h.plane->clear_strikes = [penalties](uint64_t n) { penalties->clear(n); };
    const EntityKeypair stranger = EntityKeypair::generate();
    const auto forged = h.message(cert_for(h.org, stranger.entity_id()));

    // One refusal strikes; an admitted interest clears the strikes again.
    handle_sensing_message(*h.plane, OrgHop::kSender, forged, ms(1), kNow);
    EXPECT_EQ(penalties->get(OrgHop::kSender)->strikes, 1u);
    handle_sensing_message(*h.plane, OrgHop::kSender, h.sender_message(), ms(2), kNow);
    EXPECT_FALSE(penalties->get(OrgHop::kSender).has_value());
    ASSERT_EQ(h.sent.size(), 1u);

    // Two refusals open the penalty: the sender's next events, even a valid interest, are dropped first.
    handle_sensing_message(*h.plane, OrgHop::kSender, forged, ms(3), kNow);
    handle_sensing_message(*h.plane, OrgHop::kSender, forged, ms(4), kNow);
    EXPECT_EQ(h.plane->counters.org_check_rejects.load(), 3u);
    const auto penalised = h.plane->counters.penalised_messages.load();
    handle_sensing_message(*h.plane, OrgHop::kSender, h.sender_message(), ms(500), kNow);
    handle_sensing_message(*h.plane, OrgHop::kSender, std::vector<uint8_t>(5000, 0), ms(500), kNow);
    EXPECT_EQ(h.plane->counters.penalised_messages.load(), penalised + 2);
    EXPECT_EQ(h.plane->counters.oversized_messages.load(), 0u);
    EXPECT_EQ(h.sent.size(), 1u);
    // Once the penalty has run out the peer is heard again.
    h.clock->advance(std::chrono::nanoseconds(settings.duration_ns));
    handle_sensing_message(*h.plane, OrgHop::kSender, h.sender_message(), ms(700), kNow);
    EXPECT_EQ(h.plane->counters.penalised_messages.load(), penalised + 2);
    EXPECT_EQ(h.sent.size(), 2u);
}

TEST(SensingDepartures, GenerationsGrowAndTheMapIsClearedAtItsBound) {
    DepartureGenerations d;
    const uint64_t g1 = d.record(7);
    const uint64_t g2 = d.record(7);
    EXPECT_GT(g2, g1);
    EXPECT_EQ(d.get(7), g2);
    EXPECT_EQ(d.size(), 1u);
    for (uint64_t n = 100; d.size() < DepartureGenerations::kClearAt; ++n) d.record(n);
    EXPECT_EQ(d.cleared_at(), 0u);
    // With exactly 4096 stored, the next loss clears the map and then stores one entry.
    const uint64_t g = d.record(1);
    EXPECT_EQ(d.size(), 1u);
    EXPECT_EQ(d.get(1), g);
    EXPECT_FALSE(d.get(7).has_value());
    EXPECT_EQ(d.cleared_at(), g - 1);
}

}  // namespace org_test
}  // namespace qel::zere::sensing

namespace qel::zere::sensing {
namespace mesh_org_test {

using node::test::eventually;
using node::test::seeded_keypair;

struct SensingOrgMesh : test::SensingNodes {
    EntityKeypair org = seeded_keypair(0x0A);
    const uint64_t now_secs = rt::system_node_clock()->wall_secs();

    authority::OwnerCert cert_for(const Id32& member, uint32_t generation = 3) const {
        authority::OwnerCert c;
        c.org = org.entity_id();
        c.member = member;
        c.not_before = now_secs - 3600;
        c.not_after = now_secs + 86400;
        c.generation = generation;
        c.signature = org.sign(c.signed_bytes());
        return c;
    }
    // `floors`: revocation floors of the node's store.
    void install(node::ZereNode& n, authority::FloorSnapshot floors = {}) {
        authority::NodeAuthorityConfig cfg;
        cfg.version = 1;
        cfg.owner_org = org.entity_id();
        cfg.owner_cert = cert_for(n.identity().entity_id());
        auto store = std::make_shared<authority::RevocationStateCore>(
            "/nonexistent/" + std::to_string(n.node_id()) + "/revocation-state.json", authority::SidecarIdentity{},
            std::move(floors));
        auto a = std::make_shared<authority::NodeAuthority>(store, cfg, authority::OwnerAudience{}, "/nonexistent",
                                                            authority::DirectoryIdentity{});
        ASSERT_TRUE(authority::SensingOrgAudience::build(*n.org()->authority, a));
    }
    std::shared_ptr<node::ZereNode> make(uint8_t seed, bool producer) {
        return node::test::make_steady_node(seeded_keypair(seed), rt->handle(), rt::system_node_clock(),
                                            [&](node::ZereNodeConfig& c) {
            c.auto_direct_upgrade = false;
            c.sensing_admission_flag = true;
            if (producer) c.sensing_admission_cap = 16;
        });
    }
    std::vector<uint8_t> org_interest(uint64_t target, const authority::OwnerCert& cert) const {
        SensingInterest in;
        in.name = "temp";
        in.scope = SensingScope::single_node(target);
        in.owner_root = org.entity_id();
        SensingMessage m;
        m.tag = SensingMessage::Tag::OrgRoutedInterest;
        m.interest = make_interest_arm(in, Duration::from_millis(50), Duration::from_secs(30));
        m.interest.target = target;
        m.interest.owner_cert = cert.to_bytes();
        return *encode_message(m);
    }
    static Id32 id_of(const std::vector<uint8_t>& message) { return decode_message(message)->interest.interest_id; }
};

TEST_F(SensingOrgMesh, EachHopVouchesForItselfAndTheStreamFlows) {
    auto r = make(0x21, false);
    auto m = make(0x22, false);
    auto p = make(0x23, true);
    ASSERT_TRUE(r && m && p);
    for (auto* n : {&r, &m, &p}) install(**n);
    ASSERT_TRUE(node::test::pair_nodes(*rt, *m, *r));
    ASSERT_TRUE(node::test::pair_nodes(*rt, *m, *p));
    for (auto* n : {&r, &m, &p}) node::start_arc(*n);
    register_sensing_source(plane(*p), "temp", std::make_shared<test::ConstantSource>(Duration::from_millis(5)));
    for (auto* n : {&r, &m, &p}) announce(**n);
    ASSERT_TRUE(eventually([&] { return plane(*m).entity_of(r->node_id()) && plane(*m).entity_of(p->node_id()); }));
    ASSERT_TRUE(eventually([&] { return plane(*p).entity_of(m->node_id()).has_value(); }));

    const auto message = org_interest(p->node_id(), cert_for(r->identity().entity_id()));
    const SensingStreamKey key{"temp", id_of(message), p->node_id()};
    plane(*r).emit(m->node_id(), kSensingMessageSubprotocol, kSensingMessageSubprotocol, message);

    // P serves M, which it admitted on M's own certificate, under the organisation's commitment.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(plane(*p).producer_lock);
        return plane(*p).producer->active_count() == 1;
    }));
    const Id32 audience = authority::canonical_sensing_commitment(org.entity_id());
    {
        std::lock_guard lock(plane(*p).table_lock);
        auto e = plane(*p).table.find_subscriber(key, SensingSubscriber::remote(m->node_id()));
        ASSERT_TRUE(e.has_value());
        EXPECT_EQ(e->audience, audience);
    }
    {
        std::lock_guard lock(plane(*m).table_lock);
        auto e = plane(*m).table.find_subscriber(key, SensingSubscriber::remote(r->node_id()));
        ASSERT_TRUE(e.has_value());
        EXPECT_EQ(e->audience, audience);
    }
    // P's signed records reach M and go on to R.
    ASSERT_TRUE(eventually([&] { return plane(*m).counters.forwarded_records.load() >= 2; }));
    EXPECT_EQ(plane(*m).counters.org_check_rejects.load(), 0u);
    EXPECT_EQ(plane(*p).counters.org_check_rejects.load(), 0u);
    for (auto* n : {&r, &m, &p}) shut(**n);
}

TEST_F(SensingOrgMesh, ACertificateBelowTheFloorStopsAtTheFirstHopAndStrikes) {
    auto r = make(0x31, false);
    auto m = make(0x32, false);
    auto p = make(0x33, true);
    ASSERT_TRUE(r && m && p);
    install(*r);
    install(*m, {{{org.entity_id(), r->identity().entity_id()}, 4}});  // R's generation 3 is revoked at M
    install(*p);
    ASSERT_TRUE(node::test::pair_nodes(*rt, *m, *r));
    ASSERT_TRUE(node::test::pair_nodes(*rt, *m, *p));
    for (auto* n : {&r, &m, &p}) node::start_arc(*n);
    for (auto* n : {&r, &m, &p}) announce(**n);
    ASSERT_TRUE(eventually([&] { return plane(*m).entity_of(r->node_id()).has_value(); }));

    const auto message = org_interest(p->node_id(), cert_for(r->identity().entity_id()));
    plane(*r).emit(m->node_id(), kSensingMessageSubprotocol, kSensingMessageSubprotocol, message);
    ASSERT_TRUE(eventually([&] { return plane(*m).counters.org_check_rejects.load() == 1; }));
    EXPECT_EQ(m->channel()->penalties->get(r->node_id())->strikes, 1u);
    const SensingStreamKey key{"temp", id_of(message), p->node_id()};
    {
        std::lock_guard lock(plane(*m).table_lock);
        EXPECT_FALSE(plane(*m).table.find_subscriber(key, SensingSubscriber::remote(r->node_id())).has_value());
    }
    std::lock_guard lock(plane(*p).producer_lock);
    EXPECT_EQ(plane(*p).producer->active_count(), 0u);
    for (auto* n : {&r, &m, &p}) shut(**n);
}

}  // namespace mesh_org_test
}  // namespace qel::zere::sensing
