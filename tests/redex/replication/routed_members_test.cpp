// Members that hold no session with each other, only routes through other nodes: a line of three whose
// ends see only the middle, a star whose leaves see only the hub, and random connected shapes of 5 to
// 11 nodes with three or five copies, every node opening the channel under the default placement.
// Each agrees on one list, acknowledges appends on a majority of it and holds one log, the members
// reaching each other over relayed sessions. Real nodes on 127.0.0.1, in this process.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "redex/file_support.hpp"
#include "redex/manager.hpp"
#include "redex/replication/acks.hpp"
#include "redex/replication/engine.hpp"
#include "redex/replication/members.hpp"
#include "redex/replication/mesh_members.hpp"
#include "redex/replication/reach.hpp"
#include "redex/replication/runtime.hpp"
#include "support/wait.hpp"
#include "zere/lifecycle/lifecycle_support.hpp"
#include "zere/peers/install.hpp"
#include "zere/peers/peers.hpp"

namespace qel::redex::replication {
namespace routed_members {

constexpr auto kBound = std::chrono::seconds(30);

using test::app_log;
// Here the nodes are numbered 0.. by node id.
using Shape = test::MeshShape;
using test::shape_text;

using test::random_shape;

class RoutedMembers : public test::MeshNodesTest {
protected:
    struct Mesh {
        std::vector<std::shared_ptr<zere::node::ZereNode>> nodes;  // by node id
        std::vector<std::shared_ptr<RedexFile>> files;
        std::vector<std::shared_ptr<Redex>> managers;
        std::shared_ptr<ReplicationRuntime> runtime(size_t k) const {
            auto h = managers[k]->replication_wiring()->runtimes->get(replication_channel_id(app_log()));
            return h ? runtime_of(**h) : nullptr;
        }
    };

    // Builds `shape`, waits until every node has every other one as a proven peer or over a route (the
    // mesh's announcements and routes have spread), then opens the channel on every node: each open
    // goes through, whatever its own peers.
    Mesh open_on(const Shape& shape, uint8_t seed, uint8_t factor) {
        Mesh m;
        m.nodes = nodes_by_id(shape.nodes, seed);
        for (auto [a, b] : shape.edges)
            EXPECT_TRUE(zere::node::test::pair_nodes(*rt_, *m.nodes[a], *m.nodes[b])) << a << "-" << b;
        for (auto& x : m.nodes) zere::node::start_arc(x);
        EXPECT_TRUE(qel::test::eventually([&] { return every_node_reaches_all(m); }, kBound))
            << "the mesh's routes never reached every node";
        for (auto& x : m.nodes) {
            m.managers.push_back(Redex::create({rt_->handle(), nullptr}));
            m.managers.back()->enable_replication(x);
            auto f = m.managers.back()->open_file(app_log(), test::standard_copies(factor));
            EXPECT_TRUE(f) << f.error().to_string();
            m.files.push_back(f ? *f : nullptr);
            if (f) files_.push_back(*f);
        }
        return m;
    }
    static bool every_node_reaches_all(const Mesh& m) {
        for (const auto& x : m.nodes) {
            auto routed = reachable_over_routes(*x);
            for (const auto& y : m.nodes) {
                if (x == y || zere::peers::peer_proven(*x->peers(), y->node_id())) continue;
                if (std::ranges::find(routed, y->node_id()) == routed.end()) return false;
            }
        }
        return true;
    }

