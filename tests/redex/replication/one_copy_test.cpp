// A one-copy channel ("standard", factor 1) whose log a member already holds, opened by a newcomer
// that only answered the member's handshake: the newcomer proved no peer, so it counts no node but
// itself and its own id is the only list it can choose. It must read the member's log from outside
// (or wait), never agree on a log of its own beside it: two agreed logs of one name, and the one that
// loses at their meeting refuses its appends for good. The node clock jumps past the settle time
// before any answer can arrive, as on a loaded machine. Real nodes on 127.0.0.1 in this process.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "redex/file_support.hpp"
#include "redex/manager.hpp"
#include "redex/replication/engine.hpp"
#include "redex/replication/members.hpp"
#include "redex/replication/mesh_members.hpp"
#include "redex/replication/runtime.hpp"
#include "runtime/node_clock.hpp"
#include "support/wait.hpp"
#include "zere/lifecycle/lifecycle_support.hpp"
#include "zere/peers/install.hpp"
#include "zere/peers/peers.hpp"

namespace qel::redex::replication {
namespace one_copy {

constexpr auto kBound = std::chrono::seconds(30);
constexpr int kEntries = 3;

class OneCopyNewcomer : public test::MeshNodesTest, public ::testing::WithParamInterface<bool> {
protected:
    std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();

    bool wait(const std::function<bool()>& pred) { return qel::test::eventually_advancing(*clock_, pred, kBound); }
    std::shared_ptr<RedexFile> open(const std::shared_ptr<zere::node::ZereNode>& n) {
        managers_.push_back(Redex::create({rt_->handle(), nullptr}));
        managers_.back()->enable_replication(n);
        auto f = managers_.back()->open_file(test::app_log(), test::standard_copies(1));
        EXPECT_TRUE(f) << f.error().to_string();
        if (!f) return nullptr;
        files_.push_back(*f);
        return *f;
    }
    std::shared_ptr<ReplicationRuntime> runtime(size_t manager) {
        auto h = managers_.at(manager)->replication_wiring()->runtimes->get(replication_channel_id(test::app_log()));
        return h ? runtime_of(**h) : nullptr;
    }
};

// Both orders of ids: with the newcomer's id below the member's its own agreed list would win the
// name at their meeting, above it the newcomer's would lose.
TEST_P(OneCopyNewcomer, ReadsTheMembersLogAndNeverAgreesAlone) {
    const bool newcomer_below = GetParam();
    auto a = node(0x71, clock_), b = node(0x72, clock_);
    ASSERT_TRUE(a && b);
    const bool a_below = a->node_id() < b->node_id();
    auto newcomer = a_below == newcomer_below ? a : b;
    auto member = newcomer == a ? b : a;

    // The member alone: its one-copy log agreed, entries acknowledged.
    zere::node::start_arc(member);
    auto member_file = open(member);
    ASSERT_TRUE(member_file);
    ASSERT_TRUE(wait([&] { return runtime(0) && runtime(0)->role() == ReplicationRole::Leader; }));
    for (int k = 0; k < kEntries; ++k) {
        auto got = member_file->append(test::bytes_of(fmt::format("e{}", k)));
        ASSERT_TRUE(got) << got.error().to_string();
    }

    // The member dials the newcomer: the newcomer only answered, so it proves nothing of the member.
    ASSERT_TRUE(zere::node::test::pair_nodes(*rt_, *newcomer, *member));
    zere::node::start_arc(newcomer);
    ASSERT_TRUE(wait([&] { return zere::peers::peer_proven(*member->peers(), newcomer->node_id()); }));
    // Until the member's signed announcement reaches it (it may already have): then it counts the
    // member, and the majority of the two it knows holds it back the same way.

    auto newcomer_file = open(newcomer);
    ASSERT_TRUE(newcomer_file);
    // Past the settle time at once: a newcomer that agrees on the strength of itself alone does so at
    // its first tick, before the member's answer can be back.
    clock_->advance(std::chrono::seconds(1));

    const std::vector<uint64_t> members{member->node_id()};
    std::vector<std::string> faults;
    auto watch = [&] {
        auto n = runtime(1), m = runtime(0);
        if (n && n->members_agreed() && n->proposal().members == std::vector<uint64_t>{newcomer->node_id()})
            faults.push_back("the newcomer agreed on a list of its own");
        if (m && !m->disagreement().empty()) faults.push_back(m->disagreement());
        return n && m;
    };
    Result<std::vector<RedexEvent>, RedexError> read = std::vector<RedexEvent>{};
    ASSERT_TRUE(wait([&] {
        if (!watch()) return false;
        read = newcomer_file->read_range_checked(0, kEntries);
        return runtime(1)->proposal().members == members && read && read->size() == size_t(kEntries);
    })) << (read ? fmt::format("{} read", read->size()) : read.error().to_string())
        << "; newcomer holds " << members_text(runtime(1)->proposal().members);
    EXPECT_EQ(
        managers_[1]->replication_wiring()->runtimes->get(replication_channel_id(test::app_log())).value()->placement,
        ReplicationPlacement::Outside);
    for (int k = 0; k < kEntries; ++k)
        EXPECT_TRUE(std::ranges::equal((*read)[k].payload, test::bytes_of(fmt::format("e{}", k))));

    // The member's log goes on taking appends, and the newcomer reads them.
    ASSERT_EQ(runtime(0)->role(), ReplicationRole::Leader);
    auto more = member_file->append(test::bytes_of("after"));
    ASSERT_TRUE(more) << more.error().to_string();
    ASSERT_TRUE(wait([&] {
        read = newcomer_file->read_range_checked(0, kEntries + 1);
        return watch() && read && read->size() == size_t(kEntries + 1);
    }));
    EXPECT_TRUE(std::ranges::equal(read->back().payload, test::bytes_of("after")));
    EXPECT_TRUE(faults.empty()) << faults.front();
}

// A node that never answers for the channel (no replication enabled there) leaves the newcomer
// waiting: it agrees on nothing, and says whom it waits for.
TEST_P(OneCopyNewcomer, WaitsForANodeThatNeverAnswersAndSaysSo) {
    auto a = node(0x73, clock_), b = node(0x74, clock_);
    ASSERT_TRUE(a && b);
    auto newcomer = (a->node_id() < b->node_id()) == GetParam() ? a : b;
    auto other = newcomer == a ? b : a;
    zere::node::start_arc(other);
    ASSERT_TRUE(zere::node::test::pair_nodes(*rt_, *newcomer, *other));
    zere::node::start_arc(newcomer);
    ASSERT_TRUE(wait([&] { return zere::peers::peer_proven(*other->peers(), newcomer->node_id()); }));
    ASSERT_TRUE(open(newcomer));
    ASSERT_TRUE(runtime(0));
    EXPECT_TRUE(qel::test::nothing_within(std::chrono::milliseconds(300), [&] {
        clock_->advance(std::chrono::milliseconds(100));
        return runtime(0)->members_agreed();
    }));
    // Unproven at its open, it names the node it waits for; one whose signed announcement proved the
    // other first counts it, and waits for a majority of the two it knows.
    if (runtime(0)->parts().known.size() == 1) {
        EXPECT_NE(
            runtime(0)->agreement_state().find(fmt::format("waits to hear which list {:#x} holds", other->node_id())),
            std::string::npos)
            << runtime(0)->agreement_state();
    }
}

INSTANTIATE_TEST_SUITE_P(Ids, OneCopyNewcomer, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "NewcomerBelow" : "NewcomerAbove"; });

}  // namespace one_copy
}  // namespace qel::redex::replication
