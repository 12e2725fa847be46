// Receiving organisation-scoped announcements: the per-event checks in order, the replay cache, the
// flooding of new and re-seen records, the apply stage's outcomes and refusals, and the records kept
// until they can be opened.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "scoped_fixture.hpp"
#include "support/wait.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/org/audience.hpp"
#include "zere/org/index.hpp"
#include "zere/org/scoped_receive.hpp"

namespace qel::zere::org::test {
namespace {

class FloodCapture final : public ScopedFlood {
public:
    bool flood(uint64_t except_node, Bytes event) override {
        std::lock_guard lock(mu);
        if (refuse) return false;
        sent.emplace_back(except_node, event.to_vector());
        return true;
    }
    size_t size() {
        std::lock_guard lock(mu);
        return sent.size();
    }
    std::mutex mu;
    bool refuse = false;
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> sent;
};

struct Receiver {
    ScopedOrg org;
    EntityKeypair self = seeded_keypair(0x70);
    EntityKeypair announcer = seeded_keypair(0x71);
    EntityKeypair relay = seeded_keypair(0x72);
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    std::shared_ptr<std::atomic<std::shared_ptr<authority::NodeAuthority>>> installed =
        std::make_shared<std::atomic<std::shared_ptr<authority::NodeAuthority>>>();
    std::shared_ptr<GrantAudienceRegistry> grants = std::make_shared<GrantAudienceRegistry>();
    std::shared_ptr<OrgScopedIndex> index = std::make_shared<OrgScopedIndex>();
    std::shared_ptr<node::GenerationWatch> watch = std::make_shared<node::GenerationWatch>(0);
    std::shared_ptr<FloodCapture> flood = std::make_shared<FloodCapture>();
    std::unique_ptr<OrgScopedReceiver> rx;

