#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "zere/identity/node_id.hpp"
#include "zere/peers/entity_binding.hpp"
#include "zere/peers/liveness.hpp"
#include "zere/peers/peers.hpp"

#include "zere/support/liveness_hooks.hpp"

namespace qel::zere::peers {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kSelf = 0x1111;
constexpr uint64_t kPeer = 0xA1;   // the peer that fails
constexpr uint64_t kOther = 0xB2;  // a peer that stays

SocketAddr addr(uint8_t last, uint16_t port) { return SocketAddr::v4({10, 0, 0, last}, port); }

std::shared_ptr<Session> session_with_id(uint64_t id) {
    crypto::SessionKeys keys;
    keys.session_id = id;
    keys.tx_key.fill(1);
    keys.rx_key.fill(2);
    return Session::create(keys, 2);
}

PeerInfo direct_peer(uint64_t node, SocketAddr a, uint64_t session_id) {
    PeerInfo p;
    p.path = DirectPath{a};
    p.session = session_with_id(session_id);
    p.node_id = node;
    return p;
}

void add_direct_peer(PeersComponent& c, uint64_t node, SocketAddr a, uint64_t session_id) {
    c.peers->insert_or_assign(node, direct_peer(node, a, session_id));
    c.peer_addrs->insert_or_assign(node, a);
    c.addr_index->insert_or_assign(a, node);
    c.session_index->insert_or_assign(session_id, node);
}

bool usable(const RoutingTable& t, uint64_t dest) { return t.best_route(dest).has_value(); }

std::shared_ptr<rt::Runtime> make_runtime() {
    rt::RuntimeOptions o;
    o.worker_threads = 2;
    return *rt::Runtime::create(o);
}

std::vector<HasherKeys> all_table_keys(const PeersComponent& c) {
    return {c.peer_addrs->hash_function().keys(),
            c.peers->hash_function().keys(),
            c.addr_index->hash_function().keys(),
            c.proximity_graph->nodes().hash_function().keys(),
            c.proximity_graph->seen().hash_function().keys(),
            c.proximity_graph->edges().hash_function().keys(),
            c.peer_subnets->hash_function().keys(),
            c.peer_entity_ids->hash_function().keys(),
            c.origin_nodes->hash_function().keys(),
            c.session_index->hash_function().keys()};
}

TEST(PeersTables, TwoNodesBuildEmptyTablesEachWithItsOwnHasherKeys) {
    auto a = build_peers(kSelf, std::make_shared<RoutingTable>());
    auto b = build_peers(kSelf + 1, std::make_shared<RoutingTable>());

    for (const auto* c : {a.get(), b.get()}) {
        EXPECT_TRUE(c->peer_addrs->empty() && c->peers->empty() && c->addr_index->empty());
        EXPECT_TRUE(c->peer_subnets->empty() && c->peer_entity_ids->empty() && c->origin_nodes->empty());
        EXPECT_TRUE(c->session_index->empty());
        EXPECT_TRUE(c->route_lookup->address_lookup().has_value());
        EXPECT_EQ(c->route_lookup->liveness_lookup(), nullptr);
    }

    std::vector<HasherKeys> keys = all_table_keys(*a);
    auto more = all_table_keys(*b);
    keys.insert(keys.end(), more.begin(), more.end());
    for (size_t i = 0; i < keys.size(); ++i)
        for (size_t j = i + 1; j < keys.size(); ++j) EXPECT_NE(keys[i], keys[j]) << i << " and " << j;

    // The proximity graph as construction makes it.
    const auto& g = *a->proximity_graph;
    EXPECT_EQ(g.own_key(), proximity::node_key(kSelf));
    EXPECT_EQ(g.own_key()[0], 0x11);
    EXPECT_TRUE(std::all_of(g.own_key().begin() + 8, g.own_key().end(), [](uint8_t x) { return x == 0; }));
    EXPECT_EQ(g.settings().max_nodes, 10000u);
    EXPECT_EQ(g.settings().max_seen, 40000u);
    EXPECT_EQ(g.settings().max_edges, 40000u);
    EXPECT_EQ(g.pingwave_ttl(), 3);
    EXPECT_EQ(g.node_count() + g.seen_count() + g.edge_count(), 0u);
    EXPECT_TRUE(g.nodes().empty() && g.seen().empty() && g.edges().empty());
}

TEST(PeersLookups, AddressLookupReportsPathAndSessionAndLivenessLookupTheGeneration) {
    auto c = build_peers(kSelf, std::make_shared<RoutingTable>());
    const PeerAddressLookup& lookup = *c->route_lookup->address_lookup();
    EXPECT_FALSE(lookup(kPeer).has_value());

    add_direct_peer(*c, kPeer, addr(1, 7000), 77);
    auto direct = lookup(kPeer);
    ASSERT_TRUE(direct);
    EXPECT_EQ(direct->path_addr, addr(1, 7000));
    EXPECT_EQ(direct->direct_addr, addr(1, 7000));
    EXPECT_EQ(direct->session_id, 77u);

    PeerInfo relayed;
    relayed.path = RelayedPath{kOther, addr(9, 9000)};
    relayed.session = session_with_id(88);
    relayed.node_id = kOther;
    c->peers->insert_or_assign(kOther, relayed);
    auto via_relay = lookup(kOther);
    ASSERT_TRUE(via_relay);
    EXPECT_EQ(via_relay->path_addr, addr(9, 9000));
    EXPECT_FALSE(via_relay->direct_addr.has_value());
    EXPECT_EQ(via_relay->session_id, 88u);

    auto liveness = build_peer_liveness({}, nullptr, nullptr, 0, *c->route_lookup);
    liveness->entries().insert_or_assign(kPeer, PeerLivenessEntry{.generation = 5});
    const auto ll = c->route_lookup->liveness_lookup();
    ASSERT_NE(ll, nullptr);
    EXPECT_TRUE((*ll)(kPeer, 5));
    EXPECT_FALSE((*ll)(kPeer, 4));
    EXPECT_FALSE((*ll)(kOther, 5));

    // The one-time cell keeps the first lookup.
    auto second = build_peer_liveness({}, nullptr, nullptr, 0, *c->route_lookup);
    second->entries().insert_or_assign(kPeer, PeerLivenessEntry{.generation = 9});
    EXPECT_EQ(c->route_lookup->liveness_lookup(), ll);
    EXPECT_TRUE((*c->route_lookup->liveness_lookup())(kPeer, 5));

    // A lookup over a released liveness record finds every event stale.
    liveness.reset();
    EXPECT_FALSE((*ll)(kPeer, 5));
}

// Routes: kPeer direct at A; X through A; Y through another peer's address.
struct RouteFixture {
    static constexpr uint64_t kX = 0xC3, kY = 0xD4;
    std::shared_ptr<RoutingTable> table = std::make_shared<RoutingTable>();
    std::shared_ptr<PeersComponent> c = build_peers(kSelf, table);
    std::shared_ptr<PeerLiveness> liveness;

