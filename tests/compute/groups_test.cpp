// Compute groups: member identities, member table, placement, and the replica, fork and standby cores.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/hex.hpp"
#include "compute/groups/fork.hpp"
#include "compute/groups/members.hpp"
#include "compute/groups/replica.hpp"
#include "compute/groups/standby.hpp"
#include "compute/migration_handle.hpp"
#include "compute/test_daemons.hpp"

namespace qel::compute::groups {
namespace {

using compute::balance::LbStrategy;
using test_support::event_from;
using test_support::RecordingDaemon;

GroupSeed counting_seed() {
    GroupSeed s{};
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(i);
    return s;
}

std::string hex_of(std::span<const uint8_t> b) {
    std::string out;
    for (uint8_t c : b) out += fmt::format("{:02x}", c);
    return out;
}

TEST(GroupIdentity, DerivedKeypairs) {
    // hashlib.blake2s(bytes(range(32)) + bytes([i]), key=b"yqv-blvrvwf-l4").hexdigest()
    EXPECT_EQ(hex_of(derive_member_seed(counting_seed(), 0)),
              "b2f42ac7f0bbdf57c9588210ec8d86fd90689185b9ce521408f877e5669ba381");
    EXPECT_EQ(hex_of(derive_member_seed(counting_seed(), 1)),
              "d38d6cc8b90da11c5ae6a5f62fe5d209878d1f418a4b7c961ba996878788e288");
    auto a = derive_replica_keypair(counting_seed(), 0);
    auto b = derive_replica_keypair(counting_seed(), 0);
    auto c = derive_replica_keypair(counting_seed(), 1);
    EXPECT_EQ(a.entity_id(), b.entity_id());
    EXPECT_EQ(a.origin_hash(), b.origin_hash());
    EXPECT_NE(a.entity_id(), c.entity_id());
    EXPECT_EQ(a.entity_id(), zere::EntityKeypair::from_seed(derive_member_seed(counting_seed(), 0)).entity_id());
}

size_t ring_points_of(const compute::balance::LoadBalancer& lb, const EntityId& id) {
    size_t n = 0;
    for (const auto& p : lb.snapshot()->ring) n += p.member == id;
    return n;
}

TEST(GroupMembersTable, EndpointsAndGuards) {
    GroupMembers t(LbStrategy::RoundRobin);
    auto id = [](uint8_t i) { return derive_replica_keypair(counting_seed(), i); };
    for (uint8_t i = 0; i < 3; ++i) t.insert(GroupMember{id(i).entity_id(), id(i).origin_hash(), 10u + i % 2, i, true});
    for (uint8_t i = 0; i < 3; ++i)
        EXPECT_EQ(ring_points_of(t.router(), id(i).entity_id()), compute::balance::LoadBalancer::kVirtualNodes);
    // adding an endpoint again leaves exactly V positions for it
    t.router().add_member(id(1).entity_id());
    t.router().set_origin(id(1).entity_id(), id(1).origin_hash());
    EXPECT_EQ(ring_points_of(t.router(), id(1).entity_id()), compute::balance::LoadBalancer::kVirtualNodes);
    EXPECT_EQ(t.router().snapshot()->ring.size(), 3 * compute::balance::LoadBalancer::kVirtualNodes);

    EXPECT_EQ(t.indices_on_node(10), (std::vector<uint8_t>{0, 2}));
    EXPECT_TRUE(t.indices_on_node(99).empty());
    // guards: an index at or above the count changes nothing
    t.mark_failed(3);
    t.replace_member(7, 50, id(9).entity_id());
    EXPECT_EQ(t.healthy_count(), 3u);
    t.mark_failed(1);
    EXPECT_FALSE(t.members()[1].healthy);
    EXPECT_FALSE(t.router().member(id(1).entity_id())->healthy.load());
    EXPECT_EQ(t.health(), (GroupHealth{GroupHealth::State::Degraded, 2, 3}));
    // routing avoids the failed member
    for (int i = 0; i < 20; ++i) {
        auto o = t.route({});
        ASSERT_TRUE(o);
        EXPECT_NE(*o, id(1).origin_hash());
    }
    // replace keeps the origin, moves the endpoint
    const auto fresh = id(42).entity_id();
    t.replace_member(1, 77, fresh);
    EXPECT_TRUE(t.members()[1].healthy);
    EXPECT_EQ(t.members()[1].node_id, 77u);
    EXPECT_EQ(t.members()[1].origin_hash, id(1).origin_hash());
    EXPECT_EQ(t.origin_of(fresh), id(1).origin_hash());
    EXPECT_FALSE(t.origin_of(id(1).entity_id()));
    EXPECT_EQ(ring_points_of(t.router(), id(1).entity_id()), 0u);
    EXPECT_EQ(ring_points_of(t.router(), fresh), compute::balance::LoadBalancer::kVirtualNodes);
    // pop takes the last one out with its endpoint
    auto last = t.pop_member();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->index, 2);
    EXPECT_FALSE(t.router().member(id(2).entity_id()));
    ASSERT_TRUE(t.pop_member());
    ASSERT_TRUE(t.pop_member());
    EXPECT_FALSE(t.pop_member());
    EXPECT_EQ(t.health().state, GroupHealth::State::Dead);
    EXPECT_FALSE(t.route({}));
}

zere::capability::TagSet tags_of(std::initializer_list<const char*> texts) {
    zere::capability::TagSet out;
    for (auto t : texts) out.insert(*zere::capability::Tag::parse(t));
    return out;
}

TEST(GroupPlacement, SpreadRulesAndTexts) {
    zere::capability::CapabilityFilter gpu;
    gpu.require_tags = {"hardware.gpu"};
    StaticPlacementView view(1, {{1, {}}, {2, tags_of({"hardware.gpu"})}, {3, tags_of({"hardware.gpu"})}});
    EXPECT_EQ(place_with_spread({}, view, {}), 1u);  // the local node first when it qualifies
    EXPECT_EQ(place_with_spread(gpu, view, {}), 2u);
    EXPECT_EQ(place_with_spread(gpu, view, {2}), 3u);
    EXPECT_EQ(place_with_spread({}, view, {1}), 2u);
    EXPECT_EQ(place_with_spread(gpu, view, {2, 3}).error(), "all candidate nodes are excluded by spread constraint");
    StaticPlacementView only(1, {{1, {}}, {2, {}}});
    EXPECT_EQ(place_with_spread(gpu, only, {}).error(), "no nodes match capability requirements");
    StaticPlacementView single(1, {{1, {}}});
    EXPECT_EQ(place_with_spread({}, single, {1}).error(), "all candidate nodes are excluded by spread constraint");
    StaticPlacementView no_index(1, {{1, {}}}, false);
    EXPECT_EQ(place_with_spread(gpu, no_index, {}).error(), "capability index unavailable");
    // a node's view through callables: its own set, then its index
    CallbackPlacementView node_view(
        9, [](const zere::capability::CapabilityFilter& f) { return f.is_empty(); },
        [](const zere::capability::CapabilityFilter&) {
        return std::optional<std::vector<uint64_t>>({5, 6});
        });
    EXPECT_EQ(place_with_spread({}, node_view, {}), 9u);
    EXPECT_EQ(place_with_spread(gpu, node_view, {5}), 6u);
    EXPECT_EQ(place_with_spread(gpu, CallbackPlacementView(9, {}, {}), {}).error(), "capability index unavailable");
}

TEST(GroupObserverSlot, RebindObservesTheNewOriginFirst) {
    auto obs = EventObserverRegistry::create();
    ObserverSlot slot;
    std::vector<uint64_t> seen;
    rebind_event_observer(slot, *obs, 1, [&](const CausalEvent& e) { seen.push_back(e.link.origin_hash); });
    obs->notify(1, event_from(1, 1));
    // during the rebind, the new origin is observed before the old subscription goes
    rebind_event_observer(slot, *obs, 2, [&](const CausalEvent& e) { seen.push_back(e.link.origin_hash); });
    EXPECT_EQ(obs->callback_count(1), 0u);
    EXPECT_EQ(obs->callback_count(2), 1u);
    obs->notify(1, event_from(1, 2));
    obs->notify(2, event_from(2, 1));
    EXPECT_EQ(seen, (std::vector<uint64_t>{1, 2}));
}

// A runtime with four nodes (local 1) and a counting factory.
struct GroupFixture : ::testing::Test {
    std::shared_ptr<DaemonRuntime> rt =
        DaemonRuntime::create({.local_node = 1, .migration_slot = {}, .spawn_task = {}});
    std::shared_ptr<std::atomic<int>> made = std::make_shared<std::atomic<int>>(0);
    void SetUp() override {
        rt->set_placement_view(std::make_shared<StaticPlacementView>(
            1, std::vector<StaticPlacementView::Node>{{1, {}}, {2, {}}, {3, {}}, {4, {}}}));
        ASSERT_TRUE(rt->register_factory("rec", [m = made] {
            ++*m;
            return std::make_unique<RecordingDaemon>("rec");
        }));
    }
    void TearDown() override { rt->shutdown(); }
};

TEST_F(GroupFixture, ReplicaGroupSpawnRouteScale) {
    EXPECT_EQ(ReplicaGroup::spawn(rt, "rec", 3, counting_seed(), LbStrategy::RoundRobin).error().to_string(),
              "group: not-ready");
    ASSERT_TRUE(rt->start());
    EXPECT_EQ(ReplicaGroup::spawn(rt, "nope", 3, counting_seed(), LbStrategy::RoundRobin).error().to_string(),
              "group: factory-not-found: nope");
    EXPECT_EQ(ReplicaGroup::spawn(rt, "rec", 0, counting_seed(), LbStrategy::RoundRobin).error().to_string(),
              "group: invalid-config: replica_count must be > 0");
    EXPECT_EQ(made->load(), 0);
    auto g = ReplicaGroup::spawn(rt, "rec", 3, counting_seed(), LbStrategy::RoundRobin);
    ASSERT_TRUE(g);
    auto& group = **g;
    EXPECT_EQ(made->load(), 4);  // one probe, one per replica
    auto members = group.replicas();
    ASSERT_EQ(members.size(), 3u);
    std::unordered_set<uint64_t> nodes;
    for (uint8_t i = 0; i < 3; ++i) {
        EXPECT_EQ(members[i].index, i);
        EXPECT_EQ(members[i].origin_hash, derive_replica_keypair(counting_seed(), i).origin_hash());
        EXPECT_TRUE(rt->registry()->contains(members[i].origin_hash));
        nodes.insert(members[i].node_id);
    }
    EXPECT_EQ(nodes.size(), 3u);  // spread
    EXPECT_EQ(group.group_id(), group_id_of(counting_seed()));
    EXPECT_EQ(group.describe(), fmt::format("ReplicaGroup(group_id={:#x}, replicas=3, healthy=3)", group.group_id()));

    // routing picks members, and delivering to the pick runs that replica
    std::unordered_set<uint64_t> picked;
    for (int i = 0; i < 6; ++i) {
        auto o = group.route_event();
        ASSERT_TRUE(o);
        picked.insert(*o);
        ASSERT_TRUE(rt->deliver(*o, event_from(5, static_cast<uint64_t>(i + 1))));
    }
    EXPECT_EQ(picked.size(), 3u);

    // the same seed again: the first origin is taken
    auto again = ReplicaGroup::spawn(rt, "rec", 2, counting_seed(), LbStrategy::RoundRobin);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(),
              fmt::format("group: registry-failed: daemon process failed: daemon {:#x} already registered",
                          members[0].origin_hash));

