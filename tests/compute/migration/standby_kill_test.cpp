// A standby group of three members spawned on node A and placed on B, C and D, each a node in a process
// of its own (tests/helpers/migration_source); heartbeat 100 ms, session time-out 500 ms. B, which
// holds the active member, is killed with SIGKILL: A's node liveness reports the failure to the group
// by itself (the group watches its members' nodes), the group promotes a standby within a second, and
// that standby holds every event (its sync plus the replay of what came after).
#include <gtest/gtest.h>

#include <chrono>

#include "compute/groups/standby.hpp"
#include "compute/migration/helper_process.hpp"
#include "compute/migration/runtime_link.hpp"

namespace qel::compute::migration {
namespace {

using Clock = std::chrono::steady_clock;
using zere::node::test::eventually;

constexpr uint8_t kStandbyLocalSeed = 0xA0;
constexpr size_t kStandbyIds = 2048;

TEST(StandbyGroupKill, AStandbyTakesOverWithinASecondHoldingEveryEvent) {
    const auto beat = zere::node::Duration::from_millis(100);
    const auto timeout = zere::node::Duration::from_millis(500);
    std::array<std::unique_ptr<test::SourceProcess>, 3> peers;
    for (size_t i = 0; i < peers.size(); ++i) {
        peers[i] = std::make_unique<test::SourceProcess>(static_cast<uint8_t>(0xA1 + i));
        ASSERT_TRUE(peers[i]->ok());
    }
    auto rt = zere::node::test::make_runtime(4);
    std::array<uint8_t, 32> seed{};
    seed.fill(kStandbyLocalSeed);
    auto node = zere::node::test::make_steady_node(zere::EntityKeypair::from_seed(seed), rt->handle(),
                                                   rt::system_node_clock(), [&](zere::node::ZereNodeConfig& c) {
                                                       c.heartbeat_interval = beat;
                                                       c.session_timeout = timeout;
                                                   });
    ASSERT_TRUE(node);
    auto runtime = DaemonRuntime::create({node->node_id(), node->dispatch()->migration_handler_slot, {}});
    ASSERT_TRUE(runtime->register_factory("bitmap", [] { return std::make_unique<test::BitmapDaemon>(kStandbyIds); }));
    (void)RuntimeMigration::attach(node, runtime, OrchestratorPolicy::any());  // the runtime keeps it
    ASSERT_TRUE(runtime->start());
    for (auto& p : peers) ASSERT_TRUE(p->pair_with(*rt, node, kStandbyLocalSeed));
    zere::node::start_arc(node);
    for (auto& p : peers) ASSERT_EQ(p->ask("START"), "STARTED");

    runtime->set_placement_view(std::make_shared<groups::StaticPlacementView>(
        node->node_id(), std::vector<groups::StaticPlacementView::Node>{
                             {peers[0]->node_id(), {}}, {peers[1]->node_id(), {}}, {peers[2]->node_id(), {}}}));
    groups::GroupSeed group_seed{};
    group_seed.fill(0x3D);
    auto group = groups::StandbyGroup::spawn(runtime, "bitmap", 3, group_seed);
    ASSERT_TRUE(group) << (group ? std::string() : group.error().to_string());
    auto members = (*group)->members();
    ASSERT_EQ(members.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(members[i].node_id, peers[i]->node_id()) << i;
    const uint64_t first_active = (*group)->active_origin();

    uint32_t next = 0;
    auto deliver = [&](uint64_t origin, uint32_t n) {
        for (uint32_t i = 0; i < n; ++i, ++next) {
            auto r = runtime->deliver(origin, test::numbered(0, next + 1, next));
            if (!r) return ::testing::AssertionFailure() << "event " << next << ": " << r.error().to_string();
        }
        return ::testing::AssertionSuccess();
    };
    ASSERT_TRUE(deliver(first_active, 100));
    ASSERT_TRUE((*group)->sync_standbys());
    ASSERT_TRUE(deliver(first_active, 1000));

    // Nothing tells the group of the kill but the node's own liveness, through the group's watch.
    const auto killed = Clock::now();
    peers[0]->kill();
    ASSERT_TRUE(eventually([&] { return (*group)->active_origin() != first_active; }));
    const auto took = Clock::now() - killed;
    EXPECT_LT(took, std::chrono::seconds(1)) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();

    const uint64_t active = (*group)->active_origin();
    ASSERT_NE(active, first_active);
    EXPECT_NE((*group)->members()[(*group)->active_index()].node_id, peers[0]->node_id());
    auto s = test::bitmap_state(*runtime->registry(), active);
    ASSERT_FALSE(s.empty());
    for (uint32_t id = 0; id < next; ++id) ASSERT_TRUE(test::BitmapDaemon::has(s, id)) << id;
    EXPECT_EQ(test::bitmap_counter(s, kStandbyIds, 0), 0u);  // nothing applied twice
    EXPECT_EQ(test::bitmap_counter(s, kStandbyIds, 4), 0u);  // and in the producer's order
    ASSERT_TRUE(deliver(active, 10));

    group->reset();
    runtime->shutdown();
    (void)rt::block_on(rt->handle(), zere::node::shutdown(*node));
}

}  // namespace
}  // namespace qel::compute::migration
