// The known node set cannot be reset by accident, with nodes in processes of their own, each in a
// network namespace (member_namespaces.hpp). Five nodes open a channel under "standard" together, so
// each keeps all five in its KNOWN_NODES; then one node of a side of two loses the file while it runs,
// the other while it is stopped; the side is cut from the other three both ways (short session
// settings: each side forgets the other within seconds) and the stopped node starts again on its
// side only. A new channel opened on all five: the side of three agrees on it and takes appends (a
// member that does not lead names its leader); on the side of two, the node that lost its file while
// stopped refuses the open with a text naming the file, and the other, which wrote the file again
// from the set it held, still counts five, so it agrees on nothing and takes no append. One log of
// the new name, never two. Skipped, saying why, where namespaces cannot be made.
#include <algorithm>
#include <filesystem>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "netns/topology.hpp"
#include "redex/file_support.hpp"
#include "redex/replication/known_nodes.hpp"
#include "redex/replication/member_namespaces.hpp"
#include "redex/replication/member_process.hpp"
#include "support/wait.hpp"

namespace qel::redex::replication::process {
namespace known_nodes_netns {

constexpr size_t kNodes = 5;
constexpr auto kBound = std::chrono::seconds(60);
constexpr const char* kNewName = "app/new";

TEST(ReplicationKnownNodesInNamespaces, AFileLostWhileRunningOrStoppedNeverLetsASideOfTwoAgreeApart) {
    const std::string why = zere::netns::Topology::unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    MemberNamespaces ns(kNodes);
    ASSERT_TRUE(ns.build()) << ns.error();
    test::ScratchDir root;
    std::vector<Cluster::Slot> slots;
    for (size_t i = 0; i < kNodes; ++i) {
        Cluster::Slot s{ns.member(i), MemberNamespaces::ip(i) + ":7000", static_cast<uint8_t>(0x41 + i)};
        s.session_timeout_ms = 1500;
        s.eviction_ms = 3000;
        slots.push_back(s);
    }
    Cluster c(root.path(), std::move(slots));
    ASSERT_TRUE(c.start_linked());
    std::set<uint64_t> all;
    for (size_t i = 0; i < kNodes; ++i) all.insert(c.id(i));
    auto counts = [&](size_t i) { return ids_in(c.member(i).call("seen"), 1); };
    ASSERT_TRUE(qel::test::eventually(
        [&] {
        for (size_t i = 0; i < kNodes; ++i)
            if (counts(i) != all) return false;
        return true;
        },
        kBound))
        << c.missing_sessions();
    // The first channel, agreed by its members: every node keeps the five it knew.
    for (size_t i = 0; i < kNodes; ++i) ASSERT_TRUE(c.open_standard(i, 3));
    ASSERT_TRUE(qel::test::eventually(
        [&] {
        for (size_t i = 0; i < kNodes; ++i) {
            const std::string m = c.member(i).call("members");
            if (ids_in(c.member(i).call("known"), 1) != all) return false;
            if (ids_in(m, 2).contains(c.id(i)) && m.rfind("ok 1 ", 0) != 0) return false;
        }
        return true;
        },
        kBound));

    // The side of two: the two largest ids (lost_running, lost_stopped); the others are the side of three.
    std::vector<size_t> by_id(kNodes);
    std::iota(by_id.begin(), by_id.end(), 0);
    std::sort(by_id.begin(), by_id.end(), [&](size_t a, size_t b) { return c.id(a) < c.id(b); });
    const std::vector<size_t> three(by_id.begin(), by_id.begin() + 3), two(by_id.begin() + 3, by_id.end());
    const size_t lost_running = two[0], lost_stopped = two[1];
    const auto file_of = [&](size_t i) { return c.dir(i) / kKnownNodesFile; };
    ASSERT_TRUE(std::filesystem::exists(file_of(lost_running)));
    std::filesystem::remove(file_of(lost_running));
    ASSERT_EQ(c.member(lost_stopped).call("quit", std::chrono::seconds(30)), "ok");
    c.kill(lost_stopped);
    std::filesystem::remove(file_of(lost_stopped));
    for (size_t i : two) ASSERT_TRUE(ns.cut(i, three, three)) << ns.error();
    for (size_t i : three) ASSERT_TRUE(ns.cut(i, two, two)) << ns.error();
    ASSERT_TRUE(c.restart_unopened(lost_stopped, {lost_running}));
    // Each side forgets the other; the stopped node opens its agreed channel again (its kept list).
    std::set<uint64_t> ids_of_two{c.id(two[0]), c.id(two[1])};
    ASSERT_TRUE(qel::test::eventually([&] { return counts(lost_running) == ids_of_two; }, kBound))
        << c.member(lost_running).call("seen");
    // Its first channel again: replication enabled, the channel opened on its kept list where it was a
    // member, or refused (an outside reader's open needs its members, on the far side).
    const std::string reopened = c.member(lost_stopped).call("open_standard 3");
    EXPECT_TRUE(qel::test::eventually([&] { return counts(lost_stopped) == ids_of_two; }, kBound));

    // The new channel on all five.
    std::string refused;
    for (size_t i : three) ASSERT_EQ(c.member(i).call(fmt::format("standard {}", kNewName)).rfind("ok ", 0), 0u);
    refused = c.member(lost_stopped).call(fmt::format("standard {}", kNewName));
    EXPECT_EQ(refused.rfind("err ", 0), 0u) << refused;
    EXPECT_NE(refused.find(file_of(lost_stopped).string() + " is missing"), std::string::npos) << refused;
    EXPECT_NE(refused.find("create it empty to count afresh"), std::string::npos) << refused;
    const std::string opened = c.member(lost_running).call(fmt::format("standard {}", kNewName));
    // The file lost while running was written again from the set held: it still counts five.
    EXPECT_TRUE(std::filesystem::exists(file_of(lost_running)));
    EXPECT_EQ(ids_in(c.member(lost_running).call("known"), 1), all);

    // The side of three takes appends, and a member of its list that does not lead names its leader;
    // the side of two takes none (its node that opened the channel refuses saying what it lacks).
    std::set<uint64_t> took;
    std::string named, apart;
    ASSERT_TRUE(qel::test::eventually(
        [&] {
        for (size_t i : three) {
            const std::string r = c.member(i).call(fmt::format("append {} x", kNewName));
            if (r.rfind("ok ", 0) == 0) took.insert(c.id(i));
            if (r.find("its leader is ") != std::string::npos) named = r;
        }
        for (size_t i : two) {
            const std::string r = c.member(i).call(fmt::format("append {} y", kNewName));
            EXPECT_EQ(r.rfind("err ", 0), 0u) << "the side of two took an append of a new channel: " << r;
            if (i == lost_running) apart = r;
        }
        return !took.empty() && !named.empty() && !apart.empty();
        },
        kBound))
        << "took " << took.size() << "; a refusal naming the leader: " << named << "; the side of two: " << apart;
    const uint64_t leader = std::stoull(named.substr(named.find("its leader is ") + 14), nullptr, 16);
    EXPECT_TRUE(took.contains(leader)) << named;
    std::printf(
        "FIGURE replication_known_nodes/netns reopened='%s' lost_stopped='%s' lost_running_open='%s' "
        "lost_running_append='%s' named='%s'\n",
        reopened.c_str(), refused.c_str(), opened.c_str(), apart.c_str(), named.c_str());
    ASSERT_TRUE(c.quit_all());
}

}  // namespace known_nodes_netns
}  // namespace qel::redex::replication::process
