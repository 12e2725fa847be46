// Where a channel's placement leaves a node: ColocationStrict channels are unplaced (a local log:
// appends accepted, nothing sent or taken in, runtime Idle, no acknowledgements to wait for); Pinned
// ones are joined by the nodes on their list, Standard ones by the nodes it chose (standard_test.cpp
// has the choice among connected nodes). Real nodes on 127.0.0.1.
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "redex/disk/segment.hpp"
#include "redex/file_support.hpp"
#include "redex/manager.hpp"
#include "redex/replication/acks.hpp"
#include "redex/replication/engine.hpp"
#include "support/wait.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/lifecycle/lifecycle_support.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"

namespace qel::redex::replication {
namespace {

constexpr uint64_t kAbsentNode = 0x1234;  // a node id no node here has

std::shared_ptr<zere::node::ZereNode> make_node(rt::Runtime& runtime, uint8_t seed_byte) {
    std::array<uint8_t, 32> seed{};
    seed.fill(seed_byte);
    auto made = zere::node::ZereNode::create(zere::EntityKeypair::from_seed(seed), zere::node::test::loopback_config(),
                                             runtime.handle());
    return made ? *made : nullptr;
}

ReplicationConfig replication(PlacementStrategy::Kind kind, std::vector<uint64_t> pinned = {},
                              std::optional<uint64_t> leader_pinned = {}, uint8_t factor = 3) {
    ReplicationConfig rc;
    rc.factor = factor;
    rc.placement.kind = kind;
    rc.placement.pinned = std::move(pinned);
    rc.leader_pinned = leader_pinned;
    rc.heartbeat_ms = 100;
    return rc;
}

std::shared_ptr<ReplicationRuntime> runtime_named(const Redex& redex, const std::string& name) {
    auto h = redex.replication_wiring()->runtimes->get(replication_channel_id(name));
    return h ? runtime_of(**h) : nullptr;
}

class ReplicationPlacementTest : public ::testing::Test {
protected:
    void SetUp() override { install_replication_engine(); }
    void TearDown() override {
        for (auto& f : files_) (void)f->close();
        for (auto& n : nodes_)
            if (n) (void)rt::block_on(rt_->handle(), zere::node::shutdown(*n));
    }

    std::shared_ptr<zere::node::ZereNode> started_node(uint8_t seed_byte) {
        auto n = make_node(*rt_, seed_byte);
        if (n) nodes_.push_back(n);
        return n;
    }
    std::shared_ptr<RedexFile> open(Redex& redex, const std::string& name, ReplicationConfig rc, bool persistent) {
        RedexFileConfig cfg;
        cfg.persistent = persistent;
        cfg.replication = std::move(rc);
        auto f = redex.open_file(*zere::channel::ChannelName::make(name), cfg);
        EXPECT_TRUE(f) << f.error().to_string();
        if (!f) return nullptr;
        files_.push_back(*f);
        return *f;
    }

