// One record of a peer's life: whatever fails a peer (the session time-out, an unanswered liveness
// probe, a reliable stream that gave up), whatever brings it back (a session that proves its id, its
// entity's signature made after the failure) and whatever only claims it (traffic on a session that
// proves nothing), every reader tells the same story: the record's state, whether the peer's tables
// are taken (its liveness entry and its routes), and whether the eviction takes it out of the peer
// table once it stayed silent. Each row runs the events a node's components run, over the real
// failure and recovery hooks, the maintenance loop's verdict and its eviction.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "zere/maintenance/maintenance.hpp"
#include "zere/peers/liveness.hpp"
#include "zere/peers/peers.hpp"

#include "zere/support/liveness_hooks.hpp"

namespace qel::zere::peers {
// Named, not anonymous: the folder's tests build in unity batches.
namespace life_test {

using namespace std::chrono_literals;

constexpr uint64_t kSelf = 0x1111;
constexpr uint64_t kPeer = 0xA1;
constexpr uint64_t kSession = 77;  // the session the peer fails on
const SocketAddr kAt = SocketAddr::v4({10, 0, 0, 1}, 7000);

std::shared_ptr<Session> session_with_id(uint64_t id) {
    crypto::SessionKeys keys;
    keys.session_id = id;
    keys.tx_key.fill(1);
    keys.rx_key.fill(2);
    return Session::create(keys, 2);
}

// A node's peer tables, its liveness record over the node's record of peer states, both hooks, and the
// maintenance loop's parts: the peer is direct at kAt on kSession, dialled with its static key.
struct Life {
    std::shared_ptr<rt::Runtime> rt = [] {
        rt::RuntimeOptions o;
        o.worker_threads = 2;
        return *rt::Runtime::create(o);
    }();
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    std::shared_ptr<RoutingTable> table = std::make_shared<RoutingTable>();
    std::shared_ptr<PeersComponent> c = build_peers(kSelf, table);
    std::shared_ptr<PeerLiveness> liveness;
    maintenance::MaintenanceParts parts;
    maintenance::MaintenanceState state;
    uint64_t failed_wall_ns = 0;

    Life() {
        PeerLivenessSettings s;
        s.failure_timeout = Duration::from_secs(3);
        s.eviction_timeout = Duration::from_secs(6);
        liveness = test::hooked_liveness(kSelf, c, clock, rt->handle(), s, c->peer_lives);
        parts.clock = clock;
        parts.peers = c;
        parts.liveness = liveness;
        parts.routing_table = table;
        install(kSession, /*proves_id=*/true);
    }
    ~Life() { rt->shutdown(); }

    // A session of the peer installed as an installation leaves the tables and the record.
    void install(uint64_t session_id, bool proves_id) {
        PeerInfo p;
        p.path = DirectPath{kAt};
        p.session = session_with_id(session_id);
        p.node_id = kPeer;
        p.handshake_addr = kAt;
        if (proves_id) p.static_key.fill(0x5A);  // dialled with it
        c->peers->insert_or_assign(kPeer, p);
        c->peer_addrs->insert_or_assign(kPeer, kAt);
        c->addr_index->insert_or_assign(kAt, kPeer);
        c->session_index->insert_or_assign(session_id, kPeer);
        (void)table->set_direct_route(kPeer, kAt, kPeer);
        if (proves_id) c->peer_lives->heard(kPeer, false);
        (void)liveness->record_heard(kPeer, kAt, session_id, clock->monotonic_ns());
        c->peer_lives->installed(kPeer, proves_id);
    }