    made->store(0);
    ASSERT_TRUE(group.scale_to(3));
    EXPECT_EQ(made->load(), 0);
    ASSERT_TRUE(group.scale_to(1));
    EXPECT_EQ(made->load(), 0);
    EXPECT_FALSE(rt->registry()->contains(members[2].origin_hash));
    ASSERT_TRUE(group.scale_to(3));
    EXPECT_EQ(made->load(), 3);                                          // probe + 2
    EXPECT_EQ(group.replicas()[2].origin_hash, members[2].origin_hash);  // same identities again
    EXPECT_EQ(group.scale_to(0).error().to_string(), "group: invalid-config: replica_count must be > 0");
    // five nodes are needed for five replicas on distinct nodes: the fifth fails, and the fourth, made
    // by the same growth, is taken back with it
    const size_t before = rt->registry()->size();
    auto grow = group.scale_to(5);
    ASSERT_FALSE(grow);
    EXPECT_EQ(grow.error().to_string(),
              "group: placement-failed: all candidate nodes are excluded by spread constraint");
    EXPECT_EQ(group.replica_count(), 3);
    EXPECT_EQ(rt->registry()->size(), before);
}

TEST_F(GroupFixture, ReplicaGroupNodeFailureAndRecovery) {
    ASSERT_TRUE(rt->start());
    auto g = ReplicaGroup::spawn(rt, "rec", 3, counting_seed(), LbStrategy::RoundRobin);
    ASSERT_TRUE(g);
    auto& group = **g;
    auto before = group.replicas();
    const uint64_t failed = before[1].node_id;
    made->store(0);
    auto redone = group.on_node_failure(failed);
    ASSERT_TRUE(redone);
    EXPECT_EQ(*redone, (std::vector<uint8_t>{1}));
    EXPECT_EQ(made->load(), 2);  // probe + the replacement
    auto after = group.replicas();
    EXPECT_EQ(after[1].origin_hash, before[1].origin_hash);
    EXPECT_EQ(after[1].entity_id, before[1].entity_id);
    EXPECT_NE(after[1].node_id, failed);
    EXPECT_TRUE(after[1].healthy);
    // a node with no members: one probe, nothing re-created
    made->store(0);
    EXPECT_TRUE(group.on_node_failure(999)->empty());
    EXPECT_EQ(made->load(), 1);

    // no other node eligible: the members stay failed and routing avoids them
    rt->set_placement_view(std::make_shared<StaticPlacementView>(1, std::vector<StaticPlacementView::Node>{}));
    const uint64_t node0 = after[0].node_id;
    // the replacement went to the local node beside member 0 (only the failed node was excluded)
    const auto on_node0 = static_cast<uint8_t>(
        std::count_if(after.begin(), after.end(), [&](const GroupMember& m) { return m.node_id == node0; }));
    EXPECT_TRUE(group.on_node_failure(node0)->empty());
    EXPECT_FALSE(group.replicas()[0].healthy);
    EXPECT_EQ(group.health(), (GroupHealth{GroupHealth::State::Degraded, static_cast<uint8_t>(3 - on_node0), 3}));
    for (int i = 0; i < 10; ++i) EXPECT_NE(*group.route_event(), after[0].origin_hash);
    group.on_node_recovery(node0);  // its daemon is still registered
    EXPECT_TRUE(group.replicas()[0].healthy);
    for (const auto& m : group.replicas()) EXPECT_TRUE(group.on_node_failure(m.node_id)->empty());
    EXPECT_EQ(group.health().state, GroupHealth::State::Dead);
    EXPECT_EQ(group.route_event().error().to_string(), "group: no-healthy-member");
}