    // Without `with_liveness` the caller builds the liveness record (and its lookup) itself.
    explicit RouteFixture(bool with_liveness = true) {
        if (with_liveness) {
            liveness = build_peer_liveness({}, nullptr, nullptr, 0, *c->route_lookup);
            liveness->entries().insert_or_assign(kPeer, PeerLivenessEntry{.session_id = 77, .generation = 5});
        }
        add_direct_peer(*c, kPeer, addr(1, 7000), 77);
        add_direct_peer(*c, kOther, addr(2, 7000), 78);
        table->add_route(kPeer, addr(1, 7000));
        table->add_route(kX, addr(1, 7000));
        table->add_route(kOther, addr(2, 7000));
        table->add_route(kY, addr(2, 7000));
    }
    uint64_t seq(uint64_t dest) const { return table->entry(dest)->sequence; }
};

TEST(RouteLookupOps, FailureMarksRoutesThroughThePeerUnusableAndRecoveryRestoresThemFreshlyStamped) {
    RouteFixture f;
    const uint64_t seq_peer = f.seq(kPeer), seq_x = f.seq(RouteFixture::kX), seq_y = f.seq(RouteFixture::kY);

    EXPECT_EQ(f.c->route_lookup->refresh_routes(kPeer, 77, 5), 2u);
    EXPECT_FALSE(usable(*f.table, kPeer));
    EXPECT_FALSE(usable(*f.table, RouteFixture::kX));
    EXPECT_TRUE(usable(*f.table, RouteFixture::kY));
    EXPECT_TRUE(usable(*f.table, kOther));
    EXPECT_GT(f.seq(kPeer), seq_peer);
    EXPECT_GT(f.seq(RouteFixture::kX), seq_x);
    EXPECT_EQ(f.seq(RouteFixture::kY), seq_y);
    EXPECT_EQ(f.table->route_count(), 4u);  // kept, only unusable

    // A route learned through the failed peer goes too, whatever its next hop.
    constexpr uint64_t kZ = 0xE5;
    auto hints = std::make_shared<RouteLearner::PeerMap>();
    RouteLearner learner(f.table, hints, RouteLearner::AddressSource([](uint64_t) {
                             return std::make_optional(std::make_pair(PeerAddress{addr(5, 5000), 3}, kPeer));
                         }));
    learner.learn_route(kZ);
    ASSERT_TRUE(usable(*f.table, kZ));
    EXPECT_EQ(f.c->route_lookup->refresh_routes(kPeer, 77, 5), 1u);
    EXPECT_FALSE(usable(*f.table, kZ));

    // A second failure notice changes nothing more.
    EXPECT_EQ(f.c->route_lookup->refresh_routes(kPeer, 77, 5), 0u);

    const auto before = std::chrono::steady_clock::now();
    const uint64_t seq_failed = f.seq(kPeer);
    EXPECT_EQ(f.c->route_lookup->readmit_peer(kPeer, 77, 5), 3u);
    EXPECT_TRUE(usable(*f.table, kZ));
    EXPECT_TRUE(usable(*f.table, kPeer));
    EXPECT_TRUE(usable(*f.table, RouteFixture::kX));
    EXPECT_GT(f.seq(kPeer), seq_failed);
    EXPECT_GE(f.table->entry(kPeer)->primary->updated_at, before);
    EXPECT_GE(f.table->entry(RouteFixture::kX)->primary->updated_at, before);
}

TEST(RouteLookupOps, StaleEventsLeaveTheRoutesAlone) {
    struct Case {
        const char* name;
        uint64_t session_id;
        uint64_t generation;
        bool applies;
    };
    const Case cases[] = {
        {"current session and generation", 77, 5, true},
        {"no session or generation given", 0, 0, true},
        {"older generation", 77, 4, false},
        {"newer session installed", 76, 5, false},
        {"session given, generation not", 77, 0, true},
    };
    for (const auto& k : cases) {
        RouteFixture f;
        f.c->route_lookup->refresh_routes(kPeer, k.session_id, k.generation);
        EXPECT_EQ(!usable(*f.table, kPeer), k.applies) << k.name;
        EXPECT_EQ(!usable(*f.table, RouteFixture::kX), k.applies) << k.name;
    }
}

TEST(RouteLookupOps, APeerGoneFromThePeerTableIsFoundAtItsLastKnownAddress) {
    RouteFixture f;
    f.c->peers->erase(kPeer);
    f.c->route_lookup->refresh_routes(kPeer, 77, 5);  // session check needs a peer entry: skipped
    EXPECT_FALSE(usable(*f.table, kPeer));
    EXPECT_FALSE(usable(*f.table, RouteFixture::kX));
    EXPECT_TRUE(usable(*f.table, RouteFixture::kY));
}

// A failure hook over a seeded node; every foreign step records itself.
struct HookFixture {
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    RouteFixture routes;
    PeersComponent& c = *routes.c;
    EntityId peer_entity{};
    EntityId other_entity{};
    std::vector<std::string> calls;
    std::vector<uint64_t> closed;
    std::vector<uint64_t> tracked;
    uint64_t forgot_at = 0;