    std::shared_ptr<rt::Runtime> rt_ = zere::node::test::make_runtime(4);
    std::vector<std::shared_ptr<zere::node::ZereNode>> nodes_;
    std::vector<std::shared_ptr<RedexFile>> files_;
};

// One node, one channel per placement: the status the manager reports, the member list the runtime
// got, the role it settles in after more than 3 heartbeat intervals, and whether a plain append is
// accepted there.
TEST_F(ReplicationPlacementTest, PlacementDecidesStatusMembersRoleAndAppends) {
    auto node = started_node(0xB1);
    ASSERT_TRUE(node);
    zere::node::start_arc(node);
    const uint64_t self = node->node_id();
    auto redex = Redex::create({rt_->handle(), nullptr});
    redex->enable_replication(node);

    using K = PlacementStrategy::Kind;
    enum class Role { Idle, NotLeader, Leader };
    struct Case {
        const char* name;
        ReplicationConfig config;
        ReplicationPlacement placement;
        std::vector<uint64_t> members;
        Role role;
        std::optional<bool> appends;  // none: not asserted
        std::string refusal = {};     // what a refused append says
    };
    // The absent member is no node this one holds a session with: the error says so, and why none is
    // opened over the mesh's routes.
    const std::string no_leader = fmt::format(
        "channel error: replication: no leader of 'place/pinned-pair' elected within 1000 ms: no session with "
        "member {:#x} (no signed announcement of it names its key)",
        kAbsentNode);
    const std::vector<Case> cases = {
        // Standard with one copy and no peer: this node alone.
        {"place/standard",
         replication(K::Standard, {}, {}, 1),
         ReplicationPlacement::Member,
         {self},
         Role::Leader,
         true},
        {"place/colocation", replication(K::ColocationStrict), ReplicationPlacement::Unplaced, {}, Role::Idle, true},
        // leader_pinned means nothing without a Pinned list.
        {"place/standard-leader",
         replication(K::Standard, {}, self, 1),
         ReplicationPlacement::Member,
         {self},
         Role::Leader,
         true},
        {"place/pinned-alone",
         replication(K::Pinned, {self}),
         ReplicationPlacement::Member,
         {self},
         Role::Leader,
         true},
        // A majority of two needs the absent node too: never Leader, so one writer elsewhere is kept.
        {"place/pinned-pair",
         replication(K::Pinned, {kAbsentNode, self}),
         ReplicationPlacement::Member,
         {kAbsentNode, self},
         Role::NotLeader,
         false,
         no_leader},
        {"place/pinned-outside",
         replication(K::Pinned, {kAbsentNode}),
         ReplicationPlacement::Outside,
         {kAbsentNode},
         Role::Idle,
         std::nullopt},
    };
    std::vector<std::shared_ptr<RedexFile>> files;
    for (const auto& c : cases) {
        files.push_back(open(*redex, c.name, c.config, false));
        ASSERT_TRUE(files.back()) << c.name;
    }
    // The pinned pair has no majority without the absent node: it must not lead within a window of
    // several election rounds (a leader there would show up within it).
    EXPECT_TRUE(qel::test::nothing_within(std::chrono::milliseconds(450), [&] {
        for (const auto& c : cases) {
            if (c.role != Role::NotLeader) continue;
            auto runtime = runtime_named(*redex, c.name);
            if (runtime && runtime->role() == ReplicationRole::Leader) return true;
        }
        return false;
    }));
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(redex->replication_placement(*zere::channel::ChannelName::make(c.name)), c.placement);
        auto runtime = runtime_named(*redex, c.name);
        ASSERT_TRUE(runtime);
        EXPECT_EQ(runtime->parts().members, c.members);
        switch (c.role) {
            case Role::Idle: EXPECT_EQ(runtime->role(), ReplicationRole::Idle); break;
            case Role::NotLeader:
                EXPECT_NE(runtime->role(), ReplicationRole::Leader);
                EXPECT_NE(runtime->role(), ReplicationRole::Idle);
                break;
            case Role::Leader:
                EXPECT_TRUE(test::eventually([&] { return runtime->role() == ReplicationRole::Leader; }));
                break;
        }
        if (c.appends) {
            auto appended = files[i]->append(test::bytes_of("entry"));
            EXPECT_EQ(bool(appended), *c.appends) << (appended ? "" : appended.error().to_string());
            if (!appended) {
                EXPECT_EQ(appended.error().to_string(), c.refusal);
            }
        }
    }
    EXPECT_EQ(to_string(ReplicationPlacement::Unplaced), std::string_view("unplaced"));
    EXPECT_FALSE(redex->replication_placement(*zere::channel::ChannelName::make("place/never-opened")));
}

// Two paired nodes open the same unplaced channels: each keeps its own local log (nothing crosses,
// nothing is even sent), acknowledged appends are refused at once without appending, and a persistent
// unplaced log survives a reopen without any election state on disk.
TEST_F(ReplicationPlacementTest, UnplacedChannelsStayLocalLogsOnEveryNode) {
    auto a = started_node(0xC1);
    auto b = started_node(0xC2);
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(zere::node::test::pair_nodes(*rt_, *a, *b));
    zere::node::start_arc(a);
    zere::node::start_arc(b);
    test::ScratchDir dirs[2];
    std::shared_ptr<Redex> managers[2] = {Redex::with_persistent_dir(dirs[0].path(), {rt_->handle(), nullptr}),
                                          Redex::with_persistent_dir(dirs[1].path(), {rt_->handle(), nullptr})};
    managers[0]->enable_replication(a);
    managers[1]->enable_replication(b);

    const struct {
        const char* name;
        PlacementStrategy::Kind kind;
        bool persistent;
    } channels[] = {{"local/colocation-disk", PlacementStrategy::Kind::ColocationStrict, true},
                    {"local/colocation", PlacementStrategy::Kind::ColocationStrict, false}};
    std::filesystem::path standard_dir;
    for (const auto& ch : channels) {
        SCOPED_TRACE(ch.name);
        std::shared_ptr<RedexFile> files[2];
        for (int i = 0; i < 2; ++i) {
            files[i] = open(*managers[i], ch.name, replication(ch.kind), ch.persistent);
            ASSERT_TRUE(files[i]);
        }
        if (ch.persistent) standard_dir = files[0]->disk_segment()->channel_dir();
        // Node a writes three entries, node b five: both are accepted, neither reaches the other.
        for (int k = 0; k < 3; ++k) ASSERT_TRUE(files[0]->append(test::bytes_of("from a")));
        for (int k = 0; k < 5; ++k) ASSERT_TRUE(files[1]->append(test::bytes_of("from b")));
        // Neither reaches the other within a window several rounds of replication long.
        EXPECT_TRUE(qel::test::nothing_within(
            std::chrono::milliseconds(500), [&] { return files[0]->next_seq() != 3u || files[1]->next_seq() != 5u; }));
        EXPECT_EQ(files[0]->next_seq(), 3u);
        EXPECT_EQ(files[1]->next_seq(), 5u);
        for (int i = 0; i < 2; ++i) {
            const auto own = test::bytes_of(i == 0 ? "from a" : "from b");
            for (const auto& e : files[i]->read_range(0, files[i]->next_seq()))
                EXPECT_TRUE(std::ranges::equal(e.payload, own));
            auto runtime = runtime_named(*managers[i], ch.name);
            ASSERT_TRUE(runtime);
            EXPECT_EQ(runtime->role(), ReplicationRole::Idle);
            EXPECT_EQ(managers[i]->replication_placement(*zere::channel::ChannelName::make(ch.name)),
                      ReplicationPlacement::Unplaced);
        }
        // Acknowledged appends: 0 acks is a plain local append, any more is refused before appending.
        auto runtime = runtime_named(*managers[0], ch.name);
        auto run = [&](auto task) { return rt::block_on(rt_->handle(), std::move(task)); };
        const auto payload = Bytes::copy_from(std::string_view("x"));
        const std::vector<Bytes> batch{payload};
        auto local = run(append_acked(runtime, payload, 0, 1000));
        ASSERT_TRUE(local && *local);
        EXPECT_EQ(**local, 3u);
        const std::string refusal =
            fmt::format("channel error: replication: '{}' is unplaced; no member can acknowledge its entries", ch.name);
        for (size_t acks : {size_t{1}, size_t{2}}) {
            auto refused = run(append_acked(runtime, payload, acks, 2000));
            ASSERT_TRUE(refused && !*refused);
            EXPECT_EQ(refused->error().to_string(), refusal);
            auto refused_batch = run(append_batch_acked(runtime, std::span<const Bytes>(batch), acks, 2000));
            ASSERT_TRUE(refused_batch && !*refused_batch);
            EXPECT_EQ(refused_batch->error().to_string(), refusal);
            auto waited = run(wait_acknowledged(runtime, 0, acks, 2000));
            ASSERT_TRUE(waited && !*waited);
            EXPECT_EQ(waited->error().to_string(), refusal);
        }
        EXPECT_EQ(files[0]->next_seq(), 4u);
    }
    // Nothing was sent for unplaced channels, so neither router took in a replication event.
    EXPECT_EQ(managers[0]->replication_wiring()->router->counters().received.load(), 0u);
    EXPECT_EQ(managers[1]->replication_wiring()->router->counters().received.load(), 0u);

    // The persistent unplaced log comes back whole in a fresh manager, with no election state kept.
    auto name = *zere::channel::ChannelName::make("local/colocation-disk");
    for (auto& f : files_) (void)f->close();
    files_.clear();
    auto again = Redex::with_persistent_dir(dirs[0].path(), {rt_->handle(), nullptr});
    again->enable_replication(a);
    auto reopened = open(*again, "local/colocation-disk", replication(PlacementStrategy::Kind::ColocationStrict), true);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->next_seq(), 4u);
    EXPECT_EQ(again->replication_placement(name), ReplicationPlacement::Unplaced);
    EXPECT_FALSE(std::filesystem::exists(standard_dir / "epochs"));
    EXPECT_TRUE(reopened->append(test::bytes_of("after reopen")));
}

}  // namespace
}  // namespace qel::redex::replication