TEST_F(GroupFixture, ForkGroupLineage) {
    ASSERT_TRUE(rt->start());
    EXPECT_EQ(ForkGroup::fork(rt, "rec", 255, 7, 0, LbStrategy::RoundRobin).error().to_string(),
              "group: invalid-config: fork_count must be > 0");
    auto a = ForkGroup::fork(rt, "rec", 255, 7, 2, LbStrategy::RoundRobin);
    auto b = ForkGroup::fork(rt, "rec", 255, 7, 2, LbStrategy::RoundRobin);
    ASSERT_TRUE(a && b);
    EXPECT_EQ((*a)->describe(), "ForkGroup(parent=0xff, fork_seq=7, forks=2, healthy=2)");
    auto ra = (*a)->fork_records();
    auto rb = (*b)->fork_records();
    ASSERT_EQ(ra.size(), 2u);
    EXPECT_NE(ra[0].forked_origin, rb[0].forked_origin);  // fresh identities
    EXPECT_EQ(ra[0].marker_lineage, rb[0].marker_lineage);
    EXPECT_EQ(ra[0].marker_lineage, lineage_hash(255, 7));
    auto members = (*a)->members();
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(ra[i].original_origin, 255u);
        EXPECT_EQ(ra[i].fork_seq, 7u);
        EXPECT_EQ(ra[i].forked_origin, members[i].origin_hash);
        EXPECT_FALSE(ra[i].from_snapshot_seq);
        EXPECT_EQ(ra[i].identity_seed, (std::array<uint8_t, 32>{}));  // never handed out
    }
    EXPECT_TRUE((*a)->verify_lineage());
    // a fork's chain starts at the marker: its first link's parent covers {origin, 0, 0, lineage}
    auto out = rt->deliver(members[0].origin_hash, event_from(3, 1));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->at(0).link.sequence, 1u);
    EXPECT_EQ(out->at(0).link.parent_hash,
              next_parent_hash(CausalLink{members[0].origin_hash, 0, 0, lineage_hash(255, 7)}, {}));

    // node failure keeps the fork's identity; scaling keeps the lineage
    auto redone = (*a)->on_node_failure(members[1].node_id);
    ASSERT_TRUE(redone);
    EXPECT_EQ(*redone, (std::vector<uint8_t>{1}));
    EXPECT_EQ((*a)->members()[1].origin_hash, members[1].origin_hash);
    EXPECT_TRUE((*a)->verify_lineage());
    ASSERT_TRUE((*a)->scale_to(1));
    EXPECT_EQ((*a)->fork_records().size(), 1u);
    EXPECT_FALSE(rt->registry()->contains(members[1].origin_hash));
    EXPECT_TRUE((*a)->verify_lineage());

    // the check itself
    auto rec = ra[0];
    EXPECT_TRUE(lineage_holds(std::span<const ForkRecord>(&rec, 1)));
    std::vector<std::function<void(ForkRecord&)>> breaks = {
        [](ForkRecord& r) { r.marker_lineage ^= 1; },
        [](ForkRecord& r) { r.forked_origin = r.original_origin; },
        [](ForkRecord& r) { r.marker_origin ^= 1; },
        [](ForkRecord& r) { r.marker_reserved[8] = 1; },
    };
    for (auto& brk : breaks) {
        auto r = rec;
        brk(r);
        EXPECT_FALSE(lineage_holds(std::span<const ForkRecord>(&r, 1)));
    }
    auto first_half = rec;
    first_half.marker_reserved[0] = 1;  // only the second 8 bytes are checked
    EXPECT_TRUE(lineage_holds(std::span<const ForkRecord>(&first_half, 1)));
}