    HookFixture() {
        peer_entity.fill(0x5A);
        other_entity.fill(0x6B);
        c.peer_subnets->insert_or_assign(kPeer, 0x01020000);
        c.peer_subnets->insert_or_assign(kOther, 0x01030000);
        c.peer_entity_ids->insert_or_assign(kPeer, peer_entity);
        c.peer_entity_ids->insert_or_assign(kOther, other_entity);
        c.origin_nodes->insert_or_assign(derive_origin_hash(peer_entity), kPeer);
        c.origin_nodes->insert_or_assign(derive_origin_hash(other_entity), kOther);
        const auto self = proximity::node_key(kSelf);
        for (uint64_t n : {kPeer, kOther}) {
            c.proximity_graph->put_edge(proximity::ProximityEdge{.from = self, .to = proximity::node_key(n)});
            c.proximity_graph->put_edge(proximity::ProximityEdge{.from = proximity::node_key(n), .to = self});
        }
    }

    PeerFailureHook hook(bool sensing_flag, bool send_flag) {
        PeerFailureHook::Parts p;
        p.own_node_id = kSelf;
        p.sensing_admission_flag = sensing_flag;
        p.sensing_send_on_peer_failure = send_flag;
        p.clock = clock;
        p.peers = routes.c;
        auto note = [this](const char* what) {
            return [this, what](uint64_t n) { calls.push_back(what + std::to_string(n)); };
        };
        p.steps.sensing_tracked_nodes = [this] { return tracked; };
        p.steps.close_sensing_entries = [this](uint64_t w) { closed.push_back(w); };
        p.steps.forget_sensing_peer = [this](uint64_t n, uint64_t now) {
            forgot_at = now;
            calls.push_back("forget" + std::to_string(n));
        };
        p.steps.notify_sensing_change = [this] { calls.push_back("sensing-change"); };
        p.steps.remove_from_channel_rosters = [f = note("rosters")](uint64_t n) {
            f(n);
            return PeerRestore{};
        };
        p.steps.remove_heartbeat_state = note("heartbeat");
        p.steps.org_peer_departed = [this](uint64_t n, const std::function<std::optional<EntityId>()>& take) {
            auto e = take();
            calls.push_back("org" + std::to_string(n) + (e == peer_entity ? "+entity" : "-entity"));
        };
        p.steps.purge_capabilities = [f = note("capabilities")](uint64_t n) {
            f(n);
            return PeerRestore{};
        };
        p.steps.purge_sensing_maps = note("sensing-maps");
        p.steps.spawn_sensing_send = note("sensing-send");
        p.steps.remove_lost_peer_entries = note("lost-peer-entries");
        return PeerFailureHook(std::move(p));
    }
};

TEST(PeerFailureHook, PurgesASeededPeerFromEveryTableItNamesInOrder) {
    HookFixture f;
    auto hook = f.hook(false, true);
    hook(PeerLivenessEvent{addr(1, 7000), kPeer, 77, 5, false});

    const std::string p = std::to_string(kPeer);
    EXPECT_EQ(f.calls,
              (std::vector<std::string>{"rosters" + p, "heartbeat" + p, "org" + p + "+entity", "capabilities" + p,
                                        "sensing-maps" + p, "sensing-send" + p, "lost-peer-entries" + p}));
    EXPECT_TRUE(f.closed.empty());  // no sensing repair without the flag

    EXPECT_FALSE(usable(*f.routes.table, kPeer));
    EXPECT_FALSE(usable(*f.routes.table, RouteFixture::kX));
    EXPECT_FALSE(f.c.peer_subnets->contains(kPeer));
    EXPECT_FALSE(f.c.peer_entity_ids->contains(kPeer));
    EXPECT_FALSE(f.c.origin_nodes->contains(derive_origin_hash(f.peer_entity)));
    EXPECT_FALSE(f.c.proximity_graph->edges().contains({proximity::node_key(kSelf), proximity::node_key(kPeer)}));
    EXPECT_FALSE(f.c.proximity_graph->edges().contains({proximity::node_key(kPeer), proximity::node_key(kSelf)}));

    // The other peer keeps everything.
    EXPECT_TRUE(usable(*f.routes.table, kOther));
    EXPECT_TRUE(usable(*f.routes.table, RouteFixture::kY));
    EXPECT_TRUE(f.c.peer_subnets->contains(kOther));
    EXPECT_TRUE(f.c.peer_entity_ids->contains(kOther));
    EXPECT_TRUE(f.c.origin_nodes->contains(derive_origin_hash(f.other_entity)));
    EXPECT_EQ(f.c.proximity_graph->edge_count(), 2u);
    // Eviction, not failure, takes the peer out of the peer and session tables.
    EXPECT_TRUE(f.c.peers->contains(kPeer));
}

TEST(PeerFailureHook, AStaleGenerationKeepsTheRoutesButStillPurgesTheRest) {
    HookFixture f;
    auto hook = f.hook(false, false);
    hook(PeerLivenessEvent{addr(1, 7000), kPeer, 77, 4, false});

    EXPECT_TRUE(usable(*f.routes.table, kPeer));
    EXPECT_TRUE(usable(*f.routes.table, RouteFixture::kX));
    EXPECT_FALSE(f.c.peer_subnets->contains(kPeer));
    EXPECT_FALSE(f.c.peer_entity_ids->contains(kPeer));
    EXPECT_FALSE(f.c.origin_nodes->contains(derive_origin_hash(f.peer_entity)));
    // sensing_send_on_peer_failure off: no sensing send.
    EXPECT_EQ(std::count(f.calls.begin(), f.calls.end(), "sensing-send" + std::to_string(kPeer)), 0);
}

TEST(PeerFailureHook, AnOriginEntryNowMappedToAnotherNodeStays) {
    HookFixture f;
    f.c.origin_nodes->insert_or_assign(derive_origin_hash(f.peer_entity), kOther);
    f.hook(false, false)(PeerLivenessEvent{addr(1, 7000), kPeer, 77, 5, false});
    EXPECT_EQ(f.c.origin_nodes->get(derive_origin_hash(f.peer_entity)), kOther);
}

TEST(PeerFailureHook, AnUnknownNodeChangesNoTable) {
    HookFixture f;
    constexpr uint64_t kUnknown = 0xEE;
    const uint64_t seq_peer = f.routes.seq(kPeer);
    f.hook(false, false)(PeerLivenessEvent{addr(7, 1), kUnknown, 0, 0, false});
    EXPECT_EQ(f.routes.seq(kPeer), seq_peer);
    EXPECT_EQ(f.c.peer_subnets->size(), 2u);
    EXPECT_EQ(f.c.peer_entity_ids->size(), 2u);
    EXPECT_EQ(f.c.origin_nodes->size(), 2u);
    EXPECT_EQ(f.c.proximity_graph->edge_count(), 4u);
    // The org step still runs, finding no entity id.
    EXPECT_NE(std::find(f.calls.begin(), f.calls.end(), "org" + std::to_string(kUnknown) + "-entity"), f.calls.end());
}

TEST(PeerFailureHook, WithTheSensingFlagClosesNodesReachableOnlyThroughTheFailedPeer) {
    HookFixture f;
    constexpr uint64_t kViaPeer = RouteFixture::kX;   // routed through the failed peer's address
    constexpr uint64_t kOwnRoute = RouteFixture::kY;  // routed elsewhere
    constexpr uint64_t kLiveDirect = kOther;          // a live direct peer (also has a route)
    constexpr uint64_t kLiveNoRoute = 0xF1;           // live direct peer without a route
    constexpr uint64_t kStranded = 0xF2;              // neither route nor session
    add_direct_peer(f.c, kLiveNoRoute, addr(3, 7000), 90);
    f.tracked = {kPeer, kViaPeer, kOwnRoute, kLiveDirect, kLiveNoRoute, kStranded, kViaPeer};
    f.clock->advance(5s);

    f.hook(true, false)(PeerLivenessEvent{addr(1, 7000), kPeer, 77, 5, false});

    std::set<uint64_t> closed(f.closed.begin(), f.closed.end());
    EXPECT_EQ(closed, (std::set<uint64_t>{kPeer, kViaPeer, kStranded}));
    EXPECT_EQ(f.closed.size(), 3u);  // each node once
    EXPECT_EQ(f.forgot_at, f.clock->monotonic_ns());
    ASSERT_GE(f.calls.size(), 3u);
    EXPECT_EQ(f.calls[0], "forget" + std::to_string(kPeer));
    EXPECT_EQ(f.calls[1], "sensing-change");
    EXPECT_EQ(f.calls[2], "rosters" + std::to_string(kPeer));
}

// The recovery side: a liveness record with the real recovery hook on a manual clock.
struct RecoveryFixture {
    std::shared_ptr<rt::Runtime> rt = make_runtime();
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    RouteFixture routes{false};
    std::shared_ptr<SessionRefreshCell> cell = std::make_shared<SessionRefreshCell>();
    std::shared_ptr<SessionRefresh> refresh = std::make_shared<SessionRefresh>();
    std::shared_ptr<PeerLiveness> liveness;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<uint8_t> bursts;
    std::atomic<int> change_notes{0};

