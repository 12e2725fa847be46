// Standard placement among connected nodes: the members are the `factor` smallest node ids among the
// opening node and its connected peers, the channel replicates between them, and where that cannot
// be (too few members, the opening node not chosen, a member that never answers) the open or the
// first append says what is missing instead of keeping a local log. Real nodes on 127.0.0.1.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <fmt/format.h>

#include "redex/disk/layout.hpp"
#include "redex/file_support.hpp"
#include "redex/manager.hpp"
#include "redex/replication/engine.hpp"
#include "redex/replication/members.hpp"
#include "redex/replication/runtime.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/lifecycle/lifecycle_support.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"

namespace qel::redex::replication {
namespace {

RedexFileConfig replicated(uint8_t factor) {
    RedexFileConfig cfg;
    ReplicationConfig rc;  // placement Standard, as by default
    rc.factor = factor;
    rc.heartbeat_ms = 100;
    cfg.replication = rc;
    return cfg;
}

const zere::channel::ChannelName& app_log() {
    static const auto name = *zere::channel::ChannelName::make("app/log");
    return name;
}

class StandardPlacementTest : public ::testing::Test {
protected:
    void SetUp() override { install_replication_engine(); }
    void TearDown() override {
        for (auto& f : files_) (void)f->close();
        for (auto& n : nodes_)
            if (n) (void)rt::block_on(rt_->handle(), zere::node::shutdown(*n));
    }

    std::shared_ptr<zere::node::ZereNode> node(uint8_t seed_byte) {
        std::array<uint8_t, 32> seed{};
        seed.fill(seed_byte);
        auto made = zere::node::ZereNode::create(zere::EntityKeypair::from_seed(seed),
                                                 zere::node::test::loopback_config(), rt_->handle());
        if (!made) return nullptr;
        nodes_.push_back(*made);
        return *made;
    }
    // Two connected, started nodes, the smaller node id first.
    std::pair<std::shared_ptr<zere::node::ZereNode>, std::shared_ptr<zere::node::ZereNode>> pair(uint8_t seed) {
        auto a = node(seed);
        auto b = node(seed + 1);
        EXPECT_TRUE(a && b);
        if (!a || !b) return {};
        EXPECT_TRUE(zere::node::test::pair_nodes(*rt_, *a, *b));
        zere::node::start_arc(a);
        zere::node::start_arc(b);
        if (a->node_id() > b->node_id()) std::swap(a, b);
        return {a, b};
    }
    std::shared_ptr<Redex> manager(const std::shared_ptr<zere::node::ZereNode>& mesh) {
        auto r = Redex::create({rt_->handle(), nullptr});
        if (mesh) r->enable_replication(mesh);
        return r;
    }
    std::shared_ptr<RedexFile> keep(Result<std::shared_ptr<RedexFile>, RedexError> f) {
        EXPECT_TRUE(f) << f.error().to_string();
        if (!f) return nullptr;
        files_.push_back(*f);
        return *f;
    }

    std::shared_ptr<rt::Runtime> rt_ = zere::node::test::make_runtime(4);
    std::vector<std::shared_ptr<zere::node::ZereNode>> nodes_;
    std::vector<std::shared_ptr<RedexFile>> files_;
};

// Two connected nodes, both with replication, the default placement and a factor of two: both append
// at once before any election; the append of the node elected goes through and the other is told it
// does not lead (neither fails at once for want of a leader). Five entries written at the leader are
// then all on the other node.
TEST_F(StandardPlacementTest, ConnectedNodesReplicateEveryAppend) {
    auto [a, b] = pair(0xD1);
    ASSERT_TRUE(a && b);
    std::shared_ptr<Redex> managers[2] = {manager(a), manager(b)};
    std::shared_ptr<RedexFile> files[2];
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(files[i] = keep(managers[i]->open_file(app_log(), replicated(2))));
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(managers[i]->replication_placement(app_log()), ReplicationPlacement::Member);
        auto h = managers[i]->replication_wiring()->runtimes->get(replication_channel_id(app_log()));
        ASSERT_TRUE(h);
        EXPECT_EQ((*h)->members, (std::vector<uint64_t>{a->node_id(), b->node_id()}));
    }

    std::future<Result<uint64_t, RedexError>> first[2];
    for (int i = 0; i < 2; ++i)
        first[i] = std::async(std::launch::async, [f = files[i]] { return f->append(test::bytes_of("entry 0")); });
    Result<uint64_t, RedexError> got[2] = {first[0].get(), first[1].get()};
    ASSERT_NE(bool(got[0]), bool(got[1]))
        << (got[0] ? "" : got[0].error().to_string()) << " / " << (got[1] ? "" : got[1].error().to_string());
    const int leader = got[0] ? 0 : 1;
    const int other = 1 - leader;
    EXPECT_EQ(*got[leader], 0u);
    EXPECT_EQ(got[other].error().to_string(), "channel error: replication: not leader of 'app/log'");