// A migration layer that only has liveness: it counts watches and lets the test report failures.
struct LivenessLink final : MigrationLink {
    std::mutex mu;
    std::map<uint64_t, int> watches;
    std::map<int, std::function<void(uint64_t)>> listeners;
    int next = 0;

    Result<std::vector<CausalEvent>, DaemonRuntimeError> deliver(uint64_t, const CausalEvent&) override {
        return std::unexpected(DaemonRuntimeError::not_ready());
    }
    Result<void, MigrationError> start(uint64_t, uint64_t, uint64_t, bool, bool) override { return {}; }
    std::optional<MigrationPhase> phase_of(uint64_t) const override { return std::nullopt; }
    Result<void, MigrationError> abort(uint64_t o, MigrationFailureReason) override {
        return std::unexpected(MigrationError::daemon_not_found(o));
    }
    std::shared_ptr<rt::NodeClock> clock() const override { return rt::system_node_clock(); }
    std::shared_ptr<void> subscribe_node_failures(std::function<void(uint64_t)> l) override {
        std::lock_guard lock(mu);
        const int id = ++next;
        listeners.emplace(id, std::move(l));
        return std::shared_ptr<void>(nullptr, [this, id](void*) {
            std::lock_guard lock(mu);
            listeners.erase(id);
        });
    }
    void watch_node(uint64_t n) override {
        std::lock_guard lock(mu);
        ++watches[n];
    }
    void unwatch_node(uint64_t n) override {
        std::lock_guard lock(mu);
        if (--watches[n] == 0) watches.erase(n);
    }
    // As the transport's watcher does: every listener hears of the failed node.
    void fail(uint64_t n) {
        std::vector<std::function<void(uint64_t)>> ls;
        {
            std::lock_guard lock(mu);
            for (auto& [id, l] : listeners) ls.push_back(l);
        }
        for (auto& l : ls) l(n);
    }
    std::set<uint64_t> watched() {
        std::lock_guard lock(mu);
        std::set<uint64_t> out;
        for (auto& [n, c] : watches) out.insert(n);
        return out;
    }
    size_t listener_count() {
        std::lock_guard lock(mu);
        return listeners.size();
    }
    int count(uint64_t n) {
        std::lock_guard lock(mu);
        auto it = watches.find(n);
        return it == watches.end() ? 0 : it->second;
    }
};