    explicit RecoveryFixture(bool sensing_flag = false) {
        PeerRecoveryHook::Parts p;
        p.route_lookup = routes.c->route_lookup;
        p.session_refresh_cell = cell;
        p.session_refresh = refresh;
        p.clock = clock;
        p.runtime = rt->handle();
        p.sensing_admission_flag = sensing_flag;
        p.notify_peer_change = [this] { ++change_notes; };
        auto recovery = std::make_shared<const PeerRecoveryHook>(std::move(p));
        liveness = build_peer_liveness({}, nullptr, recovery, clock->monotonic_ns(), *routes.c->route_lookup);
        refresh->install([this](uint8_t rounds) {
            std::lock_guard lock(mu);
            bursts.push_back(rounds);
            cv.notify_all();
        });
    }

    // Delayed refreshes still asleep must not outlive the fixture's members.
    ~RecoveryFixture() { rt->shutdown(); }

    bool wait_bursts(size_t n) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, 5s, [&] { return bursts.size() >= n; });
    }
    void fail_peer(uint64_t generation) {
        liveness->entries().with_mut(kPeer, [&](PeerLivenessEntry& e) {
            e.withdrawn = true;
            e.generation = generation;
        });
    }
};

TEST(PeerRecoveryHook, TwoRecoveriesWithinTheIntervalGiveOneImmediateAndOneDelayedRefresh) {
    RecoveryFixture f;
    f.liveness->entries().insert_or_assign(kPeer,
                                           PeerLivenessEntry{.session_id = 77, .withdrawn = true, .generation = 5});
    f.routes.c->route_lookup->refresh_routes(kPeer, 77, 5);
    ASSERT_FALSE(usable(*f.routes.table, kPeer));

    // The first recovery: routes back at once, one immediate refresh.
    auto ev = f.liveness->record_heard(kPeer, addr(1, 7000), 77, f.clock->monotonic_ns());
    ASSERT_TRUE(ev && ev->recovered);
    EXPECT_GT(ev->generation, 0u);
    EXPECT_TRUE(usable(*f.routes.table, kPeer));
    EXPECT_TRUE(usable(*f.routes.table, RouteFixture::kX));
    EXPECT_EQ(f.refresh->immediate_runs(), 1u);
    ASSERT_TRUE(f.wait_bursts(1));

    // Failed again and back 100 ms later: a delayed refresh is armed for the interval's end.
    f.clock->advance(100ms);
    f.fail_peer(ev->generation);
    ASSERT_TRUE(f.liveness->record_heard(kPeer, addr(1, 7000), 77, f.clock->monotonic_ns()));
    ASSERT_TRUE(f.clock->wait_for_sleepers(1, 5s));
    // A third one inside the interval adds nothing.
    f.clock->advance(50ms);
    f.fail_peer(ev->generation + 1);
    ASSERT_TRUE(f.liveness->record_heard(kPeer, addr(1, 7000), 77, f.clock->monotonic_ns()));
    EXPECT_EQ(f.clock->sleepers(), 1u);
    EXPECT_EQ(f.refresh->immediate_runs(), 1u);
    EXPECT_EQ(f.refresh->delayed_runs(), 0u);

    f.clock->advance(99ms);  // 249 ms after the first: not yet
    EXPECT_EQ(f.refresh->delayed_runs(), 0u);
    f.clock->advance(1ms);
    ASSERT_TRUE(f.wait_bursts(2));
    EXPECT_EQ(f.refresh->delayed_runs(), 1u);
    EXPECT_EQ(f.refresh->immediate_runs(), 1u);
    EXPECT_EQ(f.bursts, (std::vector<uint8_t>{1, 1}));
    EXPECT_EQ(f.change_notes.load(), 0);  // without the sensing flag

    // A full interval after the delayed run, a recovery refreshes at once again.
    f.clock->advance(250ms);
    f.fail_peer(ev->generation + 2);
    ASSERT_TRUE(f.liveness->record_heard(kPeer, addr(1, 7000), 77, f.clock->monotonic_ns()));
    EXPECT_EQ(f.refresh->immediate_runs(), 2u);
}

