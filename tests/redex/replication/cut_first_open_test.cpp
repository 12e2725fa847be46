// A mesh of seven cut into sides of four and three before any node opened the channel, replication
// enabled only after the cut (each manager made at its node's first open), appends acknowledged on
// both sides, then the heal. The mesh was whole first: one clique a side and a relay (an eighth node)
// linking them, every node holding every other's signed announcement. The cut is the relay's going,
// held on a manual clock until each side forgot the other (announcements expired), so each side
// counts only itself and agrees on a list of its own. At the heal (a new node linked to one node of
// each side) every acknowledged append is in the winning list's log on every member of it, or its
// writer's every append after the heal fails with a typed ListConflict naming the seqs it holds; the
// outside readers' checked reads never return a copy that differs from their members' log. The same
// with two nodes new to the mesh joining the side of three during the cut. Real nodes on 127.0.0.1 in
// this process, the cut made by the test kit (not network namespaces).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "redex/file_support.hpp"
#include "redex/manager.hpp"
#include "redex/replication/acks.hpp"
#include "redex/replication/engine.hpp"
#include "redex/replication/members.hpp"
#include "redex/replication/mesh_members.hpp"
#include "redex/replication/runtime.hpp"
#include "runtime/node_clock.hpp"
#include "support/wait.hpp"
#include "zere/folds/capability_index.hpp"
#include "zere/folds/capability_queries.hpp"
#include "zere/folds/folds.hpp"
#include "zere/lifecycle/lifecycle_support.hpp"
#include "zere/peers/install.hpp"
#include "zere/peers/peers.hpp"

namespace qel::redex::replication {
namespace cut_first_open {

constexpr auto kBound = std::chrono::seconds(30);
constexpr int kSideA = 4, kSideB = 3, kNodes = kSideA + kSideB;
constexpr uint8_t kFactor = 3;
constexpr int kAppends = 5;

class CutBeforeTheFirstOpen : public test::MeshNodesTest {
protected:
    std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
    // The mesh's nodes by node id (the relay last, gone after the cut), then the newcomers, then the
    // joiner; the manager and file of each node that opened the channel (none for the relay).
    std::vector<std::shared_ptr<zere::node::ZereNode>> mesh_;
    std::map<int, std::shared_ptr<Redex>> managers_of_;
    std::map<int, std::shared_ptr<RedexFile>> files_of_;
    struct Side {
        std::vector<int> nodes;
        std::vector<uint64_t> list;
        int leader = -1;
        std::vector<std::pair<uint64_t, std::string>> acked;  // seq, payload
    };
    Side sides_[2];

    bool wait(const std::function<bool()>& pred, std::chrono::seconds bound = kBound) {
        return qel::test::eventually_advancing(*clock_, pred, bound);
    }
    std::shared_ptr<ReplicationRuntime> runtime(int k) {
        auto h = managers_of_.at(k)->replication_wiring()->runtimes->get(replication_channel_id(test::app_log()));
        return h ? runtime_of(**h) : nullptr;
    }
    bool member_of(const Side& s, int k) const {
        return std::ranges::find(s.list, mesh_[k]->node_id()) != s.list.end();
    }
    static bool proven_among(const std::vector<std::shared_ptr<zere::node::ZereNode>>& nodes) {
        for (const auto& x : nodes)
            for (const auto& y : nodes)
                if (x != y && !zere::peers::peer_proven(*x->peers(), y->node_id())) return false;
        return true;
    }
    // A new node on the clock linked to `to` and started, each link proven.
    int add_node(uint8_t seed, const std::vector<int>& to) {
        auto x = node(seed, clock_);
        EXPECT_TRUE(x);
        if (!x) return -1;
        for (int k : to) EXPECT_TRUE(zere::node::test::pair_nodes(*rt_, *x, *mesh_[k]));
        zere::node::start_arc(x);
        EXPECT_TRUE(wait([&] {
            for (int k : to)
                if (!proven_among({x, mesh_[k]})) return false;
            return true;
        }));
        mesh_.push_back(x);
        return static_cast<int>(mesh_.size()) - 1;
    }
    // Replication enabled at the node's first open.
    void open(int k) {
        managers_of_[k] = Redex::create({rt_->handle(), nullptr});
        managers_of_[k]->enable_replication(mesh_[k]);
        auto f = managers_of_[k]->open_file(test::app_log(), test::standard_copies(kFactor));
        ASSERT_TRUE(f) << f.error().to_string();
        files_.push_back(*f);
        files_of_[k] = *f;
    }