    // The peer's session timed out, as the maintenance loop finds it between two passes.
    void time_out() {
        clock->advance(4s);
        (void)liveness->entries().with_mut(kPeer, [](PeerLivenessEntry& e) { e.misses = 3; });
        maintenance::verdict_turn(parts, state);
        failed_wall_ns = clock->wall_ns();
    }
    // Failed by another component's word: the probe, a stream's give-up.
    void failed_by(const std::string& cause) {
        clock->advance(2s);
        failed_wall_ns = clock->wall_ns();
        (void)c->peer_lives->fail(kPeer, kSession, cause, clock->monotonic_ns(), failed_wall_ns - 1, true);
    }
    // A packet authenticated on `session_id`, as the receive path reports it.
    void heard_on(uint64_t session_id, bool proves_id) {
        clock->advance(100ms);
        (void)liveness->record_heard(kPeer, kAt, session_id, clock->monotonic_ns());
        c->peer_lives->heard_on(kPeer, session_id, proves_id);
    }
    // Its entity signed an announcement now, straight from it.
    void signed_now() {
        clock->advance(100ms);
        (void)c->peer_lives->signed_after(kPeer, clock->wall_ns());
    }
    // The maintenance loop's eviction once the peer was silent for the eviction time-out.
    bool evict() {
        clock->advance(7s);
        return maintenance::evict_peer(parts, kPeer, clock->monotonic_ns()).has_value();
    }
};

// What each reader says of the peer.
struct Readers {
    bool record_failed;  // the record: Failed or Evicted
    bool tables_taken;   // the liveness entry says its tables were taken (gone with an evicted peer)
    bool routes_usable;  // the routing table reaches it
    bool in_peer_table;
};

Readers read(const Life& f) {
    const auto entry = f.liveness->entries().get(kPeer);
    return Readers{f.c->peer_lives->failure_of(kPeer).has_value(), !entry || entry->withdrawn,
                   f.table->best_route(kPeer).has_value(), f.c->peers->contains(kPeer)};
}

TEST(PeerLife, EveryReaderAgreesThroughEachTransition) {
    using S = PeerState;
    const std::string probe = "no authenticated answer to 3 liveness probes in 2000 ms";
    const std::string give_up = "its reliable stream 7 gave up: retransmit budget exhausted";
    struct Case {
        const char* name;
        std::function<void(Life&)> events;
        PeerState want;
    };
    const std::vector<Case> cases =
        {
            {"a session time-out", [](Life& f) { f.time_out(); }, S::Failed},
            {"a probe failure", [&](Life& f) { f.failed_by(probe); }, S::Failed},
            {"a stream's give-up", [&](Life& f) { f.failed_by(give_up); }, S::Failed},
            {"timed out, then traffic on a session that proves nothing",
             [](Life& f) {
        f.time_out();
        f.heard_on(99, false);
             },
             S::Failed},
            {"probe failure, then traffic on a session that proves nothing",
             [&](Life& f) {
        f.failed_by(probe);
        f.heard_on(99, false);
             },
             S::Failed},
                            {"timed out, then heard on the session it failed on",
                             [](Life& f) {
        f.time_out();
        f.heard_on(kSession, true);
                             },
                             S::Alive},
        {"stream give-up, then heard on the session it failed on",
         [&](Life& f) {
        f.failed_by(give_up);
        f.heard_on(kSession, true);
         },
         S::Alive},
        {"timed out, then an announcement it signed after the failure",
         [](Life& f) {
        f.time_out();
        f.signed_now();
         },
         S::Alive},
        {"probe failure, then an announcement it signed after the failure",
         [&](Life& f) {
        f.failed_by(probe);
        f.signed_now();
         },
         S::Alive},
        {"timed out, then evicted",
         [](Life& f) {
        f.time_out();
        EXPECT_TRUE(f.evict());
         },
         S::Evicted},
        {"probe failure, then evicted",
         [&](Life& f) {
        f.failed_by(probe);
        EXPECT_TRUE(f.evict());
         },
         S::Evicted},
        {"evicted, then re-dialled: a session that proves the id",
         [](Life& f) {
        f.time_out();
        EXPECT_TRUE(f.evict());
        f.install(100, true);
         },
         S::Alive},
        {"evicted, then a session that proves nothing",
         [](Life& f) {
        f.time_out();
        EXPECT_TRUE(f.evict());
        f.install(101, false);
         },
         S::Evicted},
        };
    for (const Case& k : cases) {
        Life f;
        k.events(f);
        EXPECT_EQ(f.c->peer_lives->state_of(kPeer), k.want) << k.name;
        const Readers r = read(f);
        const bool failed = k.want != S::Alive;
        EXPECT_EQ(r.record_failed, failed) << k.name;
        if (k.want == S::Failed) {
            EXPECT_TRUE(r.tables_taken) << k.name << ": a failed peer keeps its tables";
            EXPECT_FALSE(r.routes_usable) << k.name << ": a failed peer is routed to";
        }
        if (k.want == S::Alive) {
            EXPECT_FALSE(r.tables_taken) << k.name << ": a peer back is still held withdrawn";
            EXPECT_TRUE(r.routes_usable) << k.name;
            EXPECT_TRUE(r.in_peer_table) << k.name;
        }
        // The eviction follows the record: a failed peer silent long enough goes, a live one stays
        // (and its record with it).
        if (k.want == S::Evicted) continue;
        const bool evicted = f.evict();
        EXPECT_EQ(evicted, failed) << k.name << ": the eviction disagrees with the record";
        EXPECT_EQ(f.c->peers->contains(kPeer), !failed) << k.name;
        EXPECT_EQ(f.c->peer_lives->state_of(kPeer), failed ? S::Evicted : S::Alive) << k.name;
    }
}

}  // namespace life_test
}  // namespace qel::zere::peers