TEST(PeerRecoveryHook, AHeartbeatFromALivePeerCallsNoHookAndTheSensingFlagNotifies) {
    RecoveryFixture f(true);
    EXPECT_FALSE(f.liveness->record_heard(kPeer, addr(1, 7000), 77, f.clock->monotonic_ns()));
    auto entry = f.liveness->entries().get(kPeer);
    ASSERT_TRUE(entry);
    EXPECT_FALSE(entry->withdrawn);
    EXPECT_EQ(entry->misses, 0u);
    EXPECT_EQ(f.refresh->immediate_runs(), 0u);

    f.fail_peer(3);
    ASSERT_TRUE(f.liveness->record_heard(kPeer, addr(1, 7000), 77, f.clock->monotonic_ns()));
    EXPECT_EQ(f.change_notes.load(), 1);
}

// Both hooks over one liveness record, with a peer bound as its signed announcement binds it: a
// node id derived from the entity id, the origin entry and the subnet.
struct BindingFixture {
    static constexpr uint64_t kSession = 77;
    static constexpr uint32_t kSubnet = 0x01020000;
    std::shared_ptr<rt::Runtime> rt = make_runtime();
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    std::shared_ptr<PeersComponent> c = build_peers(kSelf, std::make_shared<RoutingTable>());
    EntityId entity = filled(0x5A);
    uint64_t node = derive_node_id(entity);
    std::shared_ptr<PeerLiveness> liveness;

