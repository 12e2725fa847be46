// A mesh of seven cut into sides of four and three before any node opened the channel, with nodes
// in processes of their own, each in a network namespace (member_namespaces.hpp): every pair linked,
// then the cut (nftables in each namespace, both ways), then replication enabled at each process's
// first open under the default placement (three copies), every process appending all along, then the
// heal. The cut is short: each side still holds the other in its tables, so it counts all seven, the
// side of three agrees on nothing and acknowledges nothing, and the side of four acts. After the heal
// every acknowledged append is in the log on every node, member and outside reader, and no two nodes
// hold different entries at one seq. Two runs. Skipped, saying why, where namespaces cannot be made.
#include <algorithm>
#include <cstdio>
#include <numeric>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "netns/topology.hpp"
#include "redex/file_support.hpp"
#include "redex/replication/member_namespaces.hpp"
#include "redex/replication/member_process.hpp"
#include "support/wait.hpp"

namespace qel::redex::replication::process {
namespace cut_first_open_netns {

constexpr size_t kNodes = 7, kSideA = 4;
constexpr int kFactor = 3;
constexpr auto kBound = std::chrono::seconds(60);

TEST(ReplicationCutBeforeTheFirstOpen, SevenProcessesCutFourAndThreeLoseNoAcknowledgedAppend) {
    const std::string why = zere::netns::Topology::unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    for (uint8_t seed : {uint8_t(0x71), uint8_t(0x91)}) {
        SCOPED_TRACE(fmt::format("seed {:#x}", seed));
        MemberNamespaces ns(kNodes);
        ASSERT_TRUE(ns.build()) << ns.error();
        test::ScratchDir root;
        std::vector<Cluster::Slot> slots;
        for (size_t i = 0; i < kNodes; ++i)
            slots.push_back({ns.member(i), MemberNamespaces::ip(i) + ":7000", static_cast<uint8_t>(seed + i)});
        Cluster c(root.path(), std::move(slots));
        ASSERT_TRUE(c.start_linked());
        ASSERT_TRUE(qel::test::eventually(
            [&] {
            for (size_t i = 0; i < kNodes; ++i) {
                auto s = c.sessions(i);
                if (!s || s->size() < kNodes - 1) return false;
            }
            return true;
            },
            kBound))
            << c.missing_sessions();
        // The sides by node id: the four smallest, and the other three.
        std::vector<size_t> by_id(kNodes);
        std::iota(by_id.begin(), by_id.end(), 0);
        std::sort(by_id.begin(), by_id.end(), [&](size_t a, size_t b) { return c.id(a) < c.id(b); });
        const std::vector<size_t> side_a(by_id.begin(), by_id.begin() + kSideA);
        const std::vector<size_t> side_b(by_id.begin() + kSideA, by_id.end());
        for (size_t i : side_a) ASSERT_TRUE(ns.cut(i, side_b, side_b)) << ns.error();
        for (size_t i : side_b) ASSERT_TRUE(ns.cut(i, side_a, side_a)) << ns.error();

        // Replication enabled after the cut, at each first open; every process appends from then on.
        ASSERT_TRUE(c.set_writing(true));
        for (size_t i = 0; i < kNodes; ++i) ASSERT_TRUE(c.open_standard(i, kFactor));
        ASSERT_TRUE(qel::test::eventually(
            [&] {
            (void)c.collect();
            return c.acked().size() >= 40;
            },
            kBound))
            << c.acked().size() << " acknowledged";
        ASSERT_TRUE(c.collect());
        for (size_t i : side_b) {
            auto w = c.member(i).call("members");
            EXPECT_EQ(w.rfind("ok 0", 0), 0u) << "node " << i << " of the side of three agreed: " << w;
        }

        for (size_t i = 0; i < kNodes; ++i) ASSERT_TRUE(ns.heal(i)) << ns.error();
        // Writes go on a while over the healed mesh, then stop; every node comes to hold one log.
        const size_t before = c.acked().size();
        ASSERT_TRUE(qel::test::eventually(
            [&] {
            (void)c.collect();
            return c.acked().size() >= before + 20;
            },
            kBound));
        ASSERT_TRUE(c.set_writing(false));
        ASSERT_TRUE(qel::test::eventually(
            [&] {
            auto first = log_of(c.member(0));
            if (!first) return false;
            for (size_t i = 1; i < kNodes; ++i)
                if (log_of(c.member(i)) != first) return false;
            return true;
            },
            kBound));
        EXPECT_TRUE(c.check_live());
        std::string lists;
        for (size_t i = 0; i < kNodes; ++i) lists += " " + c.member(i).call("members");
        std::printf(
            "FIGURE replication_cut_first_open/netns seed=%#x acknowledged_in_cut=%zu acknowledged=%zu log=%zu%s\n",
            seed, before, c.acked().size(), log_of(c.member(0))->size(), lists.c_str());
        ASSERT_TRUE(c.quit_all());
    }
}

}  // namespace cut_first_open_netns
}  // namespace qel::redex::replication::process