    for (int k = 1; k < 5; ++k) ASSERT_TRUE(files[leader]->append(test::bytes_of(fmt::format("entry {}", k))));
    ASSERT_TRUE(test::eventually([&] { return files[other]->next_seq() == 5; }, std::chrono::seconds(10)))
        << "the other node holds " << files[other]->next_seq() << " entries";
    const auto entries = files[other]->read_range(0, 5);
    ASSERT_EQ(entries.size(), 5u);
    for (size_t k = 0; k < entries.size(); ++k)
        EXPECT_TRUE(std::ranges::equal(entries[k].payload, test::bytes_of(fmt::format("entry {}", k))));
    // What the leader shipped is counted.
    auto h = managers[leader]->replication_wiring()->runtimes->get(replication_channel_id(app_log()));
    ASSERT_TRUE(h);
    EXPECT_GT((*h)->metrics->sync_bytes_total.load(), 0u);
}

// What is missing, said by the open or by the first append (which waits 10 intervals for a leader).
TEST_F(StandardPlacementTest, UnmetPlacementSaysWhatIsMissing) {
    // Alone, a factor of two cannot be met: nothing is opened.
    {
        auto lone = node(0xE1);
        ASSERT_TRUE(lone);
        zere::node::start_arc(lone);
        auto r = manager(lone);
        auto f = r->open_file(app_log(), replicated(2));
        ASSERT_FALSE(f);
        EXPECT_EQ(f.error().to_string(),
                  "channel error: replication: placement standard for 'app/log' needs 2 members, but this node has "
                  "0 connected peers (1 member in all): connect more nodes before opening it, or lower "
                  "replication_factor");
        EXPECT_EQ(r->open_file_count(), 0u);
    }
    // One copy among two nodes goes to the smaller id: the other opens the channel as an outside
    // reader, takes part in nothing and is refused every append, saying why.
    {
        auto [small, large] = pair(0xE2);
        ASSERT_TRUE(small && large);
        auto r = manager(large);
        auto f = keep(r->open_file(app_log(), replicated(1)));
        ASSERT_TRUE(f);
        EXPECT_EQ(r->replication_placement(app_log()), ReplicationPlacement::Outside);
        auto appended = f->append(test::bytes_of("entry 0"));
        ASSERT_FALSE(appended);
        EXPECT_EQ(appended.error().to_string(),
                  fmt::format("channel error: replication: this node ({:#x}) is not among the members it chose for "
                              "'app/log' ([{:#x}]): it opened the channel as an outside reader",
                              large->node_id(), small->node_id()));
        EXPECT_EQ(f->next_seq(), 0u);
        auto own = keep(manager(small)->open_file(app_log(), replicated(1)));
        ASSERT_TRUE(own);
        EXPECT_TRUE(own->append(test::bytes_of("entry 0")));
    }
    // The peer never enabled replication: the first append waits for a leader, then names the peer.
    {
        auto [a, b] = pair(0xE5);
        ASSERT_TRUE(a && b);
        auto f = keep(manager(a)->open_file(app_log(), replicated(2)));
        ASSERT_TRUE(f);
        auto bare = manager(nullptr);  // b's manager, without replication
        (void)bare;
        const auto started = std::chrono::steady_clock::now();
        auto appended = f->append(test::bytes_of("entry 0"));
        const auto waited = std::chrono::steady_clock::now() - started;
        ASSERT_FALSE(appended);
        EXPECT_EQ(appended.error().to_string(),
                  fmt::format("channel error: replication: no leader of 'app/log' elected within 1000 ms: no "
                              "heartbeat from member {:#x} (is replication enabled there, with 'app/log' open with "
                              "replication?)",
                              b->node_id()));
        EXPECT_GE(waited, std::chrono::milliseconds(1000));
        EXPECT_EQ(f->next_seq(), 0u);
    }
}

// Five nodes of one connected mesh, each seeing only some of the others: numbered by node id, the
// sessions are 1-2, 1-5, 2-5, 3-4, 3-5 and 4-5. With three copies, nodes 1 and 2 choose {1, 2, 5},
// nodes 3 and 4 choose {3, 4, 5}, and node 5 chooses {1, 2, 3}, without itself: it opens the channel
// as an outside reader and tells the nodes it sees which list it chose. No list is held by all its
// members, so no member acts on any: every node's appends are refused, naming its list and each
// member that holds another, and no node's log takes an entry (two lists each electing a leader made
// two logs of one name).
TEST_F(StandardPlacementTest, PartialViewsAreRefusedOnEveryNodeThatDisagrees) {
    std::vector<std::shared_ptr<zere::node::ZereNode>> n;
    for (uint8_t i = 0; i < 5; ++i) n.push_back(node(static_cast<uint8_t>(0x71 + i)));
    for (auto& x : n) ASSERT_TRUE(x);
    std::sort(n.begin(), n.end(), [](const auto& a, const auto& b) { return a->node_id() < b->node_id(); });
    const std::pair<int, int> sessions[] = {{1, 2}, {1, 5}, {2, 5}, {3, 4}, {3, 5}, {4, 5}};
    for (auto [a, b] : sessions) ASSERT_TRUE(zere::node::test::pair_nodes(*rt_, *n[a - 1], *n[b - 1]));
    for (auto& x : n) zere::node::start_arc(x);
    auto id = [&](int k) { return n[k - 1]->node_id(); };
    auto list = [&](std::initializer_list<int> ks) {
        std::string out = "[";
        for (int k : ks) out += fmt::format("{}{:#x}", out.size() == 1 ? "" : ", ", id(k));
        return out + "]";
    };

    std::vector<std::shared_ptr<Redex>> managers;
    std::vector<std::shared_ptr<RedexFile>> files;
    for (auto& x : n) {
        managers.push_back(manager(x));
        files.push_back(keep(managers.back()->open_file(app_log(), replicated(3))));
        ASSERT_TRUE(files.back());
        EXPECT_EQ(managers.back()->replication_placement(app_log()),
                  x == n[4] ? ReplicationPlacement::Outside : ReplicationPlacement::Member);
    }
    const std::string expected[] = {
        fmt::format("this node ({:#x}) holds {}; {:#x} holds {}", id(1), list({1, 2, 5}), id(5), list({1, 2, 3})),
        fmt::format("this node ({:#x}) holds {}; {:#x} holds {}", id(2), list({1, 2, 5}), id(5), list({1, 2, 3})),
        fmt::format("this node ({:#x}) holds {}; {:#x} holds {}", id(3), list({3, 4, 5}), id(5), list({1, 2, 3})),
        fmt::format("this node ({:#x}) holds {}; {:#x} holds {}", id(4), list({3, 4, 5}), id(5), list({1, 2, 3})),
    };
    for (size_t k = 0; k < 4; ++k) {
        SCOPED_TRACE(fmt::format("node {}", k + 1));
        auto runtime =
            runtime_of(**managers[k]->replication_wiring()->runtimes->get(replication_channel_id(app_log())));
        // Each member's list reaches the others with its heartbeats.
        ASSERT_TRUE(test::eventually([&] { return runtime->disagreement().find(expected[k]) != std::string::npos; },
                                     std::chrono::seconds(10)))
            << runtime->disagreement();
        auto appended = files[k]->append(test::bytes_of(fmt::format("from {}", k + 1)));
        ASSERT_FALSE(appended);
        EXPECT_EQ(appended.error().to_string(),
                  "channel error: replication: the members of 'app/log' disagree: " + expected[k]);
        EXPECT_NE(runtime->role(), ReplicationRole::Leader);
    }
    auto outside = files[4]->append(test::bytes_of("from 5"));
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().to_string(),
              fmt::format("channel error: replication: this node ({:#x}) is not among the members it chose for "
                          "'app/log' ({}): it opened the channel as an outside reader",
                          id(5), list({1, 2, 3})));
    for (auto& f : files) EXPECT_EQ(f->next_seq(), 0u);
}