    // The cliques and the relay, linked and started; every node holds every announcement; then the
    // relay goes and each side forgets the other.
    void cut_mesh(uint8_t seed) {
        for (int i = 0; i <= kNodes; ++i) ASSERT_TRUE(mesh_.emplace_back(node(static_cast<uint8_t>(seed + i), clock_)));
        std::sort(mesh_.begin(), mesh_.end(), [](const auto& x, const auto& y) { return x->node_id() < y->node_id(); });
        const int relay = kNodes;
        auto side = [](int k) { return k < kSideA ? 0 : 1; };
        for (int x = 0; x < kNodes; ++x)
            for (int y = x + 1; y < kNodes; ++y)
                if (side(x) == side(y)) {
                    ASSERT_TRUE(zere::node::test::pair_nodes(*rt_, *mesh_[x], *mesh_[y]));
                }
        ASSERT_TRUE(zere::node::test::pair_nodes(*rt_, *mesh_[kSideA - 1], *mesh_[relay]));
        ASSERT_TRUE(zere::node::test::pair_nodes(*rt_, *mesh_[kSideA], *mesh_[relay]));
        for (auto& x : mesh_) zere::node::start_arc(x);
        ASSERT_TRUE(wait([&] {
            for (int k = 0; k < kNodes; ++k)
                if (zere::capability::query(*mesh_[k]->folds()->capability_index, {}).size() < size_t(kNodes + 1))
                    return false;
            return true;
        })) << "announcements did not reach every node";
        ASSERT_TRUE(rt::block_on(rt_->handle(), zere::node::shutdown(*mesh_[relay])));
        auto forgot = [&] {
            for (int k = 0; k < kNodes; ++k)
                for (int o = 0; o <= kNodes; ++o)
                    if (o != k && (o == relay || side(o) != side(k)) &&
                        !zere::folds::CapabilityIndex::entries_of(*mesh_[k]->folds()->capability_index,
                                                                  mesh_[o]->node_id())
                             .empty())
                        return false;
            return true;
        };
        ASSERT_TRUE(qel::test::eventually_advancing(*clock_, forgot, std::chrono::seconds(600),
                                                    qel::test::kAdvancingWallBound, std::chrono::seconds(1)))
            << "the sides did not forget each other";
        for (int k = 0; k < kNodes; ++k) sides_[side(k)].nodes.push_back(k);
    }
    // Each side elects a leader of its own list and has kAppends appends acknowledged by a majority.
    void acknowledge_on_both_sides() {
        for (int s = 0; s < 2; ++s) {
            Side& side = sides_[s];
            side.list = runtime(side.nodes[0])->parts().members;
            ASSERT_TRUE(wait([&] {
                for (int k : side.nodes)
                    if (runtime(k)->role() == ReplicationRole::Leader) side.leader = k;
                return side.leader >= 0;
            })) << "side "
                << s << " elected nobody";
            for (int j = 0; j < kAppends; ++j) {
                const std::string payload = fmt::format("side {} entry {}", s, j);
                auto acked = rt::block_on(rt_->handle(), append_acked(runtime(side.leader), Bytes::copy_from(payload),
                                                                      kFactor / 2 + 1, kBound.count() * 1000));
                ASSERT_TRUE(acked && *acked) << (acked ? acked->error().to_string() : "not run");
                side.acked.emplace_back(**acked, payload);
            }
        }
        ASSERT_NE(sides_[0].list, sides_[1].list) << "the sides agreed on one list across the cut";
    }
    // Every member of the losing list: each append fails with the typed conflict, naming every seq its
    // copy holds (what it acknowledged, and what it took between the heal and the news of the winner);
    // that copy stays readable.
    void expect_losers_told(const Side& loser) {
        for (int k : loser.nodes) {
            if (!member_of(loser, k)) continue;
            SCOPED_TRACE(fmt::format("member {:#x} of the list that lost", mesh_[k]->node_id()));
            auto& file = files_of_.at(k);
            Result<uint64_t, RedexError> refused = std::unexpected(RedexError::channel("not tried"));
            ASSERT_TRUE(wait([&] {
                refused = file->append(test::bytes_of("after the heal"));
                return !refused && refused.error().kind == RedexError::Kind::ListConflict;
            })) << (refused ? "an append was taken" : refused.error().to_string());
            const uint64_t last = file->next_seq() - 1;
            EXPECT_GE(last, loser.acked.back().first);
            EXPECT_NE(refused.error().to_string().find(fmt::format("seqs 0 to {}", last)), std::string::npos)
                << refused.error().to_string();
            expect_holds(k, loser.acked);
        }
    }
    void expect_holds(int k, const std::vector<std::pair<uint64_t, std::string>>& entries) {
        for (const auto& [seq, payload] : entries) {
            const auto held = files_of_.at(k)->read_range(seq, seq + 1);
            ASSERT_EQ(held.size(), 1u) << "seq " << seq << " on node " << k;
            EXPECT_TRUE(std::ranges::equal(held[0].payload, test::bytes_of(payload))) << "seq " << seq;
        }
    }
    // An outside reader's checked reads return the log of the members of the list it holds (a prefix
    // of it), or fail saying its copy differs; never anything else.
    void expect_readers_checked() {
        for (const auto& [k, file] : files_of_) {
            auto r = runtime(k);
            const auto& list = r->parts().members;
            if (std::ranges::find(list, r->parts().self) != list.end()) continue;
            SCOPED_TRACE(fmt::format("outside reader {:#x}", r->parts().self));
            int source = -1;
            for (const auto& [m, _] : files_of_)
                if (std::ranges::find(list, mesh_[m]->node_id()) != list.end()) source = m;
            ASSERT_GE(source, 0);
            auto read = file->read_range_checked(0, file->next_seq());
            if (!read) {
                EXPECT_NE(read.error().to_string().find("it reads no more"), std::string::npos)
                    << read.error().to_string();
                continue;
            }
            const auto log = files_of_.at(source)->read_range(0, read->size());
            ASSERT_EQ(log.size(), read->size());
            for (size_t e = 0; e < log.size(); ++e)
                EXPECT_TRUE(std::ranges::equal((*read)[e].payload, log[e].payload)) << "entry " << e;
        }
    }
    void run(uint8_t seed, int newcomers) {
        cut_mesh(seed);
        if (HasFatalFailure()) return;
        // Nodes new to the mesh join the side of three during the cut.
        for (int i = 0; i < newcomers; ++i) {
            const int k = add_node(static_cast<uint8_t>(seed + 0x20 + i), sides_[1].nodes);
            ASSERT_GE(k, 0);
            sides_[1].nodes.push_back(k);
        }
        for (const auto& side : sides_)
            for (int k : side.nodes) ASSERT_NO_FATAL_FAILURE(open(k));
        ASSERT_NO_FATAL_FAILURE(acknowledge_on_both_sides());
        // The heal: a new node linked to one node of each side, opening the channel too.
        const int joiner = add_node(static_cast<uint8_t>(seed + 0x30), {kSideA - 1, kSideA});
        ASSERT_GE(joiner, 0);
        ASSERT_NO_FATAL_FAILURE(open(joiner));
        // Between two agreed lists the smaller wins.
        const int won = sides_[0].list < sides_[1].list ? 0 : 1;
        const Side& winner = sides_[won];
        ASSERT_NO_FATAL_FAILURE(expect_losers_told(sides_[1 - won]));
        // The winning list's acknowledged entries are on every member of it, and it still acts.
        int leader = -1;
        ASSERT_TRUE(wait([&] {
            for (int k : winner.nodes)
                if (member_of(winner, k) && runtime(k)->role() == ReplicationRole::Leader) leader = k;
            return leader >= 0 && bool(files_of_.at(leader)->append(test::bytes_of("after the heal")));
        }));
        for (int k : winner.nodes)
            if (member_of(winner, k)) {
                ASSERT_NO_FATAL_FAILURE(expect_holds(k, winner.acked));
            }
        expect_readers_checked();
    }
};

TEST_F(CutBeforeTheFirstOpen, EveryAcknowledgedAppendIsInTheLogOrItsWriterIsToldSo) { run(0xA1, 0); }

TEST_F(CutBeforeTheFirstOpen, NodesNewToOneSideDuringTheCutChangeNothingOfIt) { run(0xB1, 2); }

}  // namespace cut_first_open
}  // namespace qel::redex::replication