    BindingFixture() {
        liveness = test::hooked_liveness(kSelf, c, clock, rt->handle());
        add_direct_peer(*c, node, addr(1, 7000), kSession);
        EXPECT_EQ(bind_peer_entity(*c, node, entity), EntityBinding::Bound);
        c->peer_subnets->insert_or_assign(node, kSubnet);
        EXPECT_FALSE(liveness->record_heard(node, addr(1, 7000), kSession, 0));
    }
    ~BindingFixture() { rt->shutdown(); }

    static EntityId filled(uint8_t b) {
        EntityId e{};
        e.fill(b);
        return e;
    }
    // The peer judged failed as the heartbeat task judges it; the event, its hook not yet run.
    PeerLivenessEvent judge_failed() {
        PeerLivenessEvent event;
        liveness->entries().with_mut(node, [&](PeerLivenessEntry& e) {
            e.withdrawn = true;
            e.generation = liveness->next_generation();
            event = PeerLivenessEvent{e.addr, node, e.session_id, e.generation, false};
        });
        return event;
    }
    void fail() { liveness->notify(judge_failed()); }
    // A new session of the peer, as an installation leaves the peer table.
    void new_session(uint64_t session_id) { add_direct_peer(*c, node, addr(1, 7000), session_id); }

    bool entity_bound() const { return c->peer_entity_ids->get(node) == entity; }
    bool origin_bound() const { return c->origin_nodes->get(derive_origin_hash(entity)) == node; }
    bool subnet_bound() const { return c->peer_subnets->get(node) == kSubnet; }
    bool fully_bound() const { return entity_bound() && origin_bound() && subnet_bound(); }
    bool unbound() const {
        return !c->peer_entity_ids->contains(node) && !c->origin_nodes->contains(derive_origin_hash(entity)) &&
               !c->peer_subnets->contains(node);
    }
};

