// Connected shapes of member processes, each in a network namespace of its own (member_namespaces.hpp),
// whose sessions run only along the shape's links: every other pair is cut both ways by nftables, so
// members that are not linked reach each other only over the mesh's routes. Every node opens the
// channel under the default placement (three or five copies) and appends; the list agreed acknowledges
// appends, and every node, member or outside reader, comes to hold one log with every acknowledged
// entry. A star whose leaves see only the hub, and random connected shapes of 5 to 11 nodes (seed 7):
// the star and the ten shapes take about 20 s together. Skipped, saying why, where namespaces cannot be
// made.
#include <algorithm>
#include <cstdio>
#include <random>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "netns/topology.hpp"
#include "redex/file_support.hpp"
#include "redex/replication/member_namespaces.hpp"
#include "redex/replication/member_process.hpp"
#include "redex/replication/mesh_members.hpp"
#include "support/wait.hpp"

namespace qel::redex::replication::process {
namespace shapes_netns {

constexpr auto kBound = std::chrono::seconds(60);
constexpr size_t kAcknowledged = 20;

// Runs `shape` (nodes numbered by member index) with `factor` copies; prints its figures.
void expect_one_log(const test::MeshShape& shape, uint8_t seed, uint8_t factor) {
    const size_t n = static_cast<size_t>(shape.nodes);
    MemberNamespaces ns(n);
    ASSERT_TRUE(ns.build()) << ns.error();
    // Only the shape's links pass: each node drops whatever comes from, or goes to, a node it is not
    // linked to.
    std::vector<std::set<size_t>> linked(n);
    for (auto [a, b] : shape.edges) linked[a].insert(b), linked[b].insert(a);
    for (size_t i = 0; i < n; ++i) {
        std::vector<size_t> apart;
        for (size_t j = 0; j < n; ++j)
            if (j != i && !linked[i].contains(j)) apart.push_back(j);
        if (!apart.empty()) {
            ASSERT_TRUE(ns.cut(i, apart, apart)) << ns.error();
        }
    }
    test::ScratchDir root;
    std::vector<Cluster::Slot> slots;
    for (size_t i = 0; i < n; ++i)
        slots.push_back({ns.member(i), MemberNamespaces::ip(i) + ":7000", static_cast<uint8_t>(seed + i)});
    Cluster c(root.path(), std::move(slots));
    ASSERT_TRUE(c.start_shape(shape.edges));
    // What each node holds, for a failure's message.
    auto views = [&] {
        std::string out;
        for (size_t i = 0; i < n; ++i)
            out += fmt::format("\nnode {} ({}): {}; state {}", i, c.id(i), c.member(i).call("members"),
                               c.member(i).call("state"));
        return out;
    };
    // Every node counts every other one (announcements relayed along the links) before the opens.
    std::string seen;
    ASSERT_TRUE(qel::test::eventually(
        [&] {
        for (size_t i = 0; i < n; ++i) {
            seen = fmt::format("node {}: {}", i, c.member(i).call("seen"));
            if (std::count(seen.begin(), seen.end(), ' ') < static_cast<long>(n + 2)) return false;
        }
        return true;
        },
        kBound))
        << seen;
    ASSERT_TRUE(c.set_writing(true));
    for (size_t i = 0; i < n; ++i) ASSERT_TRUE(c.open_standard(i, factor));
    ASSERT_TRUE(qel::test::eventually(
        [&] {
        (void)c.collect();
        return c.acked().size() >= kAcknowledged;
        },
        kBound))
        << c.acked().size() << " acknowledged" << views();
    ASSERT_TRUE(c.set_writing(false));
    // One list comes to be held by every node, agreed by its members.
    std::set<std::string> lists;
    const bool one_list = qel::test::eventually(
        [&] {
        lists.clear();
        for (size_t i = 0; i < n; ++i) {
            const std::string m = c.member(i).call("members");
            if (m.rfind("ok ", 0) != 0) return false;
            const std::string list = m.substr(5);
            if (list.find(std::to_string(c.id(i))) != std::string::npos && m.rfind("ok 1 ", 0) != 0) return false;
            lists.insert(list);
        }
        return lists.size() == 1;
        },
        kBound);
    ASSERT_TRUE(one_list) << views();
    // Every acknowledged entry on every node, and no two entries at one seq.
    ::testing::AssertionResult held = ::testing::AssertionFailure();
    ASSERT_TRUE(qel::test::eventually([&] { return bool(held = c.check_live()); }, kBound)) << held.message();
    size_t relayed = 0;
    for (size_t i = 0; i < n; ++i) {
        const std::string p = c.member(i).call("peers");
        for (size_t at = p.find(":relayed:"); at != std::string::npos; at = p.find(":relayed:", at + 1)) ++relayed;
    }
    std::printf("FIGURE replication_shapes/netns %s copies=%u acknowledged=%zu relayed_sessions=%zu list=%s\n",
                test::shape_text(shape).c_str(), unsigned(factor), c.acked().size(), relayed, lists.begin()->c_str());
    ASSERT_TRUE(c.quit_all());
}

// A hub and six leaves that see only the hub, three copies.
TEST(ReplicationShapesOverRoutes, AStarWhoseLeavesSeeOnlyTheHubAgreesAndHoldsOneLog) {
    const std::string why = zere::netns::Topology::unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    test::MeshShape star{7, {}};
    for (int k = 1; k < 7; ++k) star.edges.push_back({0, k});
    SCOPED_TRACE(test::shape_text(star));
    expect_one_log(star, 0x61, 3);
}

// Ten random connected shapes of 5 to 11 nodes, three copies and five in turn (seed 7).
TEST(ReplicationShapesOverRoutes, RandomConnectedShapesAgreeAndHoldOneLog) {
    const std::string why = zere::netns::Topology::unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    std::mt19937 rng(7);
    for (int s = 0; s < 10; ++s) {
        const test::MeshShape shape = test::random_shape(rng, 5 + static_cast<int>(rng() % 7));
        const uint8_t factor = s % 2 == 0 ? 3 : 5;
        SCOPED_TRACE(fmt::format("shape {} ({} copies): {}", s, factor, test::shape_text(shape)));
        expect_one_log(shape, static_cast<uint8_t>(0x80 + 11 * s), factor);
        if (::testing::Test::HasFatalFailure()) return;
    }
}

}  // namespace shapes_netns
}  // namespace qel::redex::replication::process