std::set<uint64_t> remote_nodes(const std::vector<GroupMember>& members) {
    std::set<uint64_t> out;
    for (const auto& m : members)
        if (m.node_id != 1) out.insert(m.node_id);
    return out;
}

// On a runtime with node liveness, each kind of group watches the remote nodes of its members and is
// told of their failure without anyone calling on_node_failure; a failure of another node costs it
// nothing (no factory call), and a dropped group watches nothing.
TEST_F(GroupFixture, GroupsFollowTheLivenessOfTheirMembersNodes) {
    auto link = std::make_shared<LivenessLink>();
    rt->set_migration_link(link);
    ASSERT_TRUE(rt->start());
    GroupSeed standby_seed = counting_seed();
    standby_seed[0] = 0x77;
    {
        auto r = ReplicaGroup::spawn(rt, "rec", 3, counting_seed(), LbStrategy::RoundRobin);
        auto f = ForkGroup::fork(rt, "rec", 255, 7, 2, LbStrategy::RoundRobin);
        // the standby's members go to remote nodes only (2 active, 3 standby), and so do re-created ones
        rt->set_placement_view(std::make_shared<StaticPlacementView>(
            1, std::vector<StaticPlacementView::Node>{{2, {}}, {3, {}}, {4, {}}}));
        auto s = StandbyGroup::spawn(rt, "rec", 2, standby_seed);
        ASSERT_TRUE(r && f && s);
        EXPECT_EQ(link->listener_count(), 3u);
        auto all_nodes = [&] {
            std::set<uint64_t> all;
            for (const auto& m : {(*r)->replicas(), (*f)->members(), (*s)->members()})
                for (uint64_t n : remote_nodes(m)) all.insert(n);
            return all;
        };
        EXPECT_EQ(all_nodes(), (std::set<uint64_t>{2, 3}));
        EXPECT_EQ(link->watched(), all_nodes());  // the local node 1 is never watched

        // node 2 fails: every group's member there is re-created elsewhere with its identity, the
        // standby group promotes its standby, and the watches follow the members
        const auto replicas = (*r)->replicas();
        const uint64_t active = (*s)->active_origin();
        ASSERT_EQ((*s)->members()[(*s)->active_index()].node_id, 2u);
        link->fail(2);
        EXPECT_NE((*s)->active_origin(), active);
        EXPECT_EQ((*s)->members()[(*s)->active_index()].node_id, 3u);
        const auto after = (*r)->replicas();
        for (size_t i = 0; i < after.size(); ++i) {
            EXPECT_EQ(after[i].origin_hash, replicas[i].origin_hash);
            EXPECT_TRUE(after[i].healthy);
        }
        for (const auto& m : {(*r)->replicas(), (*f)->members(), (*s)->members()})
            for (const auto& x : m) EXPECT_NE(x.node_id, 2u);
        EXPECT_EQ(link->watched(), all_nodes());

        // a node none of them uses: no factory call, nothing changes
        made->store(0);
        link->fail(99);
        EXPECT_EQ(made->load(), 0);

        // every group watches node 3 once; shrinking the replica and fork groups to their members on the
        // local node leaves the standby group's watch alone
        EXPECT_EQ(link->count(3), 3);
        ASSERT_TRUE((*r)->scale_to(1));
        ASSERT_TRUE((*f)->scale_to(1));
        EXPECT_EQ(link->watched(), all_nodes());
        EXPECT_EQ(link->count(3), 1);
    }
    EXPECT_TRUE(link->watched().empty());
    EXPECT_EQ(link->listener_count(), 0u);
}