// A persistent channel keeps the list its members agreed on: reopened where this node sees none of
// them, it takes that list again instead of choosing (alone, a factor of two could not be met), and
// acts on it at once.
TEST_F(StandardPlacementTest, AnAgreedListIsKeptAcrossAReopen) {
    auto lone = node(0xE8);
    ASSERT_TRUE(lone);
    zere::node::start_arc(lone);
    test::ScratchDir dir;
    auto channel_dir = disk::channel_dir(dir.path(), "app/log");
    ASSERT_TRUE(channel_dir);
    std::filesystem::create_directories(*channel_dir);
    const std::vector<uint64_t> agreed = {std::min(lone->node_id(), uint64_t{0x77}),
                                          std::max(lone->node_id(), uint64_t{0x77})};
    ASSERT_TRUE(write_agreed_members(*channel_dir / kMembersFile, agreed));
    EXPECT_EQ(read_agreed_members(*channel_dir / kMembersFile), agreed);

    auto r = Redex::with_persistent_dir(dir.path(), {rt_->handle(), nullptr});
    r->enable_replication(lone);
    auto cfg = replicated(2);
    cfg.persistent = true;
    ASSERT_TRUE(keep(r->open_file(app_log(), cfg)));
    auto runtime = runtime_of(**r->replication_wiring()->runtimes->get(replication_channel_id(app_log())));
    EXPECT_EQ(runtime->parts().members, agreed);
    EXPECT_TRUE(runtime->members_agreed());
    for (auto& f : files_) (void)f->close();
    files_.clear();
}
}  // namespace
}  // namespace qel::redex::replication