    explicit Receiver(bool with_authority = true, authority::FloorSnapshot floors = {}) {
        if (with_authority) installed->store(org.authority_for(self, std::move(floors)));
        OrgScopedReceiveParts p;
        p.own_entity_id = self.entity_id();
        p.installed_authority = installed;
        p.grant_audiences = grants;
        p.index = index;
        p.generation = watch;
        p.clock = clock;
        p.flood = flood;
        rx = std::make_unique<OrgScopedReceiver>(std::move(p));
    }
    const OrgScopedCounters& c() const { return rx->counters(); }
    size_t indexed() {
        std::lock_guard lock(index->index_mutex());
        return index->size();
    }
};

std::vector<uint8_t> with_length(size_t total) {
    // A well-formed head (type 1, hop 0, format 1) and n chosen so that only the length is wrong.
    std::vector<uint8_t> e(total, 0);
    e[0] = 1;
    e[2] = 1;
    return e;
}

TEST(ScopedReceive, EventChecksInOrder) {
    Receiver r;
    const auto good = r.org.owner_event(r.announcer, {"qrpc:echo"});
    ASSERT_FALSE(good.empty());
    const uint64_t from = node_of(r.announcer);
    const uint64_t now = kNow;
    ASSERT_TRUE(check_scoped_event(good, from, now).has_value());

    auto mutate = [&](auto f) {
        auto e = good;
        f(e);
        return e;
    };
    struct Row {
        const char* name;
        std::vector<uint8_t> event;
        uint64_t from;
        uint64_t now;
    };
    const std::vector<Row> rows = {
        {"unknown sender", good, 0, now},
        {"392 bytes", with_length(392), from, now},
        {"6147 bytes", with_length(6147), from, now},
        {"message type 2", mutate([](auto& e) { e[0] = 2; }), from, now},
        {"record format 2", mutate([](auto& e) { e[2] = 2; }), from, now},
        {"length is not 393 + n", mutate([](auto& e) { e.push_back(0); }), from, now},
        {"n below 16", mutate([](auto& e) {
             e[327] = 15;
             e[328] = 0;
             e.resize(393 + 15);
         }),
         from, now},
        {"ciphertext altered", mutate([](auto& e) { e[330] ^= 1; }), from, now},
        {"signature altered", mutate([](auto& e) { e.back() ^= 1; }), from, now},
        {"hop 0 from a third peer", good, node_of(r.relay), now},
        {"expired beyond the skew", good, from, kNow + 600 + 300},
    };
    for (const auto& row : rows) EXPECT_FALSE(check_scoped_event(row.event, row.from, row.now)) << row.name;

    // The edges that pass: hop 1 from the third peer, one second before expiry + 300.
    auto hop1 = mutate([](auto& e) { e[1] = 1; });
    EXPECT_TRUE(check_scoped_event(hop1, node_of(r.relay), now));
    EXPECT_TRUE(check_scoped_event(good, from, kNow + 600 + 299));
}

TEST(ScopedReceive, ReplayCacheRows) {
    OrgScopedReplayCache cache;
    using V = OrgScopedReplayCache::Verdict;
    ScopedReplayKey k{filled(1), filled(2), filled(3), 7};
    EXPECT_EQ(cache.admit(k, 10, 5, kNow), V::New);
    EXPECT_EQ(cache.admit(k, 11, 5, kNow), V::Duplicate);
    EXPECT_EQ(cache.admit(k, 11, 3, kNow), V::Reseen);
    EXPECT_EQ(cache.admit(k, 11, 3, kNow), V::Duplicate);
    EXPECT_EQ(cache.admit(k, 11, 4, kNow), V::Duplicate);
    EXPECT_EQ(cache.peer_count(10), 1u);  // the entry stays the first sender's

    // 1024 live entries from one peer; its 1025th takes the place of its own oldest, whose record is
    // then evaluated anew. Other peers are untouched.
    OrgScopedReplayCache per_peer;
    ASSERT_EQ(per_peer.admit(ScopedReplayKey{filled(9), {}, {}, 0}, 11, 0, kNow), V::New);
    for (uint64_t v = 0; v < 1024; ++v)
        ASSERT_EQ(per_peer.admit(ScopedReplayKey{filled(1), {}, {}, v}, 10, 0, kNow), V::New);
    EXPECT_EQ(per_peer.admit(ScopedReplayKey{filled(1), {}, {}, 1024}, 10, 0, kNow + 599), V::New);
    EXPECT_EQ(per_peer.peer_count(10), 1024u);
    EXPECT_EQ(per_peer.evictions(), 1u);
    EXPECT_EQ(per_peer.refused(), 0u);
    EXPECT_EQ(per_peer.admit(ScopedReplayKey{filled(1), {}, {}, 1}, 10, 0, kNow + 599), V::Duplicate);
    EXPECT_EQ(per_peer.admit(ScopedReplayKey{filled(9), {}, {}, 0}, 12, 0, kNow + 599), V::Duplicate);
    EXPECT_EQ(per_peer.admit(ScopedReplayKey{filled(1), {}, {}, 0}, 11, 0, kNow + 599), V::New);
    EXPECT_EQ(per_peer.peer_count(11), 2u);
    // Expiry 600 s after receipt empties the first peer's share.
    EXPECT_EQ(per_peer.admit(ScopedReplayKey{filled(1), {}, {}, 1025}, 10, 0, kNow + 600), V::New);
    EXPECT_EQ(per_peer.peer_count(10), 2u);  // 1024 (received at +599) and 1025

    // 8192 in all, across peers 100..108: a peer with no entry takes the oldest entry of the peer
    // holding the most; a peer holding its fair part or more replaces its own oldest.
    OrgScopedReplayCache total;
    for (uint64_t v = 0; v < 8192; ++v)
        ASSERT_EQ(total.admit(ScopedReplayKey{filled(2), {}, {}, v}, 100 + v / 1000, 0, kNow), V::New);
    EXPECT_EQ(total.admit(ScopedReplayKey{filled(2), {}, {}, 9000}, 999, 0, kNow), V::New);
    EXPECT_EQ(total.size(), 8192u);
    EXPECT_EQ(total.peer_count(108), 192u);
    EXPECT_EQ(total.peer_count(107), 999u);  // the largest share (ties: the higher id) gave one
    EXPECT_EQ(total.admit(ScopedReplayKey{filled(2), {}, {}, 7000}, 105, 0, kNow), V::New);  // gone from 107
    EXPECT_EQ(total.admit(ScopedReplayKey{filled(2), {}, {}, 9001}, 100, 0, kNow), V::New);
    EXPECT_EQ(total.peer_count(100), 1000u);  // its own oldest went
    EXPECT_EQ(total.admit(ScopedReplayKey{filled(2), {}, {}, 0}, 101, 0, kNow), V::New);
    EXPECT_EQ(total.evictions(), 4u);
    EXPECT_EQ(total.refused(), 0u);
    EXPECT_EQ(total.size(), 8192u);
}

TEST(ScopedReceive, FloodsNewAndShorterCopiesAppliesOnce) {
    Receiver r;
    const uint64_t relay = node_of(r.relay);
    r.rx->handle_event(r.org.owner_event(r.announcer, {"qrpc:echo"}, 1, 5), relay);
    EXPECT_EQ(r.c().inserted.load(), 1u);
    ASSERT_EQ(r.flood->size(), 1u);
    EXPECT_EQ(r.flood->sent[0].first, relay);
    EXPECT_EQ(r.flood->sent[0].second[1], 6);

    // The same record over a shorter path: forwarded again with hop 4, not applied again.
    auto again = r.org.owner_event(r.announcer, {"qrpc:echo"}, 1, 3);
    r.rx->handle_event(again, relay);
    ASSERT_EQ(r.flood->size(), 2u);
    EXPECT_EQ(r.flood->sent[1].second[1], 4);
    EXPECT_EQ(r.c().inserted.load() + r.c().stale.load(), 1u);
    // Any further copy at hop 3 or more is dropped.
    r.rx->handle_event(again, relay);
    EXPECT_EQ(r.flood->size(), 2u);

    // Hop 15 is applied but not forwarded; a refused flood is counted.
    r.rx->handle_event(r.org.owner_event(r.announcer, {"qrpc:echo"}, 2, 15), relay);
    EXPECT_EQ(r.flood->size(), 2u);
    EXPECT_EQ(r.c().replaced.load(), 1u);
    r.flood->refuse = true;
    r.rx->handle_event(r.org.owner_event(r.announcer, {"qrpc:echo"}, 3, 1), relay);
    EXPECT_EQ(r.c().flood_refused.load(), 1u);
    EXPECT_EQ(r.c().replaced.load(), 2u);
}

TEST(ScopedReceive, RelayWithoutAuthorityAppliesNothingAndOpensWhatItKeptOnceInstalled) {
    Receiver r(false);
    r.rx->handle_event(r.org.owner_event(r.announcer, {"qrpc:echo"}), node_of(r.announcer));
    EXPECT_EQ(r.flood->size(), 1u);
    EXPECT_EQ(r.indexed(), 0u);
    EXPECT_EQ(r.c().inserted.load() + r.c().rejected.load() + r.c().superseded.load(), 0u);
    EXPECT_EQ(r.rx->unread().size(), 1u);
    // A copy of the same record is a duplicate, as before: the kept one is what opens later.
    r.rx->handle_event(r.org.owner_event(r.announcer, {"qrpc:echo"}), node_of(r.announcer));
    r.rx->retry_unread();  // still no authority: kept
    EXPECT_EQ(r.rx->unread().size(), 1u);

    r.installed->store(r.org.authority_for(r.self, {}));
    r.rx->retry_unread();
    EXPECT_EQ(r.c().inserted.load(), 1u);
    EXPECT_EQ(r.indexed(), 1u);
    EXPECT_EQ(r.rx->unread().size(), 0u);
}

TEST(ScopedReceive, UnreadRecordsAreBoundedPerPeerAndInAllKeepingTheLatestVersion) {
    UnreadScopedRecords kept;
    auto record = [](uint64_t entity, uint64_t version, uint64_t expires_at = kNow + 600) {
        ScopedAnnouncement rec;
        rec.entity_id[0] = static_cast<uint8_t>(entity);
        rec.entity_id[1] = static_cast<uint8_t>(entity >> 8);
        rec.version = version;
        rec.expires_at = expires_at;
        return rec;
    };
    // One peer holds at most its part: its oldest go first.
    for (uint64_t e = 0; e < UnreadScopedRecords::kPerPeer + 8; ++e) kept.keep(record(e, 1), 7);
    EXPECT_EQ(kept.size(), UnreadScopedRecords::kPerPeer);
    EXPECT_EQ(kept.evictions(), 8u);
    // A newer version replaces the kept one, an older one is ignored.
    kept.keep(record(8, 5), 7);
    kept.keep(record(8, 4), 7);
    EXPECT_EQ(kept.size(), UnreadScopedRecords::kPerPeer);
    // Many peers fill it to the cap and no further.
    for (uint64_t peer = 100; peer < 100 + UnreadScopedRecords::kCapacity; ++peer) kept.keep(record(peer, 1), peer);
    EXPECT_EQ(kept.size(), UnreadScopedRecords::kCapacity);
    // Taking empties it and leaves out what expired.
    kept.keep(record(1000, 1, 10), 1000);
    auto taken = kept.take_all(kNow);
    EXPECT_EQ(kept.size(), 0u);
    EXPECT_EQ(taken.size(), UnreadScopedRecords::kCapacity - 1);
    for (const auto& k : taken) EXPECT_NE(k.from_node, 1000u);
}

TEST(ScopedReceive, OwnerAudienceOutcomes) {
    Receiver r;
    auto record = [&](const std::vector<std::string>& tags, uint64_t version,
                      std::optional<authority::OwnerCert> cert = std::nullopt) {
        auto e = r.org.owner_event(r.announcer, tags, version, 0, kNow + 600, cert);
        auto rec = ScopedAnnouncement::decode(std::span<const uint8_t>(e).subspan(2));
        EXPECT_TRUE(rec.has_value());
        return *rec;
    };
    EXPECT_FALSE(r.rx->apply(record({"qrpc:echo", "qrpc:sum", "qrpc:echo"}, 1)));
    EXPECT_EQ(r.c().inserted.load(), 1u);
    {
        std::lock_guard lock(r.index->index_mutex());
        const auto* e = r.index->find(OrgAudienceKey{kOwnerAudienceKind, r.org.org.entity_id(), r.org.audience_id},
                                      r.announcer.entity_id());
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->capability_ids.size(), 2u);
        EXPECT_EQ(e->expires_at, kNow + 600);
        EXPECT_EQ(r.index->main_generation(), 1u);
        EXPECT_EQ(r.index->owner_generation(), 1u);
    }
    EXPECT_EQ(r.watch->generation(), 1u);