    // One list held and agreed by all (that of node 0, the smallest id), appends acknowledged by a
    // majority of it, and then one log on every node, member or outside reader.
    void expect_one_log(Mesh& m, uint8_t factor) {
        ASSERT_TRUE(m.files[0] && m.runtime(0));
        const auto list = m.runtime(0)->parts().members;
        ASSERT_EQ(list.size(), factor);
        auto member = [&](size_t k) { return std::ranges::find(list, m.nodes[k]->node_id()) != list.end(); };
        ASSERT_TRUE(qel::test::eventually(
            [&] {
            for (size_t k = 0; k < m.nodes.size(); ++k) {
                auto r = m.runtime(k);
                if (!r || r->parts().members != list || (member(k) && !r->members_agreed())) return false;
            }
            return true;
            },
            kBound))
            << [&] {
            std::string out;
            for (size_t k = 0; k < m.nodes.size(); ++k)
                if (auto r = m.runtime(k))
                    out += fmt::format("\nnode {} holds {} agreed {}", k, members_text(r->parts().members),
                                       r->members_agreed());
            return out;
            }();
        std::optional<size_t> leader;
        ASSERT_TRUE(qel::test::eventually(
            [&] {
            for (size_t k = 0; k < m.nodes.size(); ++k)
                if (member(k) && m.runtime(k)->role() == ReplicationRole::Leader) leader = k;
            return leader.has_value();
            },
            kBound))
            << m.files[0]->append(test::bytes_of("probe")).error().to_string();
        const size_t majority = factor / 2 + 1;
        for (int j = 0; j < 3; ++j) {
            auto acked = rt::block_on(
                rt_->handle(), append_acked(m.runtime(*leader), Bytes(test::bytes_of(fmt::format("entry {}", j))),
                                            majority, kBound.count() * 1000));
            ASSERT_TRUE(acked && *acked) << (acked ? acked->error().to_string() : "not run");
        }
        const uint64_t total = m.files[*leader]->next_seq();
        const auto log = m.files[*leader]->read_range(0, total);
        for (size_t k = 0; k < m.nodes.size(); ++k) {
            SCOPED_TRACE(fmt::format("node {}{}", k, member(k) ? "" : " (outside reader)"));
            ASSERT_TRUE(qel::test::eventually([&] { return m.files[k]->next_seq() == total; }, kBound))
                << m.files[k]->next_seq() << " of " << total;
            const auto held = m.files[k]->read_range(0, total);
            ASSERT_EQ(held.size(), log.size());
            for (size_t e = 0; e < log.size(); ++e)
                EXPECT_TRUE(std::ranges::equal(held[e].payload, log[e].payload)) << "entry " << e;
        }
    }
    void close(Mesh& m) {
        for (auto& f : m.files)
            if (f) (void)f->close();
        for (auto& x : m.nodes) (void)rt::block_on(rt_->handle(), zere::node::shutdown(*x));
        std::erase_if(nodes_, [&](const auto& x) { return std::ranges::find(m.nodes, x) != m.nodes.end(); });
        std::erase_if(files_, [&](const auto& f) { return std::ranges::find(m.files, f) != m.files.end(); });
    }
};

// A line 0-1-2 with three copies: the ends hold one peer each, so their opens used to be refused for
// too few peers and nothing was ever agreed. Now the ends count each other over the route through the
// middle, all three are members, and the ends reach each other on a relayed session.
TEST_F(RoutedMembers, ALineOfThreeAgreesThroughItsMiddle) {
    auto m = open_on(Shape{3, {{0, 1}, {1, 2}}}, 0x51, 3);
    expect_one_log(m, 3);
    if (HasFatalFailure()) return;
    for (auto [a, b] : {std::pair{0, 2}, std::pair{2, 0}}) {
        auto known = m.nodes[a]->peers()->peers->get(m.nodes[b]->node_id());
        ASSERT_TRUE(known && known->session) << a << " holds no session with " << b;
        EXPECT_TRUE(std::holds_alternative<zere::peers::RelayedPath>(known->path)) << a << "-" << b;
    }
}

// A star: a hub and six leaves that see only the hub, three copies. Every leaf opens the channel,
// and the list agreed (at most one hub among its members) acknowledges appends.
TEST_F(RoutedMembers, AStarWhoseLeavesSeeOnlyTheHubAgrees) {
    std::mt19937 rng(11);
    Shape star{7, {}};
    const int hub = static_cast<int>(rng() % 7);
    for (int k = 0; k < 7; ++k)
        if (k != hub) star.edges.push_back({std::min(k, hub), std::max(k, hub)});
    SCOPED_TRACE(shape_text(star));
    auto m = open_on(star, 0x61, 3);
    expect_one_log(m, 3);
}

// Ten random connected shapes of 5 to 11 nodes, three copies and five in turn (seed 7).
TEST_F(RoutedMembers, RandomConnectedShapesAgreeAndHoldOneLog) {
    std::mt19937 rng(7);
    for (int s = 0; s < 10; ++s) {
        const Shape shape = random_shape(rng, 5 + static_cast<int>(rng() % 7));
        const uint8_t factor = s % 2 == 0 ? 3 : 5;
        SCOPED_TRACE(fmt::format("shape {} ({} copies): {}", s, factor, shape_text(shape)));
        auto m = open_on(shape, static_cast<uint8_t>(0x80 + 11 * s), factor);
        expect_one_log(m, factor);
        close(m);
        if (HasFatalFailure()) return;
    }
}

}  // namespace routed_members
}  // namespace qel::redex::replication