std::string state_of(DaemonRuntime& rt, uint64_t origin) {
    auto s = rt.registry()->with_host(origin, [](DaemonHost& h) { return *h.daemon().snapshot(); });
    return s ? std::string(s->as_string_view()) : std::string("<none>");
}

TEST_F(GroupFixture, StandbyGroupSyncFailoverAndReplay) {
    // the local node (1) is not offered: members go to nodes 2, 3 and 4
    rt->set_placement_view(
        std::make_shared<StaticPlacementView>(1, std::vector<StaticPlacementView::Node>{{2, {}}, {3, {}}, {4, {}}}));
    ASSERT_TRUE(rt->start());
    EXPECT_EQ(StandbyGroup::spawn(rt, "rec", 1, counting_seed()).error().to_string(),
              "group: invalid-config: standby group requires at least 2 members");
    made->store(0);
    auto g = StandbyGroup::spawn(rt, "rec", 3, counting_seed());
    ASSERT_TRUE(g);
    auto& group = **g;
    EXPECT_EQ(made->load(), 4);
    auto members = group.members();
    EXPECT_EQ(members[0].node_id, 2u);
    EXPECT_EQ(members[1].node_id, 3u);
    EXPECT_EQ(members[2].node_id, 4u);
    EXPECT_EQ(group.member_role(0), StandbyMember::Role::Active);
    EXPECT_EQ(group.member_role(2), StandbyMember::Role::Standby);
    EXPECT_FALSE(group.member_role(3));
    EXPECT_EQ(group.standby_count(), 2);

    std::string expected;
    auto deliver = [&](uint64_t producer, uint64_t seq) {
        auto payload = fmt::format("{}:{};", producer, seq);
        expected += payload;
        auto r = rt->deliver(group.active_origin(), event_from(producer, seq, payload));
        ASSERT_TRUE(r) << r.error().to_string();
    };
    for (uint64_t i = 1; i <= 10; ++i) deliver(70, i);
    EXPECT_EQ(group.buffered_event_count(), 10u);
    auto synced = group.sync_standbys();
    ASSERT_TRUE(synced);
    EXPECT_EQ(*synced, 10u);  // the active chain's sequence
    EXPECT_EQ(group.buffered_event_count(), 0u);
    EXPECT_EQ(group.synced_through(1), 10u);
    EXPECT_EQ(state_of(*rt, members[1].origin_hash), expected);
    // a standby's own snapshot stays valid after taking over the active's chain position
    auto standby_snap = rt->registry()->snapshot(members[1].origin_hash);
    ASSERT_TRUE(standby_snap && *standby_snap);
    EXPECT_TRUE(StateSnapshot::from_bytes((*standby_snap)->to_bytes()));
    EXPECT_EQ((*standby_snap)->through_seq, 10u);

    // 1,000 more, from a producer whose sequence numbers start again at 1
    for (uint64_t i = 1; i <= 1000; ++i) deliver(71, i);
    EXPECT_EQ(group.buffered_event_count(), 1000u);
    auto promoted = group.on_node_failure(2);  // the active member's node
    ASSERT_TRUE(promoted);
    ASSERT_TRUE(*promoted);
    EXPECT_EQ(**promoted, members[2].origin_hash);  // both synced equally: the later index
    EXPECT_EQ(group.active_index(), 2);
    EXPECT_EQ(group.active_origin(), **promoted);
    // the tail stays buffered until the next sync: the other standby still lacks it
    EXPECT_EQ(group.buffered_event_count(), 1000u);
    // the new active holds every event: the sync plus the replay, once each, in order
    EXPECT_EQ(state_of(*rt, **promoted), expected);
    EXPECT_EQ(group.synced_through(2), 1010u);
    // the failed member was re-created on the one node left, with its identity
    auto after = group.members();
    EXPECT_EQ(after[0].origin_hash, members[0].origin_hash);
    EXPECT_TRUE(after[0].healthy);
    EXPECT_EQ(after[0].node_id, 3u);  // 2 is the failed node, 4 runs the new active
    EXPECT_EQ(group.synced_through(0), 0u);
    // deliveries to the new active origin succeed and are observed
    deliver(72, 1);
    EXPECT_EQ(group.buffered_event_count(), 1001u);
    EXPECT_EQ(state_of(*rt, **promoted), expected);
    EXPECT_EQ(group.describe(),
              fmt::format("StandbyGroup(group_id={:#x}, active_index=2, members=3, buffered=1001)", group.group_id()));
}

