// Nodes on 127.0.0.1 on one manual node clock: V hears a peer A that announces 20,000 made-up
// identities as fast as V's intake ration allows, for 5 minutes of node time; a newcomer N that
// connects and announces afterwards is in V's capability index at once (no node time passes). Then A floods V with
// self-signed organisation-scoped records of made-up entities, and N, a member of V's organisation,
// still has its record applied and flooded on.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "scoped_fixture.hpp"
#include "support/rss.hpp"
#include "zere/announce/attempt.hpp"
#include "zere/announce/state.hpp"
#include "zere/authority/grant.hpp"
#include "zere/capability/announcement.hpp"
#include "zere/control/install.hpp"
#include "zere/control/tables.hpp"
#include "zere/folds/capability_index.hpp"
#include "zere/folds/folds.hpp"
#include "zere/lifecycle/lifecycle_support.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/org/component.hpp"
#include "zere/peers/subprotocol_send.hpp"

namespace qel::zere::org::test {
namespace peer_flood_mesh {

using namespace std::chrono_literals;

EntityKeypair made_up(uint64_t i) {
    std::array<uint8_t, 32> seed{};
    seed.fill(0x6D);
    for (int b = 0; b < 8; ++b) seed[b] = static_cast<uint8_t>(i >> (8 * b));
    return EntityKeypair::from_seed(seed);
}

// A's relay of a made-up identity's announcement (hop 1, so any neighbour may deliver it).
Bytes relayed(const EntityKeypair& key, uint64_t version) {
    capability::CapabilityAnnouncement a;
    a.node_id = key.node_id();
    a.entity_id = key.entity_id();
    a.version = version;
    a.timestamp_ns = 1'767'225'600'000'000'000ULL;
    a.ttl_secs = 3600;
    a.capabilities.tags.insert(*capability::Tag::parse("software.os=linux"));
    a.sign(key);
    a.hop_count = 1;
    return Bytes::from_string(a.to_json());
}

rt::Task<size_t> send_all(node::SubprotocolSendContext ctx, uint64_t to, uint16_t subprotocol,
                          std::vector<Bytes> events) {
    size_t sent = 0;
    for (auto& e : events) {
        auto r = co_await node::send_subprotocol(ctx, to, subprotocol, std::move(e));
        if (r) ++sent;
    }
    co_return sent;
}

uint64_t heard(const control::ControlCounters& c) {
    return c.accepted.load() + c.rationed.load() + c.duplicates.load() + c.parse_errors.load() +
           c.bad_signatures.load() + c.not_from_origin.load() + c.node_id_mismatches.load();
}

TEST(PeerFloodMesh, NewcomersEnterAFloodedIndexAndMembersRecordsStillApply) {
    auto rt = node::test::make_runtime(3);
    auto clock = std::make_shared<rt::ManualClock>();
    auto make = [&](uint8_t seed) {
        return node::test::make_steady_node(seeded_keypair(seed), rt->handle(), clock,
                                            [](node::ZereNodeConfig& cfg) { cfg.auto_direct_upgrade = false; });
    };
    const EntityKeypair v_key = seeded_keypair(0xA1), n_key = seeded_keypair(0xA3);
    auto v = make(0xA1);
    auto a = make(0xA2);
    ASSERT_TRUE(v && a);
    ASSERT_TRUE(node::test::pair_nodes(*rt, *v, *a));
    const ScopedOrg o;
    v->org()->state().installed_authority->store(o.authority_for(v_key));
    node::start_arc(v);
    node::start_arc(a);

    const control::ControlContext vc = control::installed_control(*v);
    ASSERT_TRUE(vc.state);
    const folds::CapabilityFold& index = *v->folds()->capability_index;
    const auto a_send = node::SubprotocolSendContext::from_node(*a);
    const uint64_t rss_before = qel::test::rss_kib();

    // 5 minutes of node time: each second A relays as many fresh announcements as V takes from one
    // neighbour in a second, cycling through its 20,000 identities with rising versions.
    constexpr uint64_t kIdentities = 20'000, kSeconds = 300;
    constexpr uint64_t kPerSecond = control::kAnnouncementRation.per_key_per_sec;
    uint64_t next = 0, delivered = 0;
    for (uint64_t s = 0; s < kSeconds; ++s) {
        std::vector<Bytes> batch;
        for (uint64_t i = 0; i < kPerSecond; ++i, ++next)
            batch.push_back(relayed(made_up(next % kIdentities), 1 + next / kIdentities));
        auto sent = rt::block_on(rt->handle(), send_all(a_send, v->node_id(), 0x0C00, std::move(batch)));
        ASSERT_TRUE(sent);
        delivered += *sent;
        ASSERT_TRUE(node::test::eventually([&] { return heard(vc.state->counters) >= delivered; }))
            << "second " << s << ": " << heard(vc.state->counters) << " of " << delivered;
        clock->advance(1s);
    }
    const auto& counters = vc.state->counters;
    // The waits above count every announcement V heard, those from outside the flood too (A's own
    // bring-up announcement): the last second's wait can end with as many of the flood's still in V's
    // intake. Each of them is fresh and within the ration, so it is accepted once it is taken in.
    EXPECT_TRUE(node::test::eventually([&] { return counters.accepted.load() >= kSeconds * kPerSecond; }));
    EXPECT_EQ(counters.rationed.load(), 0u);
    EXPECT_EQ(index.size(), folds::kCapabilityMaxEntries);
    uint64_t evictions = 0;
    {
        std::shared_lock lock(index.aux().mu);
        evictions = index.aux().data.shares.evictions();
        EXPECT_GE(index.aux().data.shares.share_of(a->node_id()), folds::kCapabilityMaxEntries - 1);
    }
    EXPECT_GT(evictions, 0u);

    // The newcomer connects to V and announces; V indexes it without any node time passing.
    const uint64_t t0 = clock->monotonic_ns();
    auto n = make(0xA3);
    ASSERT_TRUE(n);
    ASSERT_TRUE(node::test::pair_nodes(*rt, *n, *v));
    n->org()->state().installed_authority->store(o.authority_for(n_key));
    node::start_arc(n);
    capability::CapabilitySet caps;
    caps.tags.insert(*capability::Tag::parse("software.os=newcomer"));
    auto announced = rt::block_on(rt->handle(), announce::announce_capabilities(n->announce(), caps));
    ASSERT_TRUE(announced && *announced);
    EXPECT_TRUE(
        node::test::eventually([&] { return !folds::CapabilityIndex::entries_of(index, n->node_id()).empty(); }));
    EXPECT_EQ(clock->monotonic_ns(), t0);
    EXPECT_EQ(index.size(), folds::kCapabilityMaxEntries);
    std::printf("announcement flood over the mesh: %llu accepted, %llu evictions, rss %.1f -> %.1f MiB\n",
                static_cast<unsigned long long>(counters.accepted.load()), static_cast<unsigned long long>(evictions),
                static_cast<double>(rss_before) / 1024.0, static_cast<double>(qel::test::rss_kib()) / 1024.0);

    // A floods self-signed organisation-scoped records of made-up entities, in bursts that V's socket
    // buffer holds (what is lost on loopback would only make the flood smaller).
    const auto& rx = v->org()->receiver;
    const auto& rc = rx->counters();
    constexpr uint64_t kFakes = 3000, kBurst = 100;
    uint64_t fakes_sent = 0;
    for (uint64_t i = 0; i < kFakes; i += kBurst) {
        std::vector<Bytes> fakes;
        for (uint64_t k = i; k < i + kBurst; ++k) {
            const EntityKeypair fake = made_up(1'000'000 + k);
            authority::OwnerCert cert;
            cert.org = fake.entity_id();
            cert.member = fake.entity_id();
            const std::string tag = "qrpc:x";
            auto rec = seal_scoped_announcement(fake, fake.entity_id(), cert, fake.entity_id(), Id32{},
                                                std::span<const uint8_t, 32>(o.audience_secret), 1, kNow + 600,
                                                encode_capability_body(std::span<const std::string>(&tag, 1)));
            ASSERT_TRUE(rec);
            fakes.push_back(Bytes(encode_scoped_event(rec->encode(), 1)));
        }
        auto sent = rt::block_on(rt->handle(), send_all(a_send, v->node_id(), kScopedSubprotocol, std::move(fakes)));
        ASSERT_TRUE(sent);
        fakes_sent += *sent;
        ASSERT_TRUE(node::test::eventually([&] { return rc.rejected.load() + rc.dropped.load() >= fakes_sent; }))
            << fakes_sent << " sent, " << rc.rejected.load() << " rejected, " << rc.dropped.load() << " dropped";
    }
    EXPECT_EQ(rc.replay_refused.load(), 0u);
    EXPECT_LE(rx->replay_cache().peer_count(a->node_id()), OrgScopedReplayCache::kPerPeer);
    EXPECT_GT(rx->replay_cache().evictions(), 0u);

    // N's owner-audience record reaches V: applied, and flooded on (to A). N announces again once its
    // minimum announce interval has passed.
    clock->advance(60s);
    auto nc = n->announce();
    nc->owner_cert_flag->store(true);
    nc->served->insert("echo", announce::ServiceScope::OwnerOrg);
    auto scoped = rt::block_on(rt->handle(), announce::announce_capabilities(nc, caps));
    ASSERT_TRUE(scoped && *scoped);
    EXPECT_TRUE(node::test::eventually([&] { return rc.inserted.load() == 1; })) << rc.inserted.load();
    {
        auto& scoped_index = *v->org()->index;
        std::lock_guard lock(scoped_index.index_mutex());
        const auto* e =
            scoped_index.find(OrgAudienceKey{kOwnerAudienceKind, o.org.entity_id(), o.audience_id}, n_key.entity_id());
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->capability_ids, std::vector<OrgCapabilityId>{service_capability_id("echo")});
    }
    EXPECT_EQ(rx->replay_cache().peer_count(n->node_id()), 1u);
    std::printf("scoped flood over the mesh: %llu sent, %llu flooded, %llu flood refusals, rss %.1f MiB\n",
                static_cast<unsigned long long>(fakes_sent), static_cast<unsigned long long>(rc.flooded.load()),
                static_cast<unsigned long long>(rc.flood_refused.load()),
                static_cast<double>(qel::test::rss_kib()) / 1024.0);

    (void)rt::block_on(rt->handle(), node::shutdown(*v));
    (void)rt::block_on(rt->handle(), node::shutdown(*a));
    (void)rt::block_on(rt->handle(), node::shutdown(*n));
}

}  // namespace peer_flood_mesh
}  // namespace qel::zere::org::test