TEST(RetainedBinding, OnlyAPeerHeardAgainOnTheSessionItFailedOnGetsItsBindingBack) {
    enum class Then { SameSession, NewSession, NewerSessionInstalled, Evicted };
    struct Case {
        const char* name;
        Then then;
        bool restored;
    };
    const Case cases[] = {
        {"heard again on its session", Then::SameSession, true},
        {"heard on a new session", Then::NewSession, false},
        {"its old session heard while a new one is installed", Then::NewerSessionInstalled, false},
        {"evicted, then a fresh entry on the old session id", Then::Evicted, false},
    };
    for (const auto& k : cases) {
        BindingFixture f;
        f.fail();
        ASSERT_TRUE(f.unbound()) << k.name << ": the failure forgets the binding";
        ASSERT_TRUE(f.liveness->entries().get(f.node)->retained) << k.name;
        uint64_t heard_on = BindingFixture::kSession;
        switch (k.then) {
            case Then::SameSession: break;
            case Then::NewSession:
                heard_on = 99;
                f.new_session(heard_on);
                break;
            case Then::NewerSessionInstalled: f.new_session(99); break;
            case Then::Evicted: ASSERT_TRUE(f.liveness->forget_failed(f.node)); break;
        }
        const auto event = f.liveness->record_heard(f.node, addr(1, 7000), heard_on, 1);
        EXPECT_EQ(event.has_value(), k.then != Then::Evicted) << k.name;
        EXPECT_EQ(f.fully_bound(), k.restored) << k.name;
        if (!k.restored) {
            EXPECT_TRUE(f.unbound()) << k.name;
        }
        EXPECT_FALSE(f.liveness->entries().get(f.node)->retained) << k.name << ": the entry lets it go";
    }
}

