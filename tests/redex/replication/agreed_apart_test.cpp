// Two member lists of one name agreed apart: a mesh of seven whose sides of four and three never saw
// each other before replication was enabled (a cut held past every table's memory, then the first
// open), so each side counts only itself, agrees on a list of its own and acknowledges an append.
// When a new node joins the sides, the list that loses never takes up the one that won over what it
// acknowledged: its members keep their copies, readable, and refuse every append with a typed
// conflict naming the entries the winning log lacks; the winning list's acknowledged entry is on all
// its members. No acknowledged entry is left that nothing names.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "redex/file_support.hpp"
#include "redex/manager.hpp"
#include "redex/replication/acks.hpp"
#include "redex/replication/engine.hpp"
#include "redex/replication/members.hpp"
#include "redex/replication/mesh_members.hpp"
#include "redex/replication/runtime.hpp"
#include "support/wait.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/lifecycle/lifecycle_support.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/peers/install.hpp"
#include "zere/peers/peers.hpp"

namespace qel::redex::replication {
namespace agreed_apart {

constexpr auto kBound = std::chrono::seconds(30);

const zere::channel::ChannelName& rel_log() {
    static const auto name = *zere::channel::ChannelName::make("rel/log");
    return name;
}

RedexFileConfig replicated(uint8_t factor) { return test::standard_copies(factor); }

class AgreedApartTest : public test::MeshNodesTest {
protected:
    bool proven(const std::vector<std::shared_ptr<zere::node::ZereNode>>& nodes, const std::vector<int>& side) {
        return qel::test::eventually(
            [&] {
            for (int x : side)
                for (int y : side)
                    if (x != y && !zere::peers::peer_proven(*nodes[x]->peers(), nodes[y]->node_id())) return false;
            return true;
            },
            kBound);
    }
    std::shared_ptr<ReplicationRuntime> runtime(const std::shared_ptr<Redex>& r) {
        auto h = r->replication_wiring()->runtimes->get(replication_channel_id(rel_log()));
        return h ? runtime_of(**h) : nullptr;
    }
};

TEST_F(AgreedApartTest, AListThatLostKeepsWhatItAcknowledgedAndSaysSo) {
    std::vector<std::shared_ptr<zere::node::ZereNode>> nodes;
    for (int i = 0; i < 7; ++i) ASSERT_TRUE(nodes.emplace_back(node(static_cast<uint8_t>(0x31 + i))));
    std::sort(nodes.begin(), nodes.end(), [](const auto& x, const auto& y) { return x->node_id() < y->node_id(); });
    // Sides of four (the smaller ids) and three, each a clique, never linked.
    const std::vector<std::vector<int>> sides{{0, 1, 2, 3}, {4, 5, 6}};
    for (const auto& side : sides)
        for (size_t x = 0; x < side.size(); ++x)
            for (size_t y = x + 1; y < side.size(); ++y)
                ASSERT_TRUE(zere::node::test::pair_nodes(*rt_, *nodes[side[x]], *nodes[side[y]]));
    for (auto& n : nodes) zere::node::start_arc(n);
    for (const auto& side : sides) ASSERT_TRUE(proven(nodes, side));

    // Replication enabled after the cut, at the first open.
    std::vector<std::shared_ptr<Redex>> managers;
    for (auto& n : nodes) {
        managers.push_back(Redex::create({rt_->handle(), nullptr}));
        managers.back()->enable_replication(n);
        ASSERT_TRUE(files_.emplace_back(*managers.back()->open_file(rel_log(), replicated(2))));
    }
    struct Side {
        std::vector<uint64_t> list;
        std::vector<int> members;  // indexes into `nodes`
        int leader = -1;
        uint64_t acked_seq = 0;
        std::string payload;
    };
    std::vector<Side> got(2);
    for (int s = 0; s < 2; ++s) {
        Side& side = got[s];
        side.members = {sides[s][0], sides[s][1]};
        side.list = {nodes[sides[s][0]]->node_id(), nodes[sides[s][1]]->node_id()};
        side.payload = fmt::format("acknowledged on side {}", s);
        ASSERT_TRUE(qel::test::eventually(
            [&] {
            for (int m : side.members)
                if (runtime(managers[m])->role() == ReplicationRole::Leader) side.leader = m;
            return side.leader >= 0;
            },
            kBound))
            << "side " << s << " elected nobody";
        auto acked = rt::block_on(
            rt_->handle(), append_acked(runtime(managers[side.leader]),
                                        Bytes::copy_from(std::string_view(side.payload)), 1, kBound.count() * 1000));
        ASSERT_TRUE(acked && *acked) << (acked ? acked->error().to_string() : "not run");
        side.acked_seq = **acked;
    }
    ASSERT_NE(got[0].list, got[1].list);

    // The heal: a new node linked to one node of each side opens the channel too.
    auto joiner = node(0x21);
    ASSERT_TRUE(joiner);
    ASSERT_TRUE(zere::node::test::pair_nodes(*rt_, *joiner, *nodes[sides[0].back()]));
    ASSERT_TRUE(zere::node::test::pair_nodes(*rt_, *joiner, *nodes[sides[1].back()]));
    zere::node::start_arc(joiner);
    managers.push_back(Redex::create({rt_->handle(), nullptr}));
    managers.back()->enable_replication(joiner);
    ASSERT_TRUE(qel::test::eventually(
        [&] {
        return zere::peers::peer_proven(*joiner->peers(), nodes[sides[0].back()]->node_id()) &&
               zere::peers::peer_proven(*joiner->peers(), nodes[sides[1].back()]->node_id());
        },
        kBound));
    ASSERT_TRUE(files_.emplace_back(*managers.back()->open_file(rel_log(), replicated(2))));

    // Between two agreed lists the smaller wins.
    const int winner = got[0].list < got[1].list ? 0 : 1;
    const Side& won = got[winner];
    const Side& lost = got[1 - winner];
    for (int m : lost.members) {
        SCOPED_TRACE(fmt::format("member {:#x} of the list that lost", nodes[m]->node_id()));
        Result<uint64_t, RedexError> refused = std::unexpected(RedexError::channel("not tried"));
        ASSERT_TRUE(qel::test::eventually(
            [&] {
            refused = files_[m]->append(test::bytes_of("after the heal"));
            return !refused && refused.error().kind == RedexError::Kind::ListConflict;
            },
            kBound))
            << (refused ? "an append was taken" : refused.error().to_string());
        const std::string text = refused.error().to_string();
        EXPECT_NE(text.find(fmt::format("this node keeps its copy, seqs 0 to {}, taken in under {}", lost.acked_seq,
                                        members_text(lost.list))),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find(fmt::format("and {} was agreed apart from it", members_text(won.list))), std::string::npos)
            << text;
        // Still its list's member, its acknowledged entry still readable, and it stays so.
        EXPECT_EQ(runtime(managers[m])->parts().members, lost.list);
        const auto held = files_[m]->read_range(lost.acked_seq, lost.acked_seq + 1);
        ASSERT_EQ(held.size(), 1u);
        EXPECT_TRUE(std::ranges::equal(held[0].payload, test::bytes_of(lost.payload)));
    }
    // The winning list's acknowledged entry is on every member of it.
    for (int m : won.members) {
        const auto held = files_[m]->read_range(won.acked_seq, won.acked_seq + 1);
        ASSERT_EQ(held.size(), 1u);
        EXPECT_TRUE(std::ranges::equal(held[0].payload, test::bytes_of(won.payload)));
    }
}

}  // namespace agreed_apart
}  // namespace qel::redex::replication