    EXPECT_FALSE(r.rx->apply(record({"qrpc:echo"}, 1)));  // equal version
    EXPECT_EQ(r.c().stale.load(), 1u);
    EXPECT_FALSE(r.rx->apply(record({"qrpc:echo"}, 2)));
    EXPECT_EQ(r.c().replaced.load(), 1u);

    std::vector<std::string> many;
    for (int i = 0; i < 65; ++i) many.push_back("qrpc:s" + std::to_string(i));
    EXPECT_FALSE(r.rx->apply(record(many, 3)));
    EXPECT_EQ(r.c().too_many_capabilities.load(), 1u);

    // A certificate of another organisation, or a record under another organisation, is rejected.
    const EntityKeypair other = seeded_keypair(0x42);
    EXPECT_FALSE(r.rx->apply(record({"qrpc:echo"}, 4, member_cert(other, r.announcer.entity_id()))));
    EXPECT_EQ(r.c().rejected.load(), 1u);
    // An expired certificate (beyond the skew) is rejected.
    EXPECT_FALSE(r.rx->apply(
        record({"qrpc:echo"}, 5, member_cert(r.org.org, r.announcer.entity_id(), 1, kNow - 900, kNow - 61))));
    EXPECT_EQ(r.c().rejected.load(), 2u);
}

TEST(ScopedReceive, OrgKeyPointsRememberOnlyValidKeysAndKeepTheCertificateChecksInOrder) {
    using E = authority::OrgCertError;
    const ScopedOrg o;
    Id32 small_order{};  // the identity point
    small_order[0] = 1;
    struct Row {
        const char* what;
        Id32 key;
        bool valid;
    };
    const std::vector<Row> rows = {
        {"an organisation key", o.org.entity_id(), true},
        {"off the curve", filled(0xFF), false},
        {"small order", small_order, false},
        {"all zero", Id32{}, false},
    };
    OrgKeyPoints points;
    for (int pass = 0; pass < 2; ++pass)
        for (const auto& r : rows) {
            EXPECT_EQ(is_valid_ed25519_point(std::span<const uint8_t, 32>(r.key)), r.valid) << r.what;
            EXPECT_EQ(points.is_valid(r.key), r.valid) << r.what << ", pass " << pass;
        }
    EXPECT_EQ(points.size(), 1u);  // only the valid key, once

    // A full memo starts again and still answers.
    for (int i = 0; i < int(OrgKeyPoints::kCapacity); ++i)
        EXPECT_TRUE(points.is_valid(seeded_keypair(uint8_t(0x80 + i)).entity_id()));
    EXPECT_EQ(points.size(), 1u);
    EXPECT_TRUE(points.is_valid(o.org.entity_id()));
    EXPECT_FALSE(points.is_valid(small_order));

    // A certificate names a key that is no point: refused with the memo as without it. An answered
    // point check keeps the order of the checks: the window before the key, the key before the
    // signature.
    const EntityKeypair member = seeded_keypair(0x71);
    authority::OwnerCert bad_key = member_cert(o.org, member.entity_id());
    bad_key.org = small_order;
    EXPECT_FALSE(verify_scoped_owner_cert(bad_key, member.entity_id(), small_order, kNow, 60, nullptr));
    EXPECT_FALSE(verify_scoped_owner_cert(bad_key, member.entity_id(), small_order, kNow, 60, nullptr, &points));
    const authority::OwnerCert good = member_cert(o.org, member.entity_id());
    EXPECT_TRUE(verify_scoped_owner_cert(good, member.entity_id(), o.org.entity_id(), kNow, 60, nullptr, &points));
    EXPECT_EQ(good.check_at(kNow, 60, false), uint8_t(E::InvalidOrgKey));
    authority::OwnerCert reversed = good;
    reversed.not_before = reversed.not_after;
    EXPECT_EQ(reversed.check_at(kNow, 60, false), uint8_t(E::WindowReversed));
    authority::OwnerCert forged = good;
    forged.generation += 1;
    EXPECT_EQ(forged.check_at(kNow, 60, true), uint8_t(E::InvalidSignature));
    EXPECT_EQ(good.check_at(kNow, 60, true), authority::kOrgCertValid);
}

TEST(ScopedReceive, ASupersededAuthorityAppliesNothingAndForgetsTheRecord) {
    Receiver r;
    r.installed->load()->close();
    const auto e = r.org.owner_event(r.announcer, {"qrpc:echo"});
    r.rx->handle_event(e, node_of(r.announcer));
    EXPECT_EQ(r.c().superseded.load(), 1u);
    EXPECT_EQ(r.indexed(), 0u);
    EXPECT_EQ(r.rx->replay_cache().size(), 0u);  // a later copy is evaluated again
    // Under a fresh authority the same copy is admitted and applied.
    r.installed->store(r.org.authority_for(r.self));
    r.rx->handle_event(e, node_of(r.announcer));
    EXPECT_EQ(r.c().inserted.load(), 1u);
}

TEST(ScopedReceive, FloorsRejectRevokedCertificates) {
    const ScopedOrg o;
    const EntityKeypair announcer = seeded_keypair(0x71);
    // The announcer's certificate (generation 1) is below its floor of 2.
    authority::FloorSnapshot floors{{{o.org.entity_id(), announcer.entity_id()}, 2}};
    Receiver r(true, floors);
    auto e = r.org.owner_event(r.announcer, {"qrpc:echo"});
    r.rx->handle_event(e, node_of(r.announcer));
    EXPECT_EQ(r.c().rejected.load(), 1u);
    EXPECT_EQ(r.indexed(), 0u);

    // The node's own certificate below its floor: every record is rejected.
    authority::FloorSnapshot own{{{o.org.entity_id(), seeded_keypair(0x70).entity_id()}, 5}};
    Receiver self_revoked(true, own);
    self_revoked.rx->handle_event(self_revoked.org.owner_event(self_revoked.announcer, {"qrpc:echo"}),
                                  node_of(self_revoked.announcer));
    EXPECT_EQ(self_revoked.c().rejected.load(), 1u);
}

// The node's listener retries the kept records on a task of its own, after the installation's turn:
// an installation made on a worker may hold locks of its own (a task spawned there begins on that
// thread, inside the listener, unless it first goes back to the queue).
TEST(ScopedReceive, AnAudienceInstalledOnAWorkerOpensKeptRecordsAfterTheInstallingTurn) {
    const GrantParties p;
    Receiver r;
    r.org.org = p.grantee;
    r.installed->store(r.org.authority_for(r.self));
    const auto cert = member_cert(p.issuer, p.provider.entity_id());
    const std::vector<std::string> tags{"qrpc:infer"};
    auto rec =
        seal_scoped_announcement(p.provider, p.issuer.entity_id(), cert, p.audience_id, p.grant_id,
                                 std::span<const uint8_t, 32>(p.secret), 1, kNow + 600, encode_capability_body(tags));
    ASSERT_TRUE(rec.has_value());
    r.rx->handle_event(encode_scoped_event(rec->encode(), 1), node_of(r.relay));
    ASSERT_EQ(r.rx->unread().size(), 1u);

    // One worker: a retry queued from the installing turn cannot run beside it on another worker.
    rt::RuntimeOptions one_worker;
    one_worker.worker_threads = 1;
    auto runtime = std::move(*rt::Runtime::create(one_worker));
    const std::shared_ptr<OrgScopedReceiver> receiver(r.rx.get(), [](OrgScopedReceiver*) {});  // r owns it
    retry_unread_on_audience_change(receiver, runtime->handle());
    auto install = [](Receiver* r, const GrantParties* p) -> rt::Task<size_t> {
        AudienceSecret secret = p->audience_secret();
        const AudienceInstallContext ctx{p->grantee.entity_id(), r->self.entity_id(), 60};
        EXPECT_TRUE(install_consumer_grant_audience(*r->grants, ctx, p->grant(), secret, kNow));
        co_return r->rx->unread().size();  // still in the installing turn
    };
    auto kept_at_install = rt::block_on(*runtime, install(&r, &p));
    ASSERT_TRUE(kept_at_install.has_value());
    EXPECT_EQ(*kept_at_install, 1u);
    EXPECT_TRUE(qel::test::eventually([&] { return r.c().inserted.load() == 1; }));
    EXPECT_EQ(r.rx->unread().size(), 0u);
    runtime->shutdown();
}

TEST(ScopedReceive, GrantAudienceRecords) {
    const GrantParties p;
    Receiver r;
    r.org.org = p.grantee;  // the receiving node belongs to the grantee organisation
    r.installed->store(r.org.authority_for(r.self));
    const auto cert = member_cert(p.issuer, p.provider.entity_id());
    auto grant_event = [&](const std::vector<std::string>& tags, uint64_t version) {
        auto rec = seal_scoped_announcement(p.provider, p.issuer.entity_id(), cert, p.audience_id, p.grant_id,
                                            std::span<const uint8_t, 32>(p.secret), version, kNow + 600,
                                            encode_capability_body(tags));
        EXPECT_TRUE(rec.has_value());
        return encode_scoped_event(rec->encode(), 1);
    };
    const uint64_t from = node_of(r.relay);

    // Without the audience installed: relayed, nothing counted, kept.
    r.rx->handle_event(grant_event({"qrpc:infer"}, 1), from);
    EXPECT_EQ(r.flood->size(), 1u);
    EXPECT_EQ(r.c().inserted.load() + r.c().rejected.load(), 0u);
    EXPECT_EQ(r.rx->unread().size(), 1u);

    // Installing the audience opens the kept record (the node runs the retry off the installing
    // thread; here the listener runs it in place).
    r.grants->set_change_listener([&] { r.rx->retry_unread(); });
    AudienceSecret secret = p.audience_secret();
    ASSERT_TRUE(install_consumer_grant_audience(
        *r.grants, AudienceInstallContext{p.grantee.entity_id(), r.self.entity_id(), 60}, p.grant(), secret, kNow));
    EXPECT_EQ(r.c().inserted.load(), 1u);
    EXPECT_EQ(r.rx->unread().size(), 0u);
    r.rx->handle_event(grant_event({"qrpc:infer"}, 2), from);
    EXPECT_EQ(r.c().replaced.load(), 1u);
    {
        std::lock_guard lock(r.index->index_mutex());
        const auto* e =
            r.index->find(OrgAudienceKey{kGrantAudienceKind, p.grant_id, p.audience_id}, p.provider.entity_id());
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->capability_ids, std::vector<OrgCapabilityId>{service_capability_id("infer")});
        EXPECT_EQ(r.index->owner_generation(), 0u);  // grant entries leave the owner generation alone
    }
    // Two tags, or another service than the grant's, are rejected.
    r.rx->handle_event(grant_event({"qrpc:infer", "qrpc:echo"}, 3), from);
    r.rx->handle_event(grant_event({"qrpc:echo"}, 4), from);
    EXPECT_EQ(r.c().rejected.load(), 2u);
}

}  // namespace
}  // namespace qel::zere::org::test