TEST_F(GroupFixture, StandbyGroupSurvivesASecondFailoverWithoutASync) {
    rt->set_placement_view(std::make_shared<StaticPlacementView>(
        1, std::vector<StaticPlacementView::Node>{{2, {}}, {3, {}}, {4, {}}, {5, {}}}));
    ASSERT_TRUE(rt->start());
    auto g = StandbyGroup::spawn(rt, "rec", 3, counting_seed());
    ASSERT_TRUE(g);
    auto& group = **g;
    std::string expected;
    auto deliver = [&](int i) {
        auto payload = fmt::format("{};", i);
        expected += payload;
        ASSERT_TRUE(rt->deliver(group.active_origin(), event_from(9, static_cast<uint64_t>(i), payload)));
    };
    deliver(1);
    deliver(2);
    ASSERT_TRUE(group.sync_standbys());
    for (int i = 3; i <= 4; ++i) deliver(i);
    // first failover: the promoted member replays 3 and 4
    auto first = group.on_node_failure(group.members()[group.active_index()].node_id);
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(state_of(*rt, **first), expected);
    for (int i = 5; i <= 6; ++i) deliver(i);
    // second failover, still no sync: the next member needs 3 to 6, not just 5 and 6
    const uint8_t before = group.active_index();
    auto second = group.on_node_failure(group.members()[before].node_id);
    ASSERT_TRUE(second && *second);
    EXPECT_NE(group.active_index(), before);
    EXPECT_EQ(state_of(*rt, **second), expected);
    // and a member stepping down on an explicit promotion is not replayed to twice later
    deliver(7);
    ASSERT_TRUE(group.sync_standbys());
    deliver(8);
    auto third = group.promote();
    ASSERT_TRUE(third);
    deliver(9);
    auto fourth = group.promote();
    ASSERT_TRUE(fourth);
    EXPECT_EQ(state_of(*rt, *fourth), expected);
}