TEST(RetainedBinding, FailedAgainAndHeardAgainTheBindingComesBackEachTime) {
    BindingFixture f;
    for (int round = 0; round < 3; ++round) {
        f.fail();
        ASSERT_TRUE(f.unbound()) << round;
        ASSERT_TRUE(f.liveness->record_heard(f.node, addr(1, 7000), BindingFixture::kSession, 1));
        EXPECT_TRUE(f.fully_bound()) << round;
    }
}

TEST(RetainedBinding, APeerHeardAgainWhileItsFailureHookRanGetsItsBindingBackAtOnce) {
    BindingFixture f;
    const auto event = f.judge_failed();
    // The heartbeat lands between the judgement and the hook: the recovery finds nothing to put back.
    ASSERT_TRUE(f.liveness->record_heard(f.node, addr(1, 7000), BindingFixture::kSession, 1));
    f.liveness->notify(event);
    EXPECT_TRUE(f.fully_bound());
    EXPECT_FALSE(f.liveness->entries().get(f.node)->retained);
}

TEST(RetainedBinding, TheRestoreTakesNothingFromAnotherNodeAndInventsNothing) {
    {
        // The origin entry named another node when the peer failed: it stays with that node.
        BindingFixture f;
        f.c->origin_nodes->insert_or_assign(derive_origin_hash(f.entity), kOther);
        f.fail();
        ASSERT_TRUE(f.liveness->record_heard(f.node, addr(1, 7000), BindingFixture::kSession, 1));
        EXPECT_TRUE(f.entity_bound() && f.subnet_bound());
        EXPECT_EQ(f.c->origin_nodes->get(derive_origin_hash(f.entity)), kOther);
    }
    {
        // A peer that never announced has no binding to get back.
        BindingFixture f;
        f.c->peer_entity_ids->erase(f.node);
        f.c->origin_nodes->erase(derive_origin_hash(f.entity));
        f.fail();
        EXPECT_FALSE(f.liveness->entries().get(f.node)->retained);
        ASSERT_TRUE(f.liveness->record_heard(f.node, addr(1, 7000), BindingFixture::kSession, 1));
        EXPECT_TRUE(f.unbound());
    }
}

TEST(SessionRefresh, TheLargestIntervalTurnsRefreshesOff) {
    auto rt = make_runtime();
    auto clock = std::make_shared<rt::ManualClock>();
    auto cell = std::make_shared<SessionRefreshCell>();
    auto refresh = std::make_shared<SessionRefresh>();
    for (int i = 0; i < 3; ++i) schedule_session_refresh(cell, Duration::max(), refresh, clock, rt->handle());
    EXPECT_EQ(refresh->immediate_runs() + refresh->delayed_runs(), 0u);
    EXPECT_EQ(clock->sleepers(), 0u);
}

}  // namespace
}  // namespace qel::zere::peers
