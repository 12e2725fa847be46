// Session installation over the peer tables: first and repeated installs, a peer that moves, a direct
// peer turned relayed, the conditional mode, session-id reuse, departure notices and the peer view.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stop_token>
#include <thread>

#include "base/random.hpp"
#include "runtime/node_clock.hpp"
#include "zere/peers/install.hpp"

#include "support/wait.hpp"

namespace qel::zere::peers {
namespace {

using namespace std::chrono_literals;

SocketAddr addr(uint8_t host, uint16_t port) { return SocketAddr::v4({10, 0, 0, host}, port); }

crypto::SessionKeys keys(uint64_t session_id, uint8_t remote = 0) {
    crypto::SessionKeys k;
    random_bytes(k.tx_key);
    random_bytes(k.rx_key);
    k.remote_static.fill(remote);
    k.session_id = session_id;
    return k;
}

struct Fixture {
    static constexpr uint64_t kPeer = 0x1234;
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    std::shared_ptr<RoutingTable> table = std::make_shared<RoutingTable>(90s, clock);
    InstallContext ctx;
    Fixture() {
        ctx.peers = build_peers(1, table);
        ctx.departures = std::make_shared<DepartureFilter>();
        ctx.packet_pool_size = 4;
    }
    PeersComponent& c() { return *ctx.peers; }
    InstallOutcome direct(uint64_t sid, const SocketAddr& a, uint64_t peer = kPeer) {
        return install_peer_session(ctx, peer, DirectPath{a}, keys(sid, 9));
    }
};

TEST(InstallPeerSession, FirstInstallFillsEveryTable) {
    Fixture f;
    const auto out = f.direct(100, addr(2, 2000));
    ASSERT_TRUE(out.installed);
    EXPECT_EQ(out.session_id, 100u);
    auto info = f.c().peers->get(Fixture::kPeer);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->session_id(), 100u);
    EXPECT_EQ(info->node_id, Fixture::kPeer);
    EXPECT_EQ(info->static_key[0], 9);
    EXPECT_FALSE(info->handshake_ephemeral);
    EXPECT_EQ(f.c().peer_addrs->get(Fixture::kPeer), addr(2, 2000));
    EXPECT_EQ(f.c().addr_index->get(addr(2, 2000)), Fixture::kPeer);
    EXPECT_EQ(f.c().session_index->get(100), Fixture::kPeer);
    auto e = f.table->entry(Fixture::kPeer);
    ASSERT_TRUE(e && e->alternate);
    EXPECT_EQ(e->alternate->next_hop, addr(2, 2000));
    EXPECT_EQ(e->alternate->metric, 1);
    EXPECT_EQ(e->alternate->tag_node, Fixture::kPeer);
    EXPECT_EQ(out.route_seq, e->sequence);
    EXPECT_EQ(f.table->route_count(), 1u);
}

TEST(InstallPeerSession, SameAddressAgainSwapsSessionKeepsRouteSequence) {
    Fixture f;
    const auto first = f.direct(100, addr(2, 2000));
    f.clock->advance(1s);
    const auto second = f.direct(101, addr(2, 2000));
    ASSERT_TRUE(second.installed);
    EXPECT_FALSE(f.c().session_index->get(100));
    EXPECT_EQ(f.c().session_index->get(101), Fixture::kPeer);
    EXPECT_EQ(f.c().addr_index->get(addr(2, 2000)), Fixture::kPeer);
    EXPECT_EQ(second.route_seq, first.route_seq);
    EXPECT_EQ(f.c().peers->get(Fixture::kPeer)->session_id(), 101u);
}

TEST(InstallPeerSession, MovedPeerRewritesAddressesAndRoutes) {
    Fixture f;
    f.direct(100, addr(2, 2000));
    f.table->add_route(77, addr(2, 2000));  // a node reached through the peer
    const uint64_t s77 = f.table->entry(77)->sequence;
    f.direct(101, addr(3, 3000));
    EXPECT_FALSE(f.c().addr_index->get(addr(2, 2000)));
    EXPECT_EQ(f.c().addr_index->get(addr(3, 3000)), Fixture::kPeer);
    EXPECT_EQ(f.table->entry(77)->primary->next_hop, addr(3, 3000));
    EXPECT_NE(f.table->entry(77)->sequence, s77);
    EXPECT_EQ(f.table->best_route(Fixture::kPeer), addr(3, 3000));
}

TEST(InstallPeerSession, DirectThenRelayed) {
    Fixture f;
    f.direct(100, addr(2, 2000));
    const auto out = install_peer_session(f.ctx, Fixture::kPeer, RelayedPath{std::nullopt, addr(4, 4000)}, keys(101));
    ASSERT_TRUE(out.installed);
    EXPECT_FALSE(f.c().addr_index->get(addr(2, 2000)));
    EXPECT_FALSE(f.c().addr_index->get(addr(4, 4000)));  // only direct peers are indexed by address
    EXPECT_EQ(f.c().peer_addrs->get(Fixture::kPeer), addr(4, 4000));
    auto e = f.table->entry(Fixture::kPeer);
    ASSERT_TRUE(e);
    EXPECT_FALSE(e->alternate);  // the direct route via the peer is gone
    EXPECT_EQ(e->primary->next_hop, addr(4, 4000));
    // The outcome carries the hop route's sequence; clearing the direct route drew the next one.
    EXPECT_EQ(e->sequence, out.route_seq + 1);
}

TEST(InstallPeerSession, RelayedReinstallRemovesEntriesLeftWithoutRoutes) {
    Fixture f;
    f.direct(100, addr(2, 2000));
    constexpr uint64_t kBehind = 0x2000;  // an entry whose only route is a direct route tagged with the peer
    f.table->set_direct_route(kBehind, addr(2, 2000), Fixture::kPeer);
    EXPECT_EQ(f.table->route_count(), 2u);
    install_peer_session(f.ctx, Fixture::kPeer, RelayedPath{std::nullopt, addr(4, 4000)}, keys(101));
    EXPECT_FALSE(f.table->entry(kBehind));
    EXPECT_EQ(f.table->route_count(), 1u);
}

TEST(InstallPeerSession, ConditionalModeChangesNothingOnALostRace) {
    Fixture f;
    // No entry at all.
    auto out = install_peer_session(f.ctx, Fixture::kPeer, DirectPath{addr(2, 2000)}, keys(100), true, 0);
    EXPECT_FALSE(out.installed);
    EXPECT_FALSE(f.c().peers->get(Fixture::kPeer));
    EXPECT_FALSE(f.c().session_index->get(100));
    EXPECT_EQ(f.table->route_count(), 0u);

    f.direct(100, addr(2, 2000));
    const auto view_before = f.c().peer_view->current()->generation;
    out = install_peer_session(f.ctx, Fixture::kPeer, DirectPath{addr(3, 3000)}, keys(101), true, 99);
    EXPECT_FALSE(out.installed);
    EXPECT_EQ(f.c().peers->get(Fixture::kPeer)->session_id(), 100u);
    EXPECT_FALSE(f.c().session_index->get(101));
    EXPECT_EQ(f.c().addr_index->get(addr(2, 2000)), Fixture::kPeer);
    EXPECT_EQ(f.c().peer_view->current()->generation, view_before);  // no refresh either

    out = install_peer_session(f.ctx, Fixture::kPeer, DirectPath{addr(3, 3000)}, keys(101), true, 100);
    EXPECT_TRUE(out.installed);
    EXPECT_EQ(f.c().peers->get(Fixture::kPeer)->session_id(), 101u);
}

TEST(InstallPeerSession, ReusedOldSessionIdStaysWithItsNewOwner) {
    Fixture f;
    f.direct(100, addr(2, 2000));
    f.c().session_index->insert_or_assign(100, 0x9999);  // meanwhile another node's session
    f.direct(101, addr(2, 2000));
    EXPECT_EQ(f.c().session_index->get(100), 0x9999u);
}

// The receive path finds a packet's session by the session index and checks it against the peer's
// entry. Whenever the entry names a session the index must hold it already: the peer sends on a session
// from the moment it installed it, and a packet that came while the entry named the session and the
// index did not was dropped as of no session (a membership request among them, whose call then waited
// out its deadline). A reader looks at both while sessions are installed one after another.
TEST(InstallPeerSession, TheSessionAPeersEntryNamesIsIndexedAlready) {
    Fixture f;
    f.direct(1, addr(2, 2000));
    std::atomic<uint64_t> looks{0};
    std::atomic<uint64_t> unindexed{0};
    std::jthread reader([&](const std::stop_token& stop) {
        const auto current = [&] {
            return f.c().peers->with(Fixture::kPeer, [](const PeerInfo& p) { return p.session_id(); }).value_or(0);
        };
        while (!stop.stop_requested()) {
            const uint64_t sid = current();
            const bool indexed = f.c().session_index->get(sid) == std::optional<uint64_t>(Fixture::kPeer);
            // Still the entry's session after the look (ids are never used twice here): it was the entry's
            // session all along, and not in the index meanwhile.
            if (!indexed && current() == sid) unindexed.fetch_add(1, std::memory_order_relaxed);
            looks.fetch_add(1, std::memory_order_relaxed);
        }
    });
    ASSERT_TRUE(qel::test::eventually([&] { return looks.load() > 0; })) << "the reader never looked";
    for (uint64_t sid = 2; sid < 20'000; ++sid) f.direct(sid, addr(2, 2000));
    reader.request_stop();
    reader.join();
    EXPECT_EQ(unindexed.load(), 0u) << "of " << looks.load() << " looks";
}

TEST(InstallPeerSession, PurgesDepartureNoticesOfThePeerOnly) {
    Fixture f;
    f.ctx.departures->consult(Fixture::kPeer, 50, 1);
    f.ctx.departures->consult(Fixture::kPeer, 51, 1);
    f.ctx.departures->consult(0x7777, 50, 1);
    f.direct(100, addr(2, 2000));
    EXPECT_FALSE(f.ctx.departures->entry(Fixture::kPeer, 50));
    EXPECT_FALSE(f.ctx.departures->entry(Fixture::kPeer, 51));
    EXPECT_TRUE(f.ctx.departures->entry(0x7777, 50));
}

TEST(InstallPeerSession, PeerViewRebuiltAndWatchersWoken) {
    Fixture f;
    EntityId id{};
    id.fill(0xAB);
    f.c().peer_entity_ids->insert_or_assign(Fixture::kPeer, id);
    auto watcher = f.c().peer_view->subscribe();
    EXPECT_FALSE(watcher.has_changed());

    f.direct(100, addr(2, 2000));
    f.direct(300, addr(3, 3000), 0x3000);  // no identity: not in the view
    auto view = f.c().peer_view->current();
    EXPECT_EQ(view->generation, 2u);
    ASSERT_EQ(view->peers.size(), 1u);
    EXPECT_EQ(view->peers.at(id), (PeerViewEntry{false, Fixture::kPeer, 100}));
    EXPECT_TRUE(watcher.has_changed());
    EXPECT_EQ(watcher.borrow_and_update(), 2u);

    install_peer_session(f.ctx, Fixture::kPeer, RelayedPath{0x3000, addr(3, 3000)}, keys(101));
    EXPECT_EQ(f.c().peer_view->current()->peers.at(id), (PeerViewEntry{true, Fixture::kPeer, 101}));
}

}  // namespace
}  // namespace qel::zere::peers