TEST_F(GroupFixture, StandbyGroupBufferIsBounded) {
    rt->set_placement_view(
        std::make_shared<StaticPlacementView>(1, std::vector<StaticPlacementView::Node>{{2, {}}, {3, {}}, {4, {}}}));
    ASSERT_TRUE(rt->start());
    auto g = StandbyGroup::spawn(rt, "rec", 3, counting_seed());
    ASSERT_TRUE(g);
    auto& group = **g;
    const auto members = group.members();
    std::string expected;
    uint64_t seq = 0;
    auto deliver = [&] {
        expected += "x";
        ASSERT_TRUE(rt->deliver(group.active_origin(), event_from(4, ++seq, "x")));
    };
    // reaching the bound forces a sync: the standbys hold everything and the buffer starts again
    for (size_t i = 0; i < StandbyGroup::kMaxBufferedEvents; ++i) deliver();
    EXPECT_EQ(group.buffered_event_count(), 0u);
    EXPECT_EQ(state_of(*rt, members[1].origin_hash), expected);
    EXPECT_EQ(group.synced_through(2), seq);

    // a standby that cannot be synced: the tail is kept up to four times the bound, then promotion is
    // refused rather than losing acknowledged events
    ASSERT_TRUE(rt->registry()->unregister(members[1].origin_hash));
    for (size_t i = 0; i < 4 * StandbyGroup::kMaxBufferedEvents; ++i) deliver();
    EXPECT_EQ(group.buffered_event_count(), 4 * StandbyGroup::kMaxBufferedEvents);
    deliver();
    EXPECT_EQ(group.buffered_event_count(), 4 * StandbyGroup::kMaxBufferedEvents);
    auto refused = group.promote();
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().to_string().find("standby buffer overflowed: 1 delivered events"), std::string::npos)
        << refused.error().to_string();
    EXPECT_FALSE(group.on_node_failure(members[0].node_id));
}

TEST_F(GroupFixture, StandbyGroupPromotionChoiceAndFailures) {
    ASSERT_TRUE(rt->start());
    auto g = StandbyGroup::spawn(rt, "rec", 3, counting_seed());
    ASSERT_TRUE(g);
    auto& group = **g;
    auto members = group.members();
    // never synced: the greatest synced_through among all, the later index on a tie
    auto p = group.promote();
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, members[2].origin_hash);
    EXPECT_EQ(group.member_role(0), StandbyMember::Role::Standby);
    EXPECT_FALSE(group.members()[0].healthy);  // the old active is marked failed
    EXPECT_EQ(group.health().state, GroupHealth::State::Degraded);
    group.on_node_recovery(members[0].node_id);
    EXPECT_EQ(group.health().state, GroupHealth::State::Healthy);
    // both standbys synced equally: the later index
    ASSERT_TRUE(rt->deliver(group.active_origin(), event_from(5, 1, "x")));
    ASSERT_TRUE(group.sync_standbys());
    EXPECT_EQ(*group.promote(), members[1].origin_hash);
    // member 2 (the active one at the sync) has the same synced_through but was never synced itself:
    // member 0 wins although its index is lower
    group.on_node_recovery(members[2].node_id);
    EXPECT_EQ(group.synced_through(2), group.synced_through(0));
    EXPECT_EQ(*group.promote(), members[0].origin_hash);
    // nobody healthy to promote
    rt->set_placement_view(std::make_shared<StaticPlacementView>(1, std::vector<StaticPlacementView::Node>{}));
    EXPECT_EQ(*group.on_node_failure(members[1].node_id), std::optional<uint64_t>());
    EXPECT_EQ(*group.on_node_failure(members[2].node_id), std::optional<uint64_t>());
    EXPECT_EQ(group.on_node_failure(members[0].node_id).error().to_string(), "group: no-healthy-member");
    EXPECT_EQ(group.promote().error().to_string(), "group: no-healthy-member");

    // a stateless active daemon cannot be synced
    ASSERT_TRUE(rt->register_factory("stateless", [] { return std::make_unique<RecordingDaemon>("s", 1, false); }));
    rt->set_placement_view(nullptr);
    GroupSeed other = counting_seed();
    other[0] = 0xEE;
    auto s = StandbyGroup::spawn(rt, "stateless", 2, other);
    ASSERT_FALSE(s);  // the default view offers the local node only: the second member has nowhere to go
    EXPECT_EQ(s.error().to_string(), "group: placement-failed: all candidate nodes are excluded by spread constraint");
    rt->set_placement_view(
        std::make_shared<StaticPlacementView>(1, std::vector<StaticPlacementView::Node>{{1, {}}, {2, {}}}));
    other[0] = 0xEF;
    s = StandbyGroup::spawn(rt, "stateless", 2, other);
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)->sync_standbys().error().to_string(), "group: registry-failed: active daemon is stateless");
    // a vanished active daemon
    ASSERT_TRUE(rt->registry()->unregister((*s)->active_origin()));
    EXPECT_EQ((*s)->sync_standbys().error().to_string(),
              fmt::format("group: registry-failed: daemon not found: {:#x}", (*s)->active_origin()));
}

}  // namespace
}  // namespace qel::compute::groups
